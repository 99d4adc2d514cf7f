#include "filter/list_url.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "categorisation/dns_protocol.h"
#include "platform/com/unicode.h"
#include "platform/net/winsock.h"
#include "schema/engine_accessors.h"
#include "support/conversions.h"

namespace Qub {

namespace {

constexpr char16_t kReverseSuffix[] = u".IN-ADDR.ARPA";
constexpr std::size_t kReverseSuffixLength = sizeof kReverseSuffix / sizeof kReverseSuffix[0] - 1;
constexpr char16_t kLowerReverseSuffix[] = u".in-addr.arpa";
// Where the URL check cuts the host out of a URL.
constexpr char16_t kCutCharacters[] = u"\\/?&%";
// The longest DNS name.
constexpr std::size_t kMaxHost = 253;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsDigitsAndDots(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c == u'.' || IsDigit(c); });
}

// Drops the port of "host:port" and "host:port/rest": a first colon
// before any cut character, followed by digits up to the end or a cut
// character (so never by the "//" of a scheme); false when the text is not
// of that kind.
bool DropBarePort(CStringW& text) {
  const std::size_t colon = text.find(u':');
  if (colon == CStringW::npos || colon > text.find_first_of(kCutCharacters)) return false;
  std::size_t end = text.find_first_of(kCutCharacters, colon + 1);
  if (end == CStringW::npos) end = text.size();
  if (end == colon + 1 || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                       text.begin() + static_cast<std::ptrdiff_t>(end), IsDigit)) {
    return false;
  }
  text.erase(colon, end - colon);
  return true;
}

// The host in stored form, for an entry with a path or query (`whole`
// false) or without; false when it names no host that can be stored. A
// numeric host is a reverse name in a host entry, which the URL decision
// looks up so, and a dotted address before a path, which the whole-URL
// matching compares with the URL as the client sends it.
bool StoredHost(CStringW& host, bool whole) {
  for (char16_t& c : host) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  while (!host.empty() && host.back() == u'.') host.pop_back();
  if (host.empty() || host.front() == u':' || host.back() == u':' || host.size() > kMaxHost) return false;
  if (IsDigitsAndDots(host)) {
    if (whole) {
      const CStringW address = host;
      ReverseLookupName(host, address);
    }
  } else if (host.size() > kReverseSuffixLength &&
             std::u16string_view(host).substr(host.size() - kReverseSuffixLength) == kLowerReverseSuffix) {
    host.replace(host.size() - kReverseSuffixLength, kReverseSuffixLength, kReverseSuffix);
    if (!whole && IsDigitsAndDots(std::u16string_view(host).substr(0, host.size() - kReverseSuffixLength))) {
      host = AddressFromReverseLookupName(host);
    }
  }
  return true;
}

}  // namespace

ListUrlForm StoredListUrlForm(const CStringW& text, CStringW& stored) {
  stored.clear();
  CStringW trimmed = text;
  trimmed.Trim();
  if (trimmed.empty()) return ListUrlForm::kEmpty;
  if (trimmed.find(u'\0') != CStringW::npos) return ListUrlForm::kRefused;
  CStringW host;
  CStringW rest;
  CUrl url;
  if (!DropBarePort(trimmed) && url.CrackUrl(trimmed.c_str())) {
    CanonicalizeListUrl(url);
    host = url.GetHostName();
    rest = CStringW(url.GetUrlPath()) + url.GetExtraInfo();
  } else {
    const std::size_t cut = trimmed.find_first_of(kCutCharacters);
    host = trimmed.substr(0, cut);
    if (cut != CStringW::npos) rest = trimmed.substr(cut);
  }
  if (rest == u"/") rest.clear();
  if (!StoredHost(host, rest.empty())) return ListUrlForm::kRefused;
  stored = host + rest;
  if (stored.size() > static_cast<std::size_t>(CListUrlAccessor::kMaxUrl)) stored.resize(CListUrlAccessor::kMaxUrl);
  return ListUrlForm::kStored;
}

CStringW ReadableListUrl(const CStringW& stored) {
  const std::size_t cut = stored.find_first_of(kCutCharacters);
  if (cut == CStringW::npos) return AddressFromReverseName(stored);
  return AddressFromReverseName(stored.substr(0, cut)) + stored.substr(cut);
}

void CanonicalizeListUrl(CUrl& url) {
  CStringW rest(url.GetExtraInfo());
  if (const std::size_t question = rest.find(u'?'); question != CStringW::npos) rest.erase(0, question + 1);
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

}  // namespace Qub
