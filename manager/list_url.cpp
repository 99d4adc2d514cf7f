/*
 * Rewrites a list URL's query into a comparable form and turns stored reverse names back into
 * dotted addresses. The two conversions are independent and share no state.
 */
#include "manager/list_url.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "platform/net/winsock.h"
#include "support/conversions.h"

namespace Qub::Manager {

namespace {

constexpr char16_t kReverseSuffix[] = u".IN-ADDR.ARPA";
// The array includes its terminating zero, hence the minus one: 14 elements give 13.
constexpr std::size_t kReverseSuffixLength = sizeof kReverseSuffix / sizeof kReverseSuffix[0] - 1;

}  // namespace

void CanonicalizeListUrl(CUrl& url) {
  CStringW rest(url.GetExtraInfo());
  if (const std::size_t question = rest.find(u'?'); question != CStringW::npos) rest.erase(0, question + 1);
  // The cut at "?" has to come first: in "#a?b=1" it has already removed the "#", so "b=1"
  // survives.
  if (const std::size_t hash = rest.rfind(u'#'); hash != CStringW::npos) rest.erase(hash);
  if (rest.empty()) {
    url.SetExtraInfo(u"");
    return;
  }
  std::vector<CStringW> parameters = SplitString(rest, u"&");
  std::sort(parameters.begin(), parameters.end(),
            [](const CStringW& a, const CStringW& b) { return std::u16string_view(a) < std::u16string_view(b); });
  CStringW canonical(u"?");
  for (const CStringW& parameter : parameters) {
    if (parameter.empty()) continue;
    // A size above 1 means a parameter already follows the "?", so skipped empty ones leave no
    // stray "&".
    if (canonical.size() > 1) canonical += u'&';
    canonical += parameter;
  }
  url.SetExtraInfo(canonical.c_str());
}

CStringW AddressFromReverseLookupName(const CStringW& name) {
  if (name.size() <= kReverseSuffixLength ||
      std::u16string_view(name).substr(name.size() - kReverseSuffixLength) != kReverseSuffix) {
    return name;
  }
  const std::u16string_view left = std::u16string_view(name).substr(0, name.size() - kReverseSuffixLength);
  // A zero character would end the text inet_addr reads and let the rest
  // pass unread: such a part denotes no address.
  std::uint32_t address = INADDR_NONE;
  if (left.find(u'\0') == std::u16string_view::npos) {
    address = platform::net::inet_addr(platform::com::Utf16ToUtf8(left).c_str());
  }
  BYTE bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  return CStringW(FormatWide("%u.%u.%u.%u", bytes[3], bytes[2], bytes[1], bytes[0]));
}

}  // namespace Qub::Manager
