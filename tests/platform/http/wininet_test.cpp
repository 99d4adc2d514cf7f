/*
 * Runs the WinInet calls against small servers on the local machine and checks both sides: what
 * the caller gets back and what the server saw. A test opens an Internet handle, then a connection
 * on it, then a request through the Post helper, and closes them in reverse order by scope. Post
 * sends the whole request, so failures of the network or of the answer show there, as a null
 * handle with the reason in GetLastError. The last test checks how the HTTP library version is
 * read from an environment variable.
 */
#include "platform/http/wininet.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/temp_dir.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/tcp_server.h"

namespace {

using kalvex::test::HttpPeer;
using kalvex::test::HttpRequest;
using kalvex::test::HttpResponse;

// Closes a handle at the end of a scope.
struct Closer {
  // Owned by this object. Copying a Closer would close the same handle twice.
  HINTERNET h;
  ~Closer() {
    if (h != nullptr) InternetCloseHandle(h);
  }
};

// A direct Internet handle and a connection handle to 127.0.0.1:port,
// closed in reverse order.
struct Session {
  explicit Session(std::uint16_t port)
      : internet{InternetOpenW(u"a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)},
        connect{InternetConnectW(internet.h, u"127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)} {}
  // Has to be declared before connect, which is opened from it. Members are set up in this order
  // and destroyed in the opposite one.
  Closer internet;
  Closer connect;
};

std::u16string Port(std::uint16_t port) {
  std::string s = std::to_string(port);
  // Digits are plain ASCII, so widening them one by one is enough.
  return std::u16string(s.begin(), s.end());
}

// One POST of `body` on `connect`; returns the request handle (or null).
HINTERNET Post(HINTERNET connect, const std::string& body) {
  // The list of accepted types ends with a null pointer, not with a count.
  LPCWSTR accept[] = {u"text/*", u"application/soap+xml", nullptr};
  HINTERNET request = HttpOpenRequestW(connect, u"POST", u"/main.svc", u"HTTP/1.1", nullptr, accept,
                                       0x84400200, 0);
  if (request == nullptr) return nullptr;
  const char16_t* headers = u"Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"urn:x/Op\"\r\n";
  // A length of -1 means that the header text ends at its closing zero. The body is passed with
  // its exact size.
  if (!HttpSendRequestW(request, headers, static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                        static_cast<DWORD>(body.size()))) {
    // Closing the handle may change the last error, so the code is saved and put back for the
    // caller to check.
    DWORD error = GetLastError();
    InternetCloseHandle(request);
    SetLastError(error);
    return nullptr;
  }
  return request;
}

// Reads in pieces of at most chunk bytes until a read returns nothing. A failed read ends the loop
// too, so callers compare the whole body to notice a short one.
std::string ReadAll(HINTERNET request, DWORD chunk) {
  std::string body;
  std::string buffer(chunk, '\0');
  DWORD got = 0;
  while (InternetReadFile(request, buffer.data(), chunk, &got) && got > 0) body.append(buffer.data(), got);
  return body;
}

TEST(WinInet, PostsHeadersAndBodyAndReadsTheAnswer) {
  // Echoes the request body inside a tag, so the answer also shows which bytes arrived.
  HttpPeer origin(0, [](const HttpRequest& r) {
    HttpResponse response;
    response.body = "<answer>" + r.body + "</answer>";
    return response;
  });
  HINTERNET internet = InternetOpenW(u"NorvaneRequest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(nullptr, internet);
  Closer c1{internet};
  HINTERNET connect = InternetConnectW(internet, u"127.0.0.1", origin.port(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(nullptr, connect);
  Closer c2{connect};
  // 9 bytes: 3 for the opening tag, 2 for one non-ASCII character in UTF-8 and 4 for the closing
  // tag. The answer adds 8 and 9 more, which makes 26.
  HINTERNET request = Post(connect, "<q>\xD0\xAF</q>");
  ASSERT_NE(nullptr, request) << GetLastError();
  Closer c3{request};

  char16_t length[32];
  // Sizes are in bytes, not in characters.
  DWORD size = sizeof length;
  ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, length, &size, nullptr));
  EXPECT_EQ(u"26", std::u16string(length));
  // On success the size leaves out the closing zero: two characters of 2 bytes each.
  EXPECT_EQ(4u, size);
  DWORD status = 0;
  size = sizeof status;
  ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(200u, status);
  char16_t tiny[2];
  size = sizeof tiny;
  EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, tiny, &size, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // On failure the size is what the buffer needs, with the closing zero: three characters, 6
  // bytes. The buffer here has only 4.
  EXPECT_EQ(6u, size);

  // Pieces of 5 bytes do not divide 26 evenly, so the last read is a short one.
  EXPECT_EQ("<answer><q>\xD0\xAF</q></answer>", ReadAll(request, 5));

  std::vector<HttpRequest> seen = origin.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("/main.svc", seen[0].target);
  EXPECT_EQ("NorvaneRequest", seen[0].Header("User-Agent"));
  EXPECT_EQ("text/*, application/soap+xml", seen[0].Header("Accept"));
  EXPECT_EQ("text/xml; charset=\"utf-8\"", seen[0].Header("Content-Type"));
  EXPECT_EQ("\"urn:x/Op\"", seen[0].Header("SOAPAction"));
  EXPECT_EQ("9", seen[0].Header("Content-Length"));
  EXPECT_EQ("", seen[0].Header("Expect"));
  EXPECT_EQ("<q>\xD0\xAF</q>", seen[0].body);
}

TEST(WinInet, AConnectionHandleKeepsItsConnection) {
  HttpPeer origin(0, [](const HttpRequest&) { return HttpResponse{}; });
  HINTERNET internet = InternetOpenW(u"NorvaneRequest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  Closer c1{internet};
  for (int round = 0; round < 2; ++round) {
    HINTERNET connect = InternetConnectW(internet, u"127.0.0.1", origin.port(), nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    // Closes the connection handle at the end of each round, so the second round has to connect
    // again.
    Closer c2{connect};
    for (int i = 0; i < 3; ++i) {
      HINTERNET request = Post(connect, "x");
      ASSERT_NE(nullptr, request);
      // The answer is not read first, and the connection must still serve the next request.
      InternetCloseHandle(request);
    }
  }
  std::vector<HttpRequest> seen = origin.requests();
  ASSERT_EQ(6u, seen.size());
  // The server numbers its connections from 0. Requests 0 to 2 must come in on connection 0, and
  // requests 3 to 5 on connection 1.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i / 3, seen[i].connection) << i;
}

TEST(WinInet, BodiesWithAndWithoutLengthAndErrorStatus) {
  // An error status is still an answer: the 500 row expects a request handle, its status and a
  // readable body, just like the others.
  struct Case {
    const char* name;
    HttpResponse response;
    DWORD status;
    bool hasLength;
  };
  const Case kCases[] = {
      {"with length", {200, "OK", "text/xml", "abcdef", true, false}, 200, true},
      {"without length", {200, "OK", "text/xml", std::string(3000, 'z'), false, false}, 200, false},
      {"empty", {200, "OK", "text/xml", "", true, false}, 200, true},
      {"fault", {500, "Internal Server Error", "text/xml", "<fault/>", true, false}, 500, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpPeer origin(0, [&](const HttpRequest&) { return c.response; });
    Session session(origin.port());
    HINTERNET request = Post(session.connect.h, "q");
    ASSERT_NE(nullptr, request);
    Closer c3{request};
    DWORD status = 0;
    DWORD size = sizeof status;
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    EXPECT_EQ(c.status, status);
    char16_t length[32];
    size = sizeof length;
    EXPECT_EQ(c.hasLength, HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, length, &size, nullptr) != FALSE);
    if (!c.hasLength) {
      // Without a length in the answer the query says that the header is missing. It does not work
      // one out from the body.
      EXPECT_EQ(ERROR_HTTP_HEADER_NOT_FOUND, GetLastError());
    }
    EXPECT_EQ(c.response.body, ReadAll(request, 1024));
    // Starts as 7 so that the 0 below must come from the call. Reading past the end succeeds with
    // no bytes.
    DWORD got = 7;
    char byte;
    EXPECT_TRUE(InternetReadFile(request, &byte, 1, &got));
    EXPECT_EQ(0u, got);
  }
}

TEST(WinInet, AnswerBodiesAreKeptUpToTheirBound) {
  struct Case {
    const char* name;
    size_t size;
    bool sent;
  };
  // The two rows lie on either side of the bound, which comes from the library's own constant, so
  // they follow if it changes.
  const Case kCases[] = {
      {"at the bound", platform::http::kMaxAnswerBody, true},
      {"one byte over", platform::http::kMaxAnswerBody + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpPeer origin(0, [&](const HttpRequest&) {
      HttpResponse response;
      response.body.assign(c.size, 'b');
      return response;
    });
    Session session(origin.port());
    HINTERNET request = Post(session.connect.h, "q");
    // May hold null in the second row, which Closer allows.
    Closer c3{request};
    if (!c.sent) {
      // The body that is too long makes the send itself fail. The caller gets no request to read
      // from, rather than a body that was cut.
      EXPECT_EQ(nullptr, request);
      EXPECT_EQ(static_cast<DWORD>(ERROR_HTTP_INVALID_SERVER_RESPONSE), GetLastError());
      continue;
    }
    ASSERT_NE(nullptr, request) << GetLastError();
    EXPECT_EQ(c.size, ReadAll(request, 65536).size());
  }
}

TEST(WinInet, ProxyGetsTheAbsoluteTarget) {
  HttpPeer proxy(0, [](const HttpRequest&) {
    HttpResponse r;
    r.body = "via proxy";
    return r;
  });
  std::u16string proxyText = u"127.0.0.1:" + Port(proxy.port());
  HINTERNET internet = InternetOpenW(u"NorvaneRequest", INTERNET_OPEN_TYPE_PROXY, proxyText.c_str(), nullptr, 0);
  ASSERT_NE(nullptr, internet);
  Closer c1{internet};
  // The origin's name is never resolved here: the proxy is asked for it.
  HINTERNET connect = InternetConnectW(internet, u"tarn.example.invalid", 80, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
  Closer c2{connect};
  HINTERNET request = Post(connect, "q");
  ASSERT_NE(nullptr, request) << GetLastError();
  Closer c3{request};
  EXPECT_EQ("via proxy", ReadAll(request, 1024));
  std::vector<HttpRequest> seen = proxy.requests();
  ASSERT_EQ(1u, seen.size());
  // The proxy needs the full address to know where to go. Port 80 is the default for http and is
  // left out, here and in the Host header.
  EXPECT_EQ("http://tarn.example.invalid/main.svc", seen[0].target);
  EXPECT_EQ("tarn.example.invalid", seen[0].Header("Host"));
}

TEST(WinInet, FailuresGiveTheirErrorCodes) {
  // Refused: a port where nobody listens any more.
  std::uint16_t closedPort;
  { kalvex::test::TcpServer s(0, [](int, int) {}); closedPort = s.port(); }
  HINTERNET internet = InternetOpenW(u"a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  Closer c1{internet};
  HINTERNET connect = InternetConnectW(internet, u"127.0.0.1", closedPort, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
  Closer c2{connect};
  // The server that owned the port went away with its block, so nothing accepts the connection.
  EXPECT_EQ(nullptr, Post(connect, "q"));
  EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, GetLastError());

  // A server that closes without answering.
  kalvex::test::TcpServer rude(0, [](int, int) {});
  HINTERNET connect2 = InternetConnectW(internet, u"127.0.0.1", rude.port(), nullptr, nullptr,
                                        INTERNET_SERVICE_HTTP, 0, 0);
  Closer c3{connect2};
  EXPECT_EQ(nullptr, Post(connect2, "q"));
  EXPECT_EQ(ERROR_INTERNET_CONNECTION_RESET, GetLastError());

  // An answer whose header lines add up to more than 64 KiB is refused.
  kalvex::test::TcpServer chatty(0, [&](int fd, int) {
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && chatty.ReadExact(fd, &ch, 1)) head += ch;
    // Reads the request to its end before answering. Closing a socket with unread data can reset
    // the connection, and the client could then lose the answer and report another error.
    if (!chatty.ReadExact(fd, &ch, 1)) return;  // the one body byte
    std::string answer = "HTTP/1.1 200 OK\r\n";
    // 9000 lines of 13 bytes make 117000, well over 65536, although each line is short. The sum
    // has to be what counts.
    for (int i = 0; i < 9000; ++i) answer += "X-Pad: 1234\r\n";
    answer += "Content-Length: 0\r\n\r\n";
    kalvex::test::TcpServer::WriteAll(fd, answer.data(), answer.size());
    // Lets the client close first, so that the error comes from the size of the answer and not
    // from the server hanging up.
    chatty.WaitForClose(fd);
  });
  HINTERNET connect3 = InternetConnectW(internet, u"127.0.0.1", chatty.port(), nullptr, nullptr,
                                        INTERNET_SERVICE_HTTP, 0, 0);
  Closer c5{connect3};
  EXPECT_EQ(nullptr, Post(connect3, "q"));
  EXPECT_EQ(ERROR_HTTP_INVALID_SERVER_RESPONSE, GetLastError());

  // A proxy needs a host and a port from 1 to 65535, with no space or slash. The check is made
  // when the handle is opened, before any connection.
  for (const char16_t* text : {u"", u"host", u"host:", u"host:0", u"host:70000", u"a b:80", u"h/x:80"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    EXPECT_EQ(nullptr, InternetOpenW(u"a", INTERNET_OPEN_TYPE_PROXY, text, nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // A server name must be a bare host. The last one contains a line end, which would otherwise put
  // a header line of its own into the request.
  for (const char16_t* server : {u"", u"a/b", u"a@b", u"a b", u"x\r\nHost: y"}) {
    EXPECT_EQ(nullptr, InternetConnectW(internet, server, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    EXPECT_EQ(ERROR_INTERNET_INVALID_URL, GetLastError());
  }
  // Only opened and never sent, so it does not matter that nothing listens on the port of this
  // connection.
  HINTERNET request = HttpOpenRequestW(connect, u"POST", u"/x", nullptr, nullptr, nullptr, 0, 0);
  Closer c4{request};
  EXPECT_FALSE(HttpAddRequestHeadersW(request, u"Bad\nHeader: x\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(ERROR_HTTP_INVALID_HEADER, GetLastError());
  DWORD size = 4;
  DWORD value;
  // There is no status before the request has been sent, and that is a wrong state, not a missing
  // header.
  EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr));
  EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_STATE, GetLastError());
  // A request has to be opened on a connection handle. The Internet handle is valid but of the
  // wrong kind.
  EXPECT_EQ(nullptr, HttpOpenRequestW(internet, u"POST", u"/x", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, GetLastError());
  int notAHandle;
  // The address of a local variable was never given out as a handle, and the call has to notice
  // that.
  EXPECT_FALSE(InternetCloseHandle(&notAHandle));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(HttpLibraryVersion, DefaultAndOverride) {
  struct Case {
    const char* value;  // null: unset
    bool readable;
    DWORD ms;
  };
  // The major version goes into the upper 16 bits and the minor into the lower: "7.1" gives
  // 0x00070001, and "6" counts as 6.0. Without the variable the answer is 8.0. 70000 does not fit
  // into 16 bits and is refused.
  constexpr Case kCases[] = {
      {nullptr, true, 0x00080000}, {"6", true, 0x00060000}, {"7.1", true, 0x00070001},
      {"", false, 0},              {"x", false, 0},         {"70000", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // Stays empty for the unset case. Otherwise it holds the setting until the end of the row.
    std::optional<kalvex::test::ScopedEnv> env;
    if (c.value != nullptr) {
      env.emplace("KALVEX_HTTP_LIBRARY_VERSION", c.value);
    } else {
      ::unsetenv("KALVEX_HTTP_LIBRARY_VERSION");
    }
    DWORD ms = 0, ls = 0;
    EXPECT_EQ(c.readable, platform::http::GetHttpLibraryVersion(ms, ls));
    // The number is compared only after a success, so nothing is required of it when the value
    // cannot be read.
    if (c.readable) {
      EXPECT_EQ(c.ms, ms);
    }
  }
}

}  // namespace
