/*
 * One acceptor thread polls the listening socket and starts a worker per connection, which runs
 * the handler and then closes the socket. Accepting and the read helpers wait in polls of 50 ms,
 * so they notice m_stop soon after it is set. m_lock guards m_open, the sockets that the
 * destructor must shut down to wake workers still using them.
 */
#include "tests/peers/tcp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kalvex::test {

TcpServer::TcpServer(std::uint16_t port, Handler handler) : m_handler(std::move(handler)) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 16) != 0) {
    ::close(m_listener);
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  socklen_t length = sizeof a;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
  m_port = ntohs(a.sin_port);
  // Started last, when m_port and the listener are ready. For port 0 the number comes from
  // getsockname above.
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

TcpServer::~TcpServer() {
  m_stop = true;
  // Once the acceptor is gone nothing adds to m_workers or m_open, so the workers can be joined
  // without the lock. They need that lock to take their socket off the list, so it must be free by
  // then.
  m_acceptor.join();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : m_workers) t.join();
  ::close(m_listener);
}

sockaddr_in TcpServer::address() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void TcpServer::AcceptLoop() {
  while (!m_stop) {
    pollfd p{m_listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = m_connections++;
    std::lock_guard<std::mutex> guard(m_lock);
    // Listed before the worker exists, so even a handler that returns at once finds its entry to
    // remove.
    m_open.push_back(fd);
    m_workers.emplace_back([this, fd, index] {
      m_handler(fd, index);
      {
        std::lock_guard<std::mutex> inner(m_lock);
        // Removed before the close: afterwards the system may give the same number to a new
        // connection.
        m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
      }
      ::close(fd);
    });
  }
}

bool TcpServer::ReadExact(int fd, void* buffer, size_t n, int timeoutMs) const {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  int waited = 0;
  while (got < n) {
    if (m_stop) return false;
    pollfd q{fd, POLLIN, 0};
    int ready = ::poll(&q, 1, 50);
    if (ready == 0) {
      // Idle time adds up over the whole call: with 5000 ms, the 100th empty poll gives up.
      waited += 50;
      if (waited >= timeoutMs) return false;
      continue;
    }
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool TcpServer::WriteAll(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const char*>(buffer);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void TcpServer::WaitForClose(int fd) const {
  char c;
  while (!m_stop) {
    pollfd q{fd, POLLIN, 0};
    // Bytes that still arrive are read and dropped; only the end of the stream or an error ends
    // the wait early.
    if (::poll(&q, 1, 50) > 0 && ::recv(fd, &c, 1, 0) <= 0) return;
  }
}

}  // namespace kalvex::test
