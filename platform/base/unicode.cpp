/*
 * Converts text between UTF-8 and UTF-16 and puts two Win32-style functions on top that report
 * failure through the thread's last error. Text passes through single code points: one helper
 * decodes, another appends in the target encoding. Malformed input either stops the strict path or
 * becomes U+FFFD. Both Win32 functions convert into a temporary string first, so a size query or a
 * failure leaves the caller's buffer untouched.
 */
#include "platform/base/unicode.h"

#include <cstring>

#include "platform/base/winerror.h"

namespace platform::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `in[i]`. Returns false for a malformed one
// and then advances `i` past its first byte only.
bool DecodeUtf8(std::string_view in, std::size_t& i, char32_t& cp) {
  // The caller guarantees i < in.size(). The lead byte's high bits give the number of continuation
  // bytes. E2 82 AC has extra = 2 and starts with cp = 2, which becomes 0x82 and then 0x20AC.
  const auto b0 = static_cast<unsigned char>(in[i]);
  int extra;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // Must precede the loop, which reads up to in[i + extra] without a bounds check of its own.
  if (i + extra >= in.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above the Unicode range and encoded surrogates. C0 80 decodes
  // to 0, which is below min = 0x80, so it cannot pass as a second spelling of NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += extra + 1;
  return true;
}

// Expects a valid code point. U+1F600 leaves 0xF600 after the subtraction, giving the pair D83D
// DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-16 into code points; returns false when an unpaired surrogate
// was met (replaced by U+FFFD in `out`).
bool Utf16ToUtf8Checked(std::u16string_view in, std::string& out) {
  bool clean = true;
  out.clear();
  // Statement texts are long and ASCII: their ASCII prefix is copied in
  // blocks of fixed size, which the compiler turns into vector code.
  constexpr std::size_t kBlock = 16;
  // Sized up front because the ASCII loops write by index; cut back to the prefix before anything
  // is appended.
  out.resize(in.size());
  std::size_t prefix = 0;
  for (; prefix + kBlock <= in.size(); prefix += kBlock) {
    char16_t bits = 0;
    // The OR of all sixteen units stays below 0x80 only if each unit does, so one comparison
    // checks the block. A mixed block is left to the single-unit loop below, which stops at its
    // first non-ASCII unit.
    for (std::size_t k = 0; k < kBlock; ++k) bits |= in[prefix + k];
    if (bits >= 0x80) break;
    for (std::size_t k = 0; k < kBlock; ++k) out[prefix + k] = static_cast<char>(in[prefix + k]);
  }
  for (; prefix < in.size() && in[prefix] < 0x80; ++prefix) out[prefix] = static_cast<char>(in[prefix]);
  out.resize(prefix);
  if (prefix == in.size()) return true;
  out.reserve(in.size());
  for (std::size_t i = prefix; i < in.size(); ++i) {
    char32_t cp = in[i];
    // A high surrogate at the very end has no partner to read and falls through to the replacement
    // branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
      clean = false;
    }
    AppendUtf8(out, cp);
  }
  return clean;
}

}  // namespace

bool Utf8ToUtf16Strict(std::string_view in, std::u16string& out) {
  out.clear();
  // Enough for any input: one to three bytes yield one unit, and four bytes yield two.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t cp;
    if (!DecodeUtf8(in, i, cp)) {
      out.clear();
      return false;
    }
    AppendUtf16(out, cp);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t cp;
    // A failed decode consumes one byte, so the truncated sequence E2 82 yields two U+FFFD, one
    // for each byte.
    if (!DecodeUtf8(in, i, cp)) cp = kReplacement;
    AppendUtf16(out, cp);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  Utf16ToUtf8Checked(in, out);
  return out;
}

std::size_t WideLength(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace platform::base

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int count, LPWSTR out, int outSize) {
  // An empty input is refused, so a return of 0 means failure and not an empty result.
  if (in == nullptr || count == 0 || outSize < 0 || (codePage != CP_UTF8 && codePage != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative count includes the terminator: "abc" gives 4. With an explicit count no terminator
  // is added to the output.
  const std::size_t n = count < 0 ? std::strlen(in) + 1 : static_cast<std::size_t>(count);
  std::u16string wide;
  if ((flags & MB_ERR_INVALID_CHARS) != 0) {
    if (!platform::base::Utf8ToUtf16Strict(std::string_view(in, n), wide)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    wide = platform::base::Utf8ToUtf16(std::string_view(in, n));
  }
  // Comes after the conversion, so a size query also reports invalid input under the strict flag.
  if (outSize == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<std::size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int count, LPSTR out, int outSize,
                        LPCSTR /*defaultChar*/, BOOL* usedDefault) {
  if (in == nullptr || count == 0 || outSize < 0 || (codePage != CP_UTF8 && codePage != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefault != nullptr) *usedDefault = FALSE;
  const std::size_t n =
      count < 0 ? platform::base::WideLength(in) + 1 : static_cast<std::size_t>(count);
  std::string narrow;
  // The conversion must stay the left operand, since it fills narrow whether or not the flag is
  // set. Without the flag, text holding U+FFFD is returned as a success.
  if (!platform::base::Utf16ToUtf8Checked(std::u16string_view(in, n), narrow) &&
      (flags & WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (outSize == 0) return static_cast<int>(narrow.size());
  // Sizes here are bytes, not UTF-16 units; one unit can need three bytes.
  if (narrow.size() > static_cast<std::size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}
