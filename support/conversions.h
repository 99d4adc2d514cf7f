// Small conversions between the server's wide strings and SIDs, numbers,
// GUIDs and UTF-8, the SET-list builder of UPDATE statements and the
// tokenizer of the URL-list code. Their outputs end up in SQL text, XML
// values and event-log texts, so each form is exact.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/com/atlstr.h"
#include "platform/com/com_error.h"
#include "platform/com/guid.h"
#include "platform/security/sid.h"

namespace Qub {

// The SID of a SID text ("S-1-5-32-544" or an SDDL abbreviation).
// Throws _com_error(E_INVALIDARG) when the text is not a valid SID: a bad
// text never stands for another account.
CSid CSidFromString(const CStringW& text);

// `value` with `digits` significant digits: fixed notation where the
// exponent allows, else exponential; trailing zeros removed; a whole value
// ends in the point ("2."); the separator is always a point.
CStringW DoubleToString(double value, int digits);

// Radix 10: optional minus sign and digits. Other radixes (2 to 36): the
// 32-bit pattern as an unsigned number in lower-case digits.
CStringW IntToString(LONG value, int radix);
CStringW IntToDecimalString(LONG value);

// The braced upper-case GUID text, 38 characters.
CStringW GuidToString(const GUID& guid);

// Strict UTF-8: invalid input or no characters give an empty string;
// otherwise the text up to its first zero character.
CStringW Utf8ToString(const char* bytes, std::size_t count);

inline constexpr DWORD kColumnIgnored = 15;  // DBSTATUS_S_IGNORE

// Appends ",Field='cipher'" (no comma before the first pair) for an
// encrypted column whose status is not DBSTATUS_S_IGNORE, and sets
// `appended`. The cipher text is Base64 and needs no quoting; a text that
// is not zero-terminated within the column is cut at its width.
template <std::size_t W>
void AppendSetClause(CStringW& setList, const char (&cipher)[W], DWORD status,
                     const char16_t* fieldName, bool& appended) {
  if (status == kColumnIgnored) return;
  if (appended) setList += u',';
  setList += fieldName;
  setList += u"='";
  for (std::size_t i = 0; i < W && cipher[i] != 0; ++i) {
    setList += static_cast<char16_t>(static_cast<unsigned char>(cipher[i]));
  }
  setList += u'\'';
  appended = true;
}

// Splits `text` at every character of `delimiters`. Consecutive delimiters
// give empty tokens, a delimiter at the very end adds none, and only the
// last token loses a pair of enclosing double quotes.
std::vector<CStringW> SplitString(const CStringW& text, const CStringW& delimiters);

}  // namespace Qub
