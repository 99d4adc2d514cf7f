// The host of a URL as the check cuts it: the text before the first
// character that ends a host, wherever it stands in a long text; and the
// host it then decides.
#include <gtest/gtest.h>

#include <string>

#include "filter/url_check.h"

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
    EXPECT_EQ(c.host, std::u16string(filter::DecidedHost(c.url, cut, numeric)));
    EXPECT_EQ(c.cut, cut);
    EXPECT_EQ(c.numeric, numeric);
  }
}

}  // namespace
