// The one seam between the Winsock layer and the operating system's sockets.
// Every call of winsock.h that touches a socket goes through the current
// SocketSystem, so that a test can wrap the real one to inject a failure (a
// short send, a refused send, a lost datagram) without mocking the code above.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace platform::net {

// The POSIX calls, each returning what the system call returns and leaving
// errno as it leaves it.
class SocketSystem {
 public:
  virtual ~SocketSystem() = default;
  virtual int Socket(int domain, int type, int protocol);
  virtual int Close(int fd);
  virtual int Shutdown(int fd, int how);
  virtual int Connect(int fd, const sockaddr* address, socklen_t length);
  virtual ssize_t Send(int fd, const void* buffer, size_t length, int flags);
  virtual ssize_t Recv(int fd, void* buffer, size_t length, int flags);
  virtual ssize_t SendTo(int fd, const void* buffer, size_t length, int flags, const sockaddr* to,
                         socklen_t toLength);
  virtual ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                           socklen_t* fromLength);
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs);
  virtual int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                          addrinfo** result);
  virtual void FreeAddrInfo(addrinfo* info);
};

// The system in use (the real one unless a test installed another).
SocketSystem& CurrentSocketSystem();

// Installs `system` (not owned; null restores the real one) and returns the
// previous one. Tests only; not to be called while other threads use sockets.
SocketSystem* SetSocketSystem(SocketSystem* system);

}  // namespace platform::net
