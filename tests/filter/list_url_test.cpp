// The list URL conversions: the canonical query and the address of a
// reverse name.
#include "filter/list_url.h"

#include <gtest/gtest.h>

#include <string>

#include "categorisation/dns_protocol.h"
#include "platform/com/unicode.h"

namespace {

using Qub::AddressFromReverseLookupName;
using Qub::CanonicalizeListUrl;

// The canonical extra information of `extra` on a cracked URL.
std::u16string Canonical(const std::u16string& extra) {
  CUrl url;
  EXPECT_EQ(TRUE, url.CrackUrl(u"http://h/p"));
  EXPECT_EQ(TRUE, url.SetExtraInfo(extra.c_str()));
  CanonicalizeListUrl(url);
  EXPECT_EQ(std::u16string(u"h"), url.GetHostName());
  EXPECT_EQ(std::u16string(u"/p"), url.GetUrlPath());
  return url.GetExtraInfo();
}

TEST(CanonicalizeListUrl, Examples) {
  const struct {
    const char* name;
    std::u16string before, after;
  } kCases[] = {
      {"sorted, fragment dropped", u"?b=2&a=1&d#top", u"?a=1&b=2&d"},
      {"empty parameters vanish", u"?x=1&&y=2&", u"?x=1&y=2"},
      {"upper case first", u"?B=1&a=2", u"?B=1&a=2"},
      {"equal parameters stay", u"?a=1&a=1", u"?a=1&a=1"},
      {"fragment only", u"#top", u""},
      {"question mark alone", u"?", u""},
      {"one empty parameter", u"?&", u"?"},
      {"empty", u"", u""},
      {"question mark inside the fragment", u"#a?b=1", u"?b=1"},
      {"quoted last parameter", u"?a=1&\"b=2\"", u"?a=1&b=2"},
      {"last hash cuts", u"?b=1#x&a=2#y", u"?a=2&b=1#x"},
      {"prefix sorts first", u"?ab&a", u"?a&ab"},
      {"code units, not letters", u"?\u0430=1&z=2", u"?z=2&\u0430=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.after, Canonical(c.before));
  }
}

TEST(CanonicalizeListUrl, LongestQueryStaysWhole) {
  std::u16string extra = u"?" + std::u16string(2045, u'b') + u"&a";
  EXPECT_EQ(u"?a&" + std::u16string(2045, u'b'), Canonical(extra));
}

TEST(AddressFromReverseLookupName, Names) {
  const struct {
    const char* name;
    std::u16string in, out;
  } kCases[] = {
      {"reverse name", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4"},
      {"suffix alone", u".IN-ADDR.ARPA", u".IN-ADDR.ARPA"},
      {"lower case", u"4.3.2.1.in-addr.arpa", u"4.3.2.1.in-addr.arpa"},
      {"host name", u"example.com", u"example.com"},
      {"not an address", u"x.IN-ADDR.ARPA", u"255.255.255.255"},
      {"short form", u"1.10.IN-ADDR.ARPA", u"10.0.0.1"},
      {"followed by a path", u"4.3.2.1.IN-ADDR.ARPA/a", u"4.3.2.1.IN-ADDR.ARPA/a"},
      {"zero character", std::u16string(u"4.3.2.1\0x.IN-ADDR.ARPA", 22), u"255.255.255.255"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, AddressFromReverseLookupName(c.in));
  }
  EXPECT_EQ(u"1.2.3.4", Qub::AddressFromReverseName(u"4.3.2.1.IN-ADDR.ARPA"));
}

TEST(AddressFromReverseLookupName, RoundTrip) {
  for (const char16_t* address : {u"1.2.3.4", u"0.0.0.0", u"255.255.255.254", u"10.0.200.7"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(address));
    CStringW reverse;
    ReverseLookupName(reverse, address);
    EXPECT_EQ(std::u16string(address), AddressFromReverseLookupName(reverse));
  }
}

}  // namespace
