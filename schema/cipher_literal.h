// Cipher text as it enters SQL text: between single quotes, unescaped.
// That is safe only while the text is Base64, so every record text that a
// statement builder pastes is checked first; a record may hold what a row
// of the database held, and database content is not trusted input.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/conversions.h"
#include "support/exceptions.h"

namespace Qub::Schema {

// True for a character of the Base64 alphabet of the column cipher
// (letters, digits, '+', '/', '=').
constexpr bool IsCipherCharacter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// True when `text` holds only such characters.
inline bool IsCipherText(std::string_view text) {
  for (char c : text) {
    if (!IsCipherCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
inline bool IsCipherText(std::u16string_view text) {
  for (char16_t c : text) {
    if (!IsCipherCharacter(c)) return false;
  }
  return true;
}

// The zero-terminated text of a buffer of `width` bytes (cut at the width
// when it holds no terminator).
inline std::string_view BufferText(const char* buffer, std::size_t width) {
  std::size_t n = 0;
  while (n < width && buffer[n] != 0) ++n;
  return std::string_view(buffer, n);
}

// Throws Qub::ExceptionCrypto ("Invalid cipher text", code 0) when `text`
// is not Base64 text.
inline void RequireCipherText(std::string_view text) {
  if (!IsCipherText(text)) throw Qub::ExceptionCrypto(u"Invalid cipher text", 0);
}
inline void RequireCipherText(std::u16string_view text) {
  if (!IsCipherText(text)) throw Qub::ExceptionCrypto(u"Invalid cipher text", 0);
}

// The text of an encrypted column widened to UTF-16, after the check above.
template <std::size_t N>
CStringW CipherLiteral(const char (&buffer)[N]) {
  const std::string_view text = BufferText(buffer, N);
  RequireCipherText(text);
  CStringW wide;
  for (char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

// Qub::AppendSetClause for a column of width N, after checking that a
// column to be written holds cipher text; an ignored column is skipped
// unchecked.
template <std::size_t N, class Column>
void AppendCipherSetClause(CStringW& setList, const Column& column, const char16_t* name, bool& appended) {
  static_assert(sizeof(column.value) == N, "N must be the width of the column's buffer");
  if (column.status == kColumnIgnored) return;
  RequireCipherText(BufferText(column.value, N));
  Qub::AppendSetClause(setList, column.value, static_cast<DWORD>(column.status), name, appended);
}

}  // namespace Qub::Schema
