/*
 * Checks the SOAP client of the category service: the exact request it sends, how it reads the
 * answers, and when it keeps or reopens its connection. Most tests put an HttpPeer on port 80 of a
 * private network, because the client takes the service's host name from no argument, and compare
 * what the peer received. The helpers at the top build the answers the peers give. Tests that need
 * the network begin with REQUIRE_PRIVATE_NETWORK; ParsesTheAnswer works on texts alone and runs
 * without it.
 */
#include "categorisation/tarn_soap_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "categorisation/endpoints.h"
#include "platform/com/unicode.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/private_network.h"

using kalvex::test::HttpPeer;
using kalvex::test::HttpRequest;
using kalvex::test::HttpResponse;

// Within the private network this name has to lead to the peers that the tests below start on port
// 80.
KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test go on.
#define REQUIRE_PRIVATE_NETWORK() \
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)"

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string CheckAnswer(const std::string& result) {
  return Envelope("<CheckServerResponse xmlns=\"http://service.tarn.invalid/Tarn\"><CheckServerResult>" + result +
                  "</CheckServerResult></CheckServerResponse>");
}

// With no ids the categories element is left out altogether. Otherwise each part between commas
// becomes one Category: "-1,12,x" is cut at 2 and 5 into -1, 12 and x. For the last part comma is
// npos, and substr then takes the rest of the string.
std::string CategoriesAnswer(const std::string& result, const std::string& ids) {
  std::string categories;
  if (!ids.empty()) {
    categories = "<categories>";
    size_t start = 0;
    while (true) {
      size_t comma = ids.find(',', start);
      categories += "<Category><Id>" + ids.substr(start, comma - start) + "</Id><Name>n</Name></Category>";
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    categories += "</categories>";
  }
  return Envelope("<GetUrlCategoriesResponse xmlns=\"http://service.tarn.invalid/Tarn\"><GetUrlCategoriesResult>" +
                  result + "</GetUrlCategoriesResult>" + categories + "</GetUrlCategoriesResponse>");
}

HttpResponse Answer(const std::string& body) {
  HttpResponse r;
  r.body = body;
  return r;
}

TEST(CheckServer, SendsTheEnvelopeAndReadsTheResult) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::string result;
    bool ok;
  };
  // The result is compared as text here, so "00" is not success, whereas GetUrlCategories accepts
  // it.
  const Case kCases[] = {{"0", "0", true}, {"1", "1", false}, {"00", "00", false}, {"true", "true", false},
                         {"empty", "", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that port 80 is free again for the next case and the request
    // count starts at zero.
    HttpPeer service(80, [&](const HttpRequest&) { return Answer(CheckAnswer(c.result)); });
    EXPECT_EQ(c.ok, CheckTarnServer(u"CheckServer", u"", 0));
    ASSERT_EQ(1u, service.requests().size());
    HttpRequest r = service.requests()[0];
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/main.svc", r.target);
    EXPECT_EQ("service.tarn.invalid", r.Header("Host"));
    EXPECT_EQ("NorvaneRequest", r.Header("User-Agent"));
    EXPECT_EQ("text/*, application/soap+xml", r.Header("Accept"));
    EXPECT_EQ("text/xml; charset=\"utf-8\"", r.Header("Content-Type"));
    EXPECT_EQ("\"http://service.tarn.invalid/Tarn/WebTarn/CheckServer\"", r.Header("SOAPAction"));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<soap:Body><CheckServer xmlns=\"http://service.tarn.invalid/Tarn\"></CheckServer></soap:Body>"
        "</soap:Envelope>",
        r.body);
  }
}

TEST(CheckServer, GoesThroughTheProxyWhenOneIsSet) {
  REQUIRE_PRIVATE_NETWORK();
  // The service says 1 and the proxy 0, so a true result can only have come through the proxy. The
  // two calls without a complete proxy get the service's 1 and are false for that reason.
  HttpPeer service(80, [](const HttpRequest&) { return Answer(CheckAnswer("1")); });
  HttpPeer proxy(0, [](const HttpRequest&) { return Answer(CheckAnswer("0")); });
  EXPECT_TRUE(CheckTarnServer(u"CheckServer", u"127.0.0.1", proxy.port()));
  ASSERT_EQ(1u, proxy.requests().size());
  // A proxy is sent the full URL as the target, where the service itself gets just the path.
  EXPECT_EQ("http://service.tarn.invalid/main.svc", proxy.requests()[0].target);
  EXPECT_TRUE(service.requests().empty());
  // A proxy host without a port, or a port without a host, is no proxy.
  EXPECT_FALSE(CheckTarnServer(u"CheckServer", u"127.0.0.1", 0));
  EXPECT_FALSE(CheckTarnServer(u"CheckServer", u"", proxy.port()));
  EXPECT_EQ(2u, service.requests().size());
  EXPECT_EQ(1u, proxy.requests().size());
}

TEST(CheckServer, NoServiceGivesFalse) {
  REQUIRE_PRIVATE_NETWORK();
  EXPECT_FALSE(CheckTarnServer(u"CheckServer", u"", 0));
}

TEST(UrlCategories, ParsesTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::vector<int> ids;
  };
  const std::vector<int> before = {77};
  // The result is read as a number, so "00" and "abc" both count as 0 and succeed. A good result
  // without categories empties the list; on failure it keeps its 77. Envelope and Body without a
  // namespace are not recognised.
  const Case kCases[] = {
      {"ids", CategoriesAnswer("0", "-1,12,x"), true, {-1, 12, 0}},
      {"result 00", CategoriesAnswer("00", "5"), true, {5}},
      {"result not a number", CategoriesAnswer("abc", "5"), true, {5}},
      {"result 1", CategoriesAnswer("1", "5"), false, {77}},
      {"no categories", CategoriesAnswer("0", ""), true, {}},
      {"no result", Envelope("<GetUrlCategoriesResponse/>"), false, {77}},
      {"unprefixed envelope", "<Envelope><Body/></Envelope>", false, {77}},
      {"fault", Envelope("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"), false, {77}},
      {"not xml", "<<<", false, {77}},
      {"empty", "", false, {77}},
  };
  CTarnSoapClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ids = before;
    EXPECT_EQ(c.ok, client.ParseUrlCategories(CStringW(platform::com::Utf8ToUtf16(c.answer)), ids));
    EXPECT_EQ(c.ids, ids);
  }
}

TEST(UrlCategories, BodiesWithAndWithoutLengthAndFaults) {
  REQUIRE_PRIVATE_NETWORK();
  std::string padded = CategoriesAnswer("0", "4,8");
  // The spaces stand between two elements, where they do not change the meaning, and make the body
  // long. It is sent without a length, so the client learns its end from the connection closing.
  padded.insert(padded.find("<s:Body>"), std::string(3000, ' '));
  struct Case {
    const char* name;
    HttpResponse response;
    bool ok;
    std::vector<int> ids;
  };
  // The HTTP status does not decide the outcome: a 500 with a good result succeeds, so "500 fault"
  // fails because of its body.
  const Case kCases[] = {
      {"with length", {200, "OK", "text/xml", CategoriesAnswer("0", "3"), true, false}, true, {3}},
      {"without length", {200, "OK", "text/xml", padded, false, false}, true, {4, 8}},
      {"length 0", {200, "OK", "text/xml", "", true, false}, false, {9}},
      {"500 fault", {500, "Internal Server Error", "text/xml",
                     Envelope("<s:Fault><faultcode>s:Server</faultcode></s:Fault>"), true, false}, false, {9}},
      {"500 with a result", {500, "Internal Server Error", "text/xml", CategoriesAnswer("0", "6"), true, false},
       true, {6}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpPeer service(80, [&](const HttpRequest&) { return c.response; });
    CTarnSoapClient client;
    std::vector<int> ids = {9};
    EXPECT_EQ(c.ok, client.GetUrlCategories(u"http://a.example/?x=1&y=<2>", ids, u"", 0));
    EXPECT_EQ(c.ids, ids);
    ASSERT_EQ(1u, service.requests().size());
    HttpRequest r = service.requests()[0];
    EXPECT_EQ("\"http://service.tarn.invalid/Tarn/WebTarn/GetUrlCategories\"", r.Header("SOAPAction"));
    EXPECT_NE(std::string::npos,
              r.body.find("<soap:Body><GetUrlCategories xmlns=\"http://service.tarn.invalid/Tarn\"><URL>"
                          "http://a.example/?x=1&amp;y=&lt;2&gt;</URL></GetUrlCategories></soap:Body>"));
  }
}

// Calls a and b share the first connection. The answer to c is cut to 10 characters, so that call
// fails and d opens the second connection. Call e goes to the proxy, and f, without a proxy again,
// opens the third connection to the service.
TEST(UrlCategories, KeepsItsConnectionAndReopensOnProxyChangeOrError) {
  REQUIRE_PRIVATE_NETWORK();
  // Atomic because the handler runs on another thread while the client's call waits in this one.
  std::atomic<int> calls{0};
  HttpPeer service(80, [&](const HttpRequest&) {
    HttpResponse r = Answer(CategoriesAnswer("0", "1"));
    // The third answer breaks off: the client sees a connection error.
    if (++calls == 3) r.body.resize(10), r.contentLength = false;
    return r;
  });
  HttpPeer proxy(0, [](const HttpRequest&) { return Answer(CategoriesAnswer("0", "2")); });
  CTarnSoapClient client;
  std::vector<int> ids;
  EXPECT_TRUE(client.GetUrlCategories(u"a", ids, u"", 0));
  HINTERNET internet = client.m_internet;
  EXPECT_TRUE(client.GetUrlCategories(u"b", ids, u"", 0));
  EXPECT_EQ(internet, client.m_internet);  // same proxy text: nothing reopened
  EXPECT_EQ(1, service.connections());
  EXPECT_FALSE(client.GetUrlCategories(u"c", ids, u"", 0));  // malformed answer body
  EXPECT_TRUE(client.GetUrlCategories(u"d", ids, u"", 0));
  EXPECT_EQ(std::vector<int>({1}), ids);
  EXPECT_EQ(2, service.connections());

  std::u16string port = platform::com::Utf8ToUtf16(std::to_string(proxy.port()));
  EXPECT_TRUE(client.GetUrlCategories(u"e", ids, u"127.0.0.1", proxy.port()));
  EXPECT_EQ(std::vector<int>({2}), ids);
  EXPECT_TRUE(client.m_proxy);
  // Host and port are kept as one text, and a change in it makes the client reopen.
  EXPECT_EQ(u"127.0.0.1:" + port, std::u16string(client.m_proxyText));
  EXPECT_EQ(1u, proxy.requests().size());
  EXPECT_TRUE(client.GetUrlCategories(u"f", ids, u"", 0));
  EXPECT_FALSE(client.m_proxy);
  EXPECT_EQ(3, service.connections());
}

// A connection that closes without an answer costs the client just its connection handle:
// m_connection becomes null, while m_internet stays the same for the next call, which connects
// again. The client does not repeat the failed request by itself.
TEST(UrlCategories, ServerThatHangsUpGivesFalseAndTheNextCallReconnects) {
  REQUIRE_PRIVATE_NETWORK();
  std::atomic<int> calls{0};
  kalvex::test::TcpServer rude(80, [&](int fd, int) {
    char buffer[4096];
    if (++calls == 1) {
      ::recv(fd, buffer, sizeof buffer, 0);  // read the request, then hang up
      return;
    }
    ::recv(fd, buffer, sizeof buffer, 0);
    std::string body = CategoriesAnswer("0", "31");
    // The stated length lets the client find the end of the body without waiting for the
    // connection to close.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    kalvex::test::TcpServer::WriteAll(fd, out.data(), out.size());
  });
  CTarnSoapClient client;
  HINTERNET internet = client.m_internet;
  std::vector<int> ids;
  EXPECT_FALSE(client.GetUrlCategories(u"a", ids, u"", 0));
  EXPECT_EQ(nullptr, client.m_connection);
  EXPECT_EQ(internet, client.m_internet);
  EXPECT_TRUE(client.GetUrlCategories(u"a", ids, u"", 0));
  EXPECT_EQ(std::vector<int>({31}), ids);
  EXPECT_EQ(2, rude.connections());
}

}  // namespace
