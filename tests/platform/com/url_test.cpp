// The URL object: which texts crack, into which parts, and the limits.
#include "platform/com/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the cracking table: the text and what each getter must return for it. The port is 0
// when the text gives none.
struct Parts {
  const char* name;
  std::u16string url;
  ATL_URL_SCHEME scheme;
  std::u16string schemeName, user, password, host;
  ATL_URL_PORT port;
  std::u16string path, extra;
};

TEST(CUrl, CracksIntoParts) {
  // Extra info starts at the first question mark or hash, so "#a?b=1" stays in one piece. User
  // info ends at the last at sign: "a@b@h" gives user "a@b" and host "h". With a single slash
  // there is no host and the path starts at that slash. For the file scheme all text after the
  // colon is path, even "?y#z".
  const Parts kCases[] = {
      {"full", u"http://u:p@Srv:8080/page/x?b=2&a=1#top", ATL_URL_SCHEME_HTTP, u"http", u"u", u"p", u"Srv", 8080,
       u"/page/x", u"?b=2&a=1#top"},
      {"scheme case kept", u"HTTPS://srv", ATL_URL_SCHEME_HTTPS, u"HTTPS", u"", u"", u"srv", 0, u"", u""},
      {"own scheme", u"my+app.1://h/p", ATL_URL_SCHEME_UNKNOWN, u"my+app.1", u"", u"", u"h", 0, u"/p", u""},
      {"fragment only", u"http://h#a?b=1", ATL_URL_SCHEME_HTTP, u"http", u"", u"", u"h", 0, u"", u"#a?b=1"},
      {"query without path", u"ftp://h?x", ATL_URL_SCHEME_FTP, u"ftp", u"", u"", u"h", 0, u"", u"?x"},
      {"no slashes", u"mailto:me@host", ATL_URL_SCHEME_MAILTO, u"mailto", u"me", u"", u"host", 0, u"", u""},
      {"one slash: no host", u"http:/a/b?c", ATL_URL_SCHEME_HTTP, u"http", u"", u"", u"", 0, u"/a/b", u"?c"},
      {"last at sign", u"http://a@b@h/", ATL_URL_SCHEME_HTTP, u"http", u"a@b", u"", u"h", 0, u"/", u""},
      {"bracketed host", u"http://[::1]:81/x", ATL_URL_SCHEME_HTTP, u"http", u"", u"", u"[::1]", 81, u"/x", u""},
      {"empty port", u"http://h:/x", ATL_URL_SCHEME_HTTP, u"http", u"", u"", u"h", 0, u"/x", u""},
      {"file: all path", u"file://c/x?y#z", ATL_URL_SCHEME_FILE, u"file", u"", u"", u"", 0, u"//c/x?y#z", u""},
      {"dotted host", u"http://1.2.3.4/a", ATL_URL_SCHEME_HTTP, u"http", u"", u"", u"1.2.3.4", 0, u"/a", u""},
  };
  for (const Parts& c : kCases) {
    SCOPED_TRACE(c.name);
    CUrl url;
    ASSERT_EQ(TRUE, url.CrackUrl(c.url.c_str()));
    EXPECT_EQ(c.scheme, url.GetScheme());
    EXPECT_EQ(c.schemeName, url.GetSchemeName());
    EXPECT_EQ(c.user, url.GetUserName());
    EXPECT_EQ(c.password, url.GetPassword());
    EXPECT_EQ(c.host, url.GetHostName());
    EXPECT_EQ(c.port, url.GetPortNumber());
    EXPECT_EQ(c.path, url.GetUrlPath());
    EXPECT_EQ(c.extra, url.GetExtraInfo());
  }
}

TEST(CUrl, RefusesAndLeavesNothing) {
  // One character past the host limit of 256.
  const std::u16string kLong257(257, u'h');
  // Used through substr(1), which leaves 2048 characters. The slash or question mark in front
  // counts as part of the path or extra info and makes it 2049, one past the limit.
  const std::u16string kLong2049(2049, u'p');
  const struct {
    const char* name;
    std::u16string url;
  } kCases[] = {
      {"no scheme", u"srv/a?b=2&a=1"},
      {"digits first", u"1.2.3.4:80/a"},
      {"empty scheme", u"://h"},
      {"empty", u""},
      {"scheme of 33", std::u16string(33, u'a') + u"://h"},
      {"port not a number", u"http://h:8o/"},
      {"port too large", u"http://h:65536/"},
      {"host of 257", u"http://" + kLong257},
      {"user of 129", u"http://" + std::u16string(129, u'u') + u"@h"},
      {"password of 129", u"http://u:" + std::u16string(129, u'p') + u"@h"},
      {"path of 2049", u"http://h/" + kLong2049.substr(1)},
      {"extra of 2049", u"http://h?" + kLong2049.substr(1)},
      {"open bracket", u"http://[::1/x"},
      {"junk after bracket", u"http://[::1]x/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CUrl url;
    // Fill the object first, so that the empty parts below can only come from the refused call
    // clearing what was there.
    ASSERT_EQ(TRUE, url.CrackUrl(u"http://old/p?q"));
    EXPECT_EQ(FALSE, url.CrackUrl(c.url.c_str()));
    EXPECT_EQ(std::u16string(), url.GetHostName());
    EXPECT_EQ(std::u16string(), url.GetUrlPath());
    EXPECT_EQ(std::u16string(), url.GetExtraInfo());
  }
  CUrl url;
  EXPECT_EQ(FALSE, url.CrackUrl(nullptr));
}

TEST(CUrl, LimitsAreInclusive) {
  CUrl url;
  // Each part sits exactly on its limit: scheme 32, host 256, port 65535, and path and extra info
  // 2048, which is 2047 letters plus the leading slash or question mark.
  EXPECT_EQ(TRUE, url.CrackUrl((std::u16string(32, u'a') + u"://" + std::u16string(256, u'h') + u":65535/" +
                                std::u16string(2047, u'p') + u"?" + std::u16string(2047, u'q'))
                                   .c_str()));
  EXPECT_EQ(65535, url.GetPortNumber());
  EXPECT_EQ(256u, url.GetHostNameLength());
  EXPECT_EQ(2048u, url.GetUrlPathLength());
  EXPECT_EQ(2048u, url.GetExtraInfoLength());
}

TEST(CUrl, SettersKeepTheOldPartPastTheLimit) {
  CUrl url;
  ASSERT_EQ(TRUE, url.CrackUrl(u"http://h/p?q"));
  // One character too many is refused as a whole: the old part stays and nothing is cut to fit.
  EXPECT_EQ(FALSE, url.SetExtraInfo(std::u16string(2049, u'x').c_str()));
  EXPECT_EQ(std::u16string(u"?q"), url.GetExtraInfo());
  // Null is a valid argument here and empties the part, unlike the null text that CrackUrl
  // refuses.
  EXPECT_EQ(TRUE, url.SetExtraInfo(nullptr));
  EXPECT_EQ(std::u16string(), url.GetExtraInfo());
  EXPECT_EQ(TRUE, url.SetHostName(u"other"));
  EXPECT_EQ(std::u16string(u"other"), url.GetHostName());
  EXPECT_EQ(FALSE, url.SetUrlPath(std::u16string(2049, u'/').c_str()));
  EXPECT_EQ(std::u16string(u"/p"), url.GetUrlPath());
}

}  // namespace
