/*
 * Formats printf-style text into a string of the needed size and gives CStringW its searching,
 * slicing, trimming and case operations. The members work on single UTF-16 code units of the
 * inherited string, and case changes and caseless comparison share one mapping for ASCII and basic
 * Cyrillic. Searches answer -1 for not found or a bad start.
 */
#include "platform/com/atlstr.h"

#include <cstdarg>

namespace platform::com::internal {

std::string VFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up an argument list, so that pass gets a copy and the writing pass the
  // original.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    // The extra byte lets the terminator land on the string's own closing zero.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

}  // namespace platform::com::internal

namespace {
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
// Lower case for ASCII and the basic Cyrillic letters.
char16_t Lower(char16_t c) {
  // U+0416 becomes U+0436 here; the capitals before U+0410 lie 0x50 below their small forms, so
  // U+0401 becomes U+0451.
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
  return LowerAscii(c);
}
char16_t Upper(char16_t c) {
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  return UpperAscii(c);
}
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
}  // namespace

int CStringW::Replace(std::u16string_view from, std::u16string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return 0;
  int count = 0;
  size_type pos = 0;
  while ((pos = find(from, pos)) != npos) {
    replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" by "aa" does not match its own output again.
    pos += to.size();
    ++count;
  }
  return count;
}

int CStringW::Replace(char16_t from, char16_t to) {
  int count = 0;
  for (char16_t& c : *this) {
    if (c == from) {
      c = to;
      ++count;
    }
  }
  return count;
}

int CStringW::Find(std::u16string_view what, int start) const {
  // A start equal to the length is allowed, but only an empty `what` is found there.
  if (start < 0 || static_cast<size_type>(start) > size()) return -1;
  const size_type pos = find(what, static_cast<size_type>(start));
  return pos == npos ? -1 : static_cast<int>(pos);
}

int CStringW::Find(char16_t what, int start) const {
  return Find(std::u16string_view(&what, 1), start);
}

int CStringW::ReverseFind(char16_t what) const {
  const size_type pos = rfind(what);
  return pos == npos ? -1 : static_cast<int>(pos);
}

CStringW CStringW::Left(int count) const {
  if (count <= 0) return {};
  return CStringW(substr(0, static_cast<size_type>(count)));
}

CStringW CStringW::Right(int count) const {
  if (count <= 0) return {};
  // Right(5) of "abc" takes 3 characters; without the limit, size() - n would wrap around.
  const size_type n = std::min(size(), static_cast<size_type>(count));
  return CStringW(substr(size() - n));
}

CStringW CStringW::Mid(int first) const { return Mid(first, GetLength()); }

CStringW CStringW::Mid(int first, int count) const {
  // The count is not shortened to match: Mid(-2, 3) of "abcdef" is "abc".
  if (first < 0) first = 0;
  if (count <= 0 || static_cast<size_type>(first) >= size()) return {};
  return CStringW(substr(static_cast<size_type>(first), static_cast<size_type>(count)));
}

CStringW& CStringW::MakeLower() {
  for (char16_t& c : *this) c = Lower(c);
  return *this;
}

CStringW& CStringW::MakeUpper() {
  for (char16_t& c : *this) c = Upper(c);
  return *this;
}

CStringW& CStringW::TrimLeft() {
  size_type i = 0;
  while (i < size() && IsSpace((*this)[i])) ++i;
  erase(0, i);
  return *this;
}

CStringW& CStringW::TrimRight() {
  size_type n = size();
  while (n > 0 && IsSpace((*this)[n - 1])) --n;
  erase(n);
  return *this;
}

CStringW& CStringW::Trim() { return TrimRight().TrimLeft(); }

int CStringW::CompareNoCase(std::u16string_view other) const {
  const size_type n = std::min(size(), other.size());
  for (size_type i = 0; i < n; ++i) {
    const char16_t a = Lower((*this)[i]);
    const char16_t b = Lower(other[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // When the common part is equal the shorter string sorts first, so "ab" comes before "ABC".
  return size() == other.size() ? 0 : (size() < other.size() ? -1 : 1);
}
