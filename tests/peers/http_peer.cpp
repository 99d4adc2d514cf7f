/*
 * Answers HTTP/1.1 requests for tests with whatever the responder returns, and records each
 * request. Serve handles one connection, looping over reading a head, parsing it, reading the
 * body, recording, and replying. Bytes received beyond the current request stay in a buffer for
 * the next round, so several requests can share a connection. The recorded list is guarded by a
 * lock, and requests() returns a copy.
 */
#include "tests/peers/http_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>

namespace kalvex::test {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names compare without regard to case; the first match wins, and an absent header gives an empty
// string.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return {};
}

HttpPeer::HttpPeer(std::uint16_t port, Responder responder)
    : m_responder(std::move(responder)),
      m_server(port, [this](int fd, int connection) { Serve(fd, connection); }) {}

std::vector<HttpRequest> HttpPeer::requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

void HttpPeer::Serve(int fd, int connection) {
  std::string pending;
  while (!m_server.stopping()) {
    // Read up to the end of the head.
    size_t headEnd;
    // The blank line may arrive split over several reads, so the whole buffer is searched again
    // after each one. A head still unfinished past 65536 bytes ends the connection's service.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > 65536) return;
      char buffer[4096];
      pollfd q{fd, POLLIN, 0};
      // The short timeout lets an idle connection notice that the server is stopping.
      if (::poll(&q, 1, 50) <= 0) {
        if (m_server.stopping()) return;
        continue;
      }
      ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) return;
      pending.append(buffer, static_cast<size_t>(r));
    }
    HttpRequest request;
    request.connection = connection;
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t s1 = requestLine.find(' ');
    size_t s2 = requestLine.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return;
    request.method = requestLine.substr(0, s1);
    // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so the target is the two characters from 4,
    // "/a".
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? head.size() : end + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      request.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // Without the header this is strtoul of an empty string, 0, so the body is empty.
    size_t length = static_cast<size_t>(std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10));
    if (length > (1u << 20)) return;
    // Part of the body may have come in with the head; only the missing bytes are read. With a
    // length of 10 and 4 pending, that is 6.
    if (pending.size() < length) {
      std::string rest(length - pending.size(), '\0');
      if (!m_server.ReadExact(fd, rest.data(), rest.size())) return;
      pending += rest;
    }
    request.body = pending.substr(0, length);
    pending.erase(0, length);
    {
      // Recorded before the reply is sent, so a client that has its answer finds the request in
      // requests().
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(request);
    }
    HttpResponse response = m_responder(request);
    // With no Content-Length, only the end of the connection can mark the end of the body, so such
    // a response forces a close.
    bool close = response.close || !response.contentLength;
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    if (response.contentLength) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + response.body;
    if (!TcpServer::WriteAll(fd, out.data(), out.size()) || close) return;
  }
}

}  // namespace kalvex::test
