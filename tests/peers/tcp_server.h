// A TCP server on a loopback address for tests: accepts connections on its
// own thread and hands each to the test's handler on a thread of its own.
// The destructor stops accepting, closes what is still open and joins.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvex::test {

// 127.0.0.1 with `port` (host order; 0 leaves it unset), as the clients
// take a server address.
inline sockaddr_in Loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class TcpServer {
 public:
  // Called once per accepted connection with its socket (closed by the
  // server afterwards) and its number (0, 1, ...).
  using Handler = std::function<void(int fd, int connection)>;

  // Listens on 127.0.0.1:port (0: an ephemeral port). Throws
  // std::runtime_error when it cannot bind.
  TcpServer(std::uint16_t port, Handler handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return m_port; }
  sockaddr_in address() const;
  int connections() const { return m_connections.load(); }
  bool stopping() const { return m_stop.load(); }

  // Helpers for handlers: read exactly n bytes (false on end, error, stop or
  // after `timeoutMs` without data), write everything.
  bool ReadExact(int fd, void* buffer, size_t n, int timeoutMs = 5000) const;
  static bool WriteAll(int fd, const void* buffer, size_t n);
  // Waits until the peer closes or the server stops (for silent servers).
  void WaitForClose(int fd) const;

 private:
  void AcceptLoop();

  int m_listener = -1;
  std::uint16_t m_port = 0;
  Handler m_handler;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open;
};

}  // namespace kalvex::test
