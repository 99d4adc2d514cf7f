// An HTTP/1.1 server on loopback for tests. It reads requests (request
// line, headers, a body of Content-Length bytes), keeps each one, and answers
// with what the test's responder returns. Persistent connections are kept
// open unless the response asks to close. A request whose target is an
// absolute URL ("http://host:port/path") is a proxy request: the peer keeps
// it and answers it itself, as a proxy in front of the origin would.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/tcp_server.h"

namespace kalvex::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/main.svc", or "http://host:80/main.svc" through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // number of the TCP connection it came on

  // The first header of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/xml; charset=utf-8";
  std::string body;
  // Without Content-Length the body ends when the connection closes.
  bool contentLength = true;
  bool close = false;
};

class HttpPeer {
 public:
  using Responder = std::function<HttpResponse(const HttpRequest&)>;

  HttpPeer(std::uint16_t port, Responder responder);

  std::uint16_t port() const { return m_server.port(); }
  std::vector<HttpRequest> requests() const;
  int connections() const { return m_server.connections(); }

 private:
  void Serve(int fd, int connection);

  Responder m_responder;
  mutable std::mutex m_lock;
  std::vector<HttpRequest> m_requests;
  TcpServer m_server;  // last: stopped before the members above go
};

}  // namespace kalvex::test
