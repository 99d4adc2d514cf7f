// The host of a URL as the check cuts it: the text before the first
// character that ends a host, wherever it stands in a long text; and the
// host it then decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "filter/url_check.h"
#include "tests/fixtures/case_probes.h"

namespace {

TEST(CutHost, EndsAtTheFirstCharacterThatEndsAHost) {
  struct Case {
    std::u16string url;
    size_t host;  // length of the host; npos: not cut
  };
  const std::u16string x40(40, u'x');
  const Case cases[] = {
      {u"a.test", std::u16string::npos},
      {u"", std::u16string::npos},
      {u"a.test/p", 6},
      {u"a.test?q", 6},
      {u"a.test&q", 6},
      {u"a.test%2F", 6},
      {u"a.test\\p", 6},
      {u"/p", 0},
      {u"a.test:80/p?q", 9},
      {u"a.test?q/p", 6},                                    // the first of them
      {u"a-b_c~d.te'st!$()*+,;=@[]^`{|}<>\"#p", std::u16string::npos},  // none of them
      {x40 + u"/p", 40},                                      // past the first blocks
      {x40.substr(0, 15) + u"?", 15},                         // the last of a block
      {x40.substr(0, 16) + u"?", 16},                         // the first of the next
      {x40.substr(0, 31) + u"%" + x40, 31},
      {std::u16string(16 * 1024, u'x') + u"&", 16 * 1024},
      {std::u16string(1, u'\u2f2f') + u"/", 1},               // a character whose bytes are "/"
      {std::u16string(1, u'\u015c') + u"/", 1},               // ... and "\\" plus 256
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size() < 64 ? platform::com::Utf16ToUtf8(c.url) : std::to_string(c.url.size()));
    bool cut = true;
    const CStringW host = filter::CutHost(CStringW(c.url), cut);
    EXPECT_EQ(c.host != std::u16string::npos, cut);
    EXPECT_EQ(c.host == std::u16string::npos ? c.url : c.url.substr(0, c.host), std::u16string(host));
  }
}

// Every character that ends a host, at every place of a text longer than
// the scan's widest step, after units that look like one in one of their
// bytes or once narrowed (over 255, 32768 and more): the first of them
// ends the host, wherever it stands.
TEST(CutHost, FindsTheEndAtEveryPlace) {
  const std::u16string ends = u"%&/?\\";
  const std::u16string lookalikes = {u'\u2f2f', u'\u0125', u'\u8026', u'\uff3f', u'\u5c5c', u'\u00af', u'\u00dc',
                                     u'$', u'.', u'5', u'O', u'l', u'L'};
  for (size_t length : {1u, 7u, 70u, 200u}) {
    for (size_t at = 0; at < length; ++at) {
      std::u16string url(length, u'x');
      for (size_t i = 0; i < at; ++i) url[i] = lookalikes[i % lookalikes.size()];
      for (char16_t end : ends) {
        url[at] = end;
        SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at) + " " + std::to_string(end));
        bool cut = false;
        EXPECT_EQ(at, filter::CutHost(url, cut).size());
        EXPECT_TRUE(cut);
      }
      url[at] = u'x';
      bool cut = true;
      EXPECT_EQ(length, filter::CutHost(url, cut).size());
      EXPECT_FALSE(cut);
    }
  }
}

// Every UTF-16 unit, at a place that moves through the scan's steps: only
// the five characters end the host.
TEST(CutHost, OnlyTheFiveCharactersEndIt) {
  const std::u16string ends = u"%&/?\\";
  std::u16string url(300, u'x');
  for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const size_t at = unit % 150;
    url[at] = static_cast<char16_t>(unit);
    bool cut = false;
    const size_t host = filter::CutHost(url, cut).size();
    if (ends.find(static_cast<char16_t>(unit)) != std::u16string::npos) {
      ASSERT_EQ(at, host) << unit;
    } else {
      ASSERT_EQ(url.size(), host) << unit;
    }
    url[at] = u'x';
  }
}

// The host is cut, a numeric one loses its port and becomes its reverse
// name, a long one keeps its last labels, and letters fold to lower case,
// also where case and bounds meet in one host.
TEST(DecidedHost, CutBoundedAndFolded) {
  struct Case {
    std::u16string url;
    std::u16string host;
    bool cut;
    bool numeric;
  };
  const std::u16string label(63, u'Y');
  const std::u16string lower(63, u'y');
  std::u16string longLabels, manyLabels;
  while (longLabels.size() < 16 * 1024) longLabels += label + u".";
  for (int i = 0; i < 5000; ++i) manyLabels += u"X.";
  std::u16string lastLabels;  // of the many one-letter labels: as many as fit 253 characters
  for (int i = 0; i < 122; ++i) lastLabels += u"x.";
  const Case cases[] = {
      {u"Sub.Example.COM/Path?Q", u"sub.example.com", true, false},
      {u"Example.COM", u"example.com", false, false},
      {u"Example.COM:8080/x", u"example.com:8080", true, false},
      {u"10.1.2.3:80/x", u"3.2.1.10.IN-ADDR.ARPA", true, true},
      {u"10.1.2.3", u"3.2.1.10.IN-ADDR.ARPA", false, true},
      {longLabels + u"Evil.Test/p", lower + u"." + lower + u"." + lower + u".evil.test", true, false},
      {manyLabels + u"Evil.Test", lastLabels + u"evil.test", false, false},
      {std::u16string(300, u'Z') + u"?q", std::u16string(253, u'z'), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size() < 64 ? platform::com::Utf16ToUtf8(c.url) : std::to_string(c.url.size()));
    bool cut = !c.cut;
    bool numeric = !c.numeric;
    CStringW host(u"left from before");
    filter::DecidedHost(c.url, cut, numeric, host);
    EXPECT_EQ(c.host, std::u16string(host));
    EXPECT_EQ(c.cut, cut);
    EXPECT_EQ(c.numeric, numeric);
  }
}

// One character at every place of hosts longer than the fold's blocks:
// only the ASCII upper-case letters change, not "@" or "[" beside them.
TEST(DecidedHost, FoldsALetterAtEveryPlace) {
  kalvex::test::ForEachCaseProbe(u'q', [](const std::u16string& url, const std::u16string& folded) {
    bool cut = true, numeric = true;
    CStringW host;
    filter::DecidedHost(url, cut, numeric, host);
    EXPECT_EQ(folded, std::u16string(host));
  });
}

// The bounded host of random hosts, dense and sparse in dots, around both
// bounds, against the rule itself: the longest suffix after a dot that has
// at most 253 characters and 127 labels, else the last 253 characters.
TEST(BoundedHost, TheLongestSuffixWithinBothBounds) {
  const auto rule = [](std::u16string_view host) -> std::u16string_view {
    const auto within = [](std::u16string_view text) {
      return text.size() <= filter::kMaxHostLength &&
             static_cast<size_t>(std::count(text.begin(), text.end(), u'.')) < filter::kMaxHostLabels;
    };
    if (within(host)) return host;
    for (size_t i = 0; i + 1 < host.size(); ++i) {
      if (host[i] == u'.' && within(host.substr(i + 1))) return host.substr(i + 1);
    }
    return host.substr(host.size() - filter::kMaxHostLength);
  };
  std::mt19937 random(28);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = std::uniform_int_distribution<size_t>(1, 600)(random);
    const int dotsIn100 = std::uniform_int_distribution<int>(0, 100)(random);
    std::u16string host(length, u'a');
    for (char16_t& c : host) {
      if (std::uniform_int_distribution<int>(0, 99)(random) < dotsIn100) c = u'.';
    }
    SCOPED_TRACE(platform::com::Utf16ToUtf8(host));
    const std::u16string_view bounded = filter::BoundedHost(host);
    ASSERT_EQ(rule(host), bounded);
    ASSERT_EQ(host.data() + host.size(), bounded.data() + bounded.size());
  }
}

// The items of a host with and without a port: only the text after the last
// ":" that is digits alone (or nothing) is a port. The items of the
// canonical form (of either) are copies, which must outlive the calls that
// gave them and survive the later copies of the same call.
TEST(DecisionDomains, AHostWithAPortAlsoGivesTheItemsWithoutIt) {
  struct Case {
    const char16_t* host;
    std::vector<std::u16string> items;
  };
  const Case cases[] = {
      {u"a.b:8080", {u"a.b:8080", u"b:8080", u"a.b", u"b"}},
      {u"a.b:", {u"a.b:", u"b:", u"a.b", u"b"}},
      {u"a:b:80", {u"a:b:80", u"a:b"}},
      {u"a.b:8x0", {u"a.b:8x0", u"b:8x0"}},
      {u":80", {u":80"}},
      {u"1234", {u"1234"}},
      {u"A.b.", {u"A.b.", u"b.", u"a.b", u"b"}},
      {u"Www.Example.com:80",
       {u"Www.Example.com:80", u"Example.com:80", u"com:80", u"www.example.com:80", u"example.com:80",
        u"Www.Example.com", u"Example.com", u"com", u"www.example.com", u"example.com"}},
  };
  std::vector<std::u16string_view> items(1, u"left from before");
  std::deque<CStringW> copies(1, CStringW(u"left from before, longer than any item"));
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.host));
    const CStringW host(c.host);
    filter::DecisionDomains(host, items, copies);
    ASSERT_EQ(c.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(c.items[i], items[i]);
  }
}

}  // namespace
