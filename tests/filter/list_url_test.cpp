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

TEST(StoredListUrlForm, OneFormForEveryWayOfTypingAnEntry) {
  using Qub::ListUrlForm;
  const struct {
    const char* name;
    std::u16string typed;
    ListUrlForm form;
    std::u16string stored;
  } kCases[] = {
      {"host case", u"Example.COM", ListUrlForm::kStored, u"example.com"},
      {"scheme and lone slash", u"HTTP://Example.COM/", ListUrlForm::kStored, u"example.com"},
      {"slash without a scheme", u"example.com/", ListUrlForm::kStored, u"example.com"},
      {"final dots", u" example.org.. ", ListUrlForm::kStored, u"example.org"},
      {"port with a scheme", u"http://example.net:8080/", ListUrlForm::kStored, u"example.net"},
      {"port without a scheme", u"example.info:8080", ListUrlForm::kStored, u"example.info"},
      {"port before a path", u"localhost:8080/path", ListUrlForm::kStored, u"localhost/path"},
      {"port before a query", u"Srv:8080?b=2&a=1", ListUrlForm::kStored, u"srv?b=2&a=1"},
      {"port and a double slash later", u"srv:80/a//b", ListUrlForm::kStored, u"srv/a//b"},
      {"path and query keep their case", u"EXAMPLE.com/Path?Q=1", ListUrlForm::kStored, u"example.com/Path?Q=1"},
      {"query of a URL sorted", u"http://Srv/p?b=2&a=1#x", ListUrlForm::kStored, u"srv/p?a=1&b=2"},
      {"query without a scheme as typed", u"srv/p?b=2&a=1", ListUrlForm::kStored, u"srv/p?b=2&a=1"},
      {"slash and query stay", u"srv/?a", ListUrlForm::kStored, u"srv/?a"},
      {"numeric host entry", u"1.2.3.4", ListUrlForm::kStored, u"4.3.2.1.IN-ADDR.ARPA"},
      {"numeric host with a port", u"http://1.2.3.4:80/", ListUrlForm::kStored, u"4.3.2.1.IN-ADDR.ARPA"},
      {"numeric host before a path", u"10.1.2.3/x", ListUrlForm::kStored, u"10.1.2.3/x"},
      {"reverse name in lower case", u"4.3.2.1.in-addr.arpa", ListUrlForm::kStored, u"4.3.2.1.IN-ADDR.ARPA"},
      {"reverse name before a path", u"4.3.2.1.IN-ADDR.ARPA/a", ListUrlForm::kStored, u"1.2.3.4/a"},
      {"other letters stay", u"Пример.РФ/Путь", ListUrlForm::kStored, u"Пример.РФ/Путь"},
      {"pattern", u"*.Ads.Example/*", ListUrlForm::kStored, u"*.ads.example/*"},
      {"colon in the path stays", u"srv/a:80", ListUrlForm::kStored, u"srv/a:80"},
      {"host of 253 characters", std::u16string(253, u'h'), ListUrlForm::kStored, std::u16string(253, u'h')},
      {"long path cut", u"h/" + std::u16string(3000, u'p'), ListUrlForm::kStored, u"h/" + std::u16string(2045, u'p')},
      {"empty", u"", ListUrlForm::kEmpty, u""},
      {"blank", u" \t ", ListUrlForm::kEmpty, u""},
      {"colon alone", u":", ListUrlForm::kRefused, u""},
      {"no host before a port", u":80", ListUrlForm::kRefused, u""},
      {"nothing after the colon", u"host:", ListUrlForm::kRefused, u""},
      {"scheme alone", u"http://", ListUrlForm::kRefused, u""},
      {"dots alone", u"...", ListUrlForm::kRefused, u""},
      {"path alone", u"/ads", ListUrlForm::kRefused, u""},
      {"URL that does not crack", u"http://" + std::u16string(300, u'h'), ListUrlForm::kRefused, u""},
      {"host of 254 characters", std::u16string(254, u'h'), ListUrlForm::kRefused, u""},
      {"host of 2048 characters", std::u16string(2048, u'h'), ListUrlForm::kRefused, u""},
      {"zero character", std::u16string(u"good.example\0.evil", 18), ListUrlForm::kRefused, u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CStringW stored = u"left over";
    EXPECT_EQ(c.form, Qub::StoredListUrlForm(c.typed, stored));
    EXPECT_EQ(c.stored, std::u16string(stored));
    if (c.form != ListUrlForm::kStored) continue;
    // The stored form is its own form, and reads back as a text of the
    // same form.
    CStringW again;
    EXPECT_EQ(ListUrlForm::kStored, Qub::StoredListUrlForm(stored, again));
    EXPECT_EQ(stored, again);
    EXPECT_EQ(ListUrlForm::kStored, Qub::StoredListUrlForm(Qub::ReadableListUrl(stored), again));
    EXPECT_EQ(stored, again);
  }
}
