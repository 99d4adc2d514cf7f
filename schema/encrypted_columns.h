// Setters that encrypt a text into an encrypted column of an accessor. The
// SET lists of UPDATE statements over such columns are built with
// Qub::AppendSetClause (support/conversions.h) at the column's width.
//
// A column is any record entry with a `value` buffer of N chars (the
// zero-terminated Base64 cipher text), a `status` and a `length`, as
// Qub::OLEDB::StrColumn<N> has. N, the width of the column's binding, is
// named by the caller and checked against the buffer at compile time. The
// cipher context is the accessor's (CCryptoAccessor::m_pCrypto), so an
// accessor and its context serve one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/column_crypto.h"
#include "support/exceptions.h"

namespace Qub {

namespace internal {

// Encrypts `text` and its terminating zero into `column`. The column is
// written only when the whole cipher text fits: otherwise it is left as it
// was and "Encrypt Error" is thrown with the number of characters needed.
template <std::size_t N, class Column>
bool StoreEncryptedText(CColumnCrypto* crypto, std::u16string_view text, Column& column) {
  static_assert(sizeof(column.value) == N, "N must be the width of the column's buffer");
  if (text.empty()) {
    column.value[0] = 0;
    column.length = 0;
    column.status = 0;  // DBSTATUS_S_OK: an empty value is written
    return true;
  }
  if (crypto == nullptr) throw ExceptionCrypto(u"Encrypt Error", -1);
  const std::uint64_t needed = CColumnCrypto::CipherTextLength((std::uint64_t{text.size()} + 1) * 2);
  if (needed + 1 > N) {
    throw ExceptionCrypto(u"Encrypt Error", static_cast<LONG>(std::min<std::uint64_t>(needed, 0x7FFFFFFF)));
  }
  const int length = crypto->EncryptText(text, column.value, static_cast<DWORD>(N));
  column.length = static_cast<decltype(column.length)>(length);
  column.status = 0;
  return true;
}

// The width of the column each cut length of SetEncryptedStringTruncated
// writes into.
template <std::size_t K>
constexpr std::size_t kTruncatedColumnWidth = 0;
template <>
inline constexpr std::size_t kTruncatedColumnWidth<49> = 199;
template <>
inline constexpr std::size_t kTruncatedColumnWidth<255> = 858;
template <>
inline constexpr std::size_t kTruncatedColumnWidth<511> = 1677;
template <>
inline constexpr std::size_t kTruncatedColumnWidth<1023> = 3316;
template <>
inline constexpr std::size_t kTruncatedColumnWidth<2047> = 6593;

}  // namespace internal

// Encrypts `text` with its terminating zero into a column of width N: the
// cipher length becomes the column's length and its status DBSTATUS_S_OK.
// An empty text gives an empty value of length 0, status DBSTATUS_S_OK.
// Returns true. Throws ExceptionCrypto "Encrypt Error" when the cipher
// fails, when `crypto` is null, or when the cipher text does not fit the
// column (code: the characters it needs); the column's length and status
// are unchanged then.
template <std::size_t N, class Column>
bool SetEncryptedString(CColumnCrypto* crypto, const CStringW& text, Column& column) {
  return internal::StoreEncryptedText<N>(crypto, text, column);
}

// The same for `count` characters at `chars`: exactly those characters and
// a terminating zero are encrypted; what follows them in memory is not
// read. A count of 0 gives the empty column. A negative count, or null
// `chars` with a positive count, throws "Encrypt Error" (code -1).
template <std::size_t N, class Column>
bool SetEncryptedChars(CColumnCrypto* crypto, const char16_t* chars, int count, Column& column) {
  if (count < 0 || (chars == nullptr && count > 0)) throw ExceptionCrypto(u"Encrypt Error", -1);
  const std::u16string_view text = count == 0 ? std::u16string_view() : std::u16string_view(chars, count);
  return internal::StoreEncryptedText<N>(crypto, text, column);
}

// Keeps the first K characters of a longer text (a text of exactly K is
// kept whole) and stores it through SetEncryptedString of the column width
// for K: 49 -> 199, 255 -> 858, 511 -> 1677, 1023 -> 3316, 2047 -> 6593.
template <std::size_t K, class Column>
bool SetEncryptedStringTruncated(CColumnCrypto* crypto, const CStringW& text, Column& column) {
  constexpr std::size_t kWidth = internal::kTruncatedColumnWidth<K>;
  static_assert(kWidth != 0, "no column width is defined for this cut length");
  const std::u16string_view kept = std::u16string_view(text).substr(0, K);
  return internal::StoreEncryptedText<kWidth>(crypto, kept, column);
}

}  // namespace Qub
