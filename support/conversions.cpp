/*
 * Converts SID text, numbers, GUIDs and UTF-8 bytes, and cuts delimited text into tokens. The
 * functions share no state and need no order of calls. Bad SID text throws, while an unsupported
 * radix, a failed GUID conversion or invalid UTF-8 gives an empty string, which callers must tell
 * from a real result themselves.
 */
#include "support/conversions.h"

#include <cstdio>
#include <string>

#include "platform/com/com_error.h"
#include "platform/com/memory.h"
#include "platform/com/unicode.h"

namespace Qub {

CSid CSidFromString(const CStringW& text) {
  PSID converted = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &converted)) throw _com_error(E_INVALIDARG);
  CSid sid(converted);
  // ConvertStringSidToSidW allocates this buffer for LocalFree; releasing it before the validity
  // check keeps the throw below from leaking it.
  LocalFree(converted);
  if (!sid.IsValid()) throw _com_error(E_INVALIDARG);
  return sid;
}

CStringW DoubleToString(double value, int digits) {
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  char buffer[349];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  std::string text = buffer;
  // The exponent is split off so that the point lands behind the mantissa: 1e20 with 5 digits
  // prints as "1e+20" and becomes "1.e+20".
  const std::size_t e = text.find_first_of("eE");
  std::string mantissa = e == std::string::npos ? text : text.substr(0, e);
  const std::string exponent = e == std::string::npos ? std::string() : text.substr(e);
  // Infinity and NaN print as words containing "n", so they get no point.
  const bool finite = mantissa.find_first_of("0123456789") != std::string::npos &&
                      mantissa.find_first_of("ni") == std::string::npos;
  if (finite && mantissa.find('.') == std::string::npos) mantissa += '.';
  return CStringW(platform::com::Utf8ToUtf16(mantissa + exponent));
}

CStringW IntToString(LONG value, int radix) {
  if (radix < 2 || radix > 36) return CStringW();
  if (radix == 10) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(value));
    return CStringW(platform::com::Utf8ToUtf16(buffer));
  }
  auto pattern = static_cast<std::uint32_t>(value);
  char16_t digits[34];
  int n = 0;
  // Remainders come lowest digit first, hence the reversed copy below. The body runs once even for
  // 0, giving "0"; -1 in radix 16 gives "ffffffff".
  do {
    const unsigned d = pattern % static_cast<unsigned>(radix);
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
    pattern /= static_cast<unsigned>(radix);
  } while (pattern != 0);
  CStringW out;
  while (n > 0) out += digits[--n];
  return out;
}

CStringW IntToDecimalString(LONG value) { return IntToString(value, 10); }

CStringW GuidToString(const GUID& guid) {
  LPOLESTR text = nullptr;
  if (FAILED(StringFromIID(guid, &text))) return CStringW();
  CStringW out(text);
  CoTaskMemFree(text);
  return out;
}

CStringW Utf8ToString(const char* bytes, std::size_t count) {
  if (bytes == nullptr || count == 0) return CStringW();
  std::u16string wide;
  if (!platform::com::Utf8ToUtf16Strict(std::string_view(bytes, count), wide) || wide.empty()) {
    return CStringW();
  }
  const std::size_t zero = wide.find(u'\0');
  if (zero != std::u16string::npos) wide.resize(zero);
  return CStringW(std::move(wide));
}

std::vector<CStringW> SplitString(const CStringW& text, const CStringW& delimiters) {
  std::vector<CStringW> tokens;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t i = text.find_first_of(delimiters, p);
    if (i == std::u16string::npos) {
      CStringW last(text.substr(p));
      // A lone quote is both front and back, and becomes an empty token.
      if (!last.empty() && last.front() == u'"' && last.back() == u'"') {
        last = last.size() >= 2 ? CStringW(last.substr(1, last.size() - 2)) : CStringW();
      }
      tokens.push_back(std::move(last));
      break;
    }
    tokens.emplace_back(text.substr(p, i - p));
    // With ";" as delimiter, "a;;b;" gives "a", "" and "b": after the last delimiter p equals the
    // size and the loop ends.
    p = i + 1;
  }
  return tokens;
}

}  // namespace Qub
