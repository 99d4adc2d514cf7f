/*
 * Carries Winsock-style calls out with Linux sockets. A socket call turns its SOCKET into a file
 * descriptor, runs through the current SocketSystem, and on failure translates errno into a
 * Winsock code kept per thread for WSAGetLastError. Events are built on eventfd: WSAEventSelect
 * ties a socket to an event, and WSAWaitForMultipleEvents polls the event's own descriptor
 * together with that socket. Creating, setting and selecting events and reading a pending socket
 * error go straight to the operating system, so a replaced SocketSystem does not see them.
 */
#include "platform/net/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/net/socket_system.h"

// An event can become ready in two ways: by WSASetEvent, through wakeFd, or by activity on the one
// socket tied to it. The lock guards set, socketFd and networkEvents; wakeFd stays the same from
// creation to close, so a wait can poll it without holding the lock.
struct WsaEventObject {
  std::mutex lock;
  int wakeFd = -1;  // eventfd: readable while the event is set by WSASetEvent
  // Mirrors the eventfd counter: true while the counter is 1, false while it is 0.
  bool set = false;
  // -1 while no socket is tied to the event; the wait then polls wakeFd alone. The event does not
  // own this descriptor and never closes it.
  int socketFd = -1;
  long networkEvents = 0;
};

namespace platform::net {
namespace {

// In the static TLS block: a dynamic one of a module loaded with dlopen is
// freed by dlclose while the thread lives on, and its stale record then
// crashes the leak checker at exit.
[[gnu::tls_model("initial-exec")]] thread_local int t_lastError = 0;

// A value too large for a descriptor becomes -1. The system call then fails with EBADF, which
// MapErrno reports as WSAENOTSOCK, so most callers need no check of their own.
int Fd(SOCKET s) { return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s); }

// Call it directly after the failed system call, before anything else can change errno. Callers
// whose failure value is not SOCKET_ERROR ignore the result and return their own.
int FailWithErrno() {
  t_lastError = MapErrno(errno);
  return SOCKET_ERROR;
}

// A negative length would turn into a huge unsigned one; as 0 it is left to the system call to
// judge.
socklen_t ToSockLen(int length) { return length < 0 ? 0 : static_cast<socklen_t>(length); }

// FD_CLOSE maps to POLLIN because a peer's orderly close makes a socket readable, with recv
// returning 0. FD_CONNECT maps to POLLOUT because a non-blocking connect makes the socket writable
// when it finishes.
short PollMask(long networkEvents) {
  short mask = 0;
  if (networkEvents & (FD_READ | FD_CLOSE)) mask |= POLLIN;
  if (networkEvents & (FD_WRITE | FD_CONNECT)) mask |= POLLOUT;
  return mask;
}

}  // namespace

int SocketSystem::Socket(int domain, int type, int protocol) {
  // Close-on-exec keeps the socket from leaking into programs the process starts.
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int SocketSystem::Close(int fd) { return ::close(fd); }
int SocketSystem::Shutdown(int fd, int how) { return ::shutdown(fd, how); }
int SocketSystem::Connect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}
ssize_t SocketSystem::Send(int fd, const void* buffer, size_t length, int flags) {
  return ::send(fd, buffer, length, flags);
}
ssize_t SocketSystem::Recv(int fd, void* buffer, size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}
ssize_t SocketSystem::SendTo(int fd, const void* buffer, size_t length, int flags,
                             const sockaddr* to, socklen_t toLength) {
  return ::sendto(fd, buffer, length, flags, to, toLength);
}
ssize_t SocketSystem::RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                               socklen_t* fromLength) {
  return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}
int SocketSystem::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}
int SocketSystem::GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                              addrinfo** result) {
  return ::getaddrinfo(node, service, hints, result);
}
void SocketSystem::FreeAddrInfo(addrinfo* info) { ::freeaddrinfo(info); }

namespace {
// Never destroyed (the union's destructor leaves it be; it holds nothing),
// so that a client closing its socket while the process exits still
// reaches it.
union RealSocketSystem {
  constexpr RealSocketSystem() : system() {}
  ~RealSocketSystem() {}
  SocketSystem system;
};
// Constant initialization makes the object ready before any dynamic initializer runs, so sockets
// can be used from those too.
constinit RealSocketSystem g_real;
SocketSystem* const g_realSystem = &g_real.system;
SocketSystem* g_system = g_realSystem;
}  // namespace

SocketSystem& CurrentSocketSystem() { return *g_system; }

SocketSystem* SetSocketSystem(SocketSystem* system) {
  SocketSystem* old = g_system;
  g_system = system == nullptr ? g_realSystem : system;
  // The real system is reported as null, the same value that installs it. A caller can therefore
  // hand the result back later to restore whatever was there, without knowing which it was.
  return old == g_realSystem ? nullptr : old;
}

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int error) { t_lastError = error; }

// The first match wins, so the two names EWOULDBLOCK and EAGAIN, equal on Linux, do no harm. EPIPE
// becomes a connection reset, which is how send and sendto report a peer that has gone. There is
// no entry for 0: callers must test for success first, or they get WSASYSCALLFAILURE.
int MapErrno(int error) {
  struct Pair {
    int errnoValue;
    int wsa;
  };
  static constexpr Pair kMap[] = {
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EALREADY, WSAEALREADY},
      {ENOTSOCK, WSAENOTSOCK},
      {EDESTADDRREQ, WSAEDESTADDRREQ},
      {EMSGSIZE, WSAEMSGSIZE},
      {EPROTOTYPE, WSAEPROTOTYPE},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
      {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {EPFNOSUPPORT, WSAEPFNOSUPPORT},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ENETRESET, WSAENETRESET},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETOOMANYREFS, WSAETOOMANYREFS},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ELOOP, WSAELOOP},
      {ENAMETOOLONG, WSAENAMETOOLONG},
      {EHOSTDOWN, WSAEHOSTDOWN},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EINTR, WSAEINTR},
      {EBADF, WSAENOTSOCK},
      {EACCES, WSAEACCES},
      {EPERM, WSAEACCES},
      {EFAULT, WSAEFAULT},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {ENOMEM, WSA_NOT_ENOUGH_MEMORY},
  };
  for (const Pair& p : kMap) {
    if (p.errnoValue == error) return p.wsa;
  }
  return WSASYSCALLFAILURE;
}

// Only EAI_SYSTEM looks at savedErrno; the other resolver codes say by themselves what went wrong.
int MapResolverError(int eaiCode, int savedErrno) {
  switch (eaiCode) {
    case 0: return 0;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM: return MapErrno(savedErrno);
    default: return WSANO_RECOVERY;
  }
}

SOCKET socket(int af, int type, int protocol) {
  int fd = CurrentSocketSystem().Socket(af, type, protocol);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

SOCKET WSASocketW(int af, int type, int protocol, void* /*protocolInfo*/, unsigned /*group*/,
                  DWORD /*flags*/) {
  return socket(af, type, protocol);
}

int closesocket(SOCKET s) {
  int fd = Fd(s);
  if (fd < 0) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  return CurrentSocketSystem().Close(fd) == 0 ? 0 : FailWithErrno();
}

int shutdown(SOCKET s, int how) {
  // The constants are translated by name instead of passed on; whatever is neither SD_RECEIVE nor
  // SD_SEND shuts both directions.
  int posixHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return CurrentSocketSystem().Shutdown(Fd(s), posixHow) == 0 ? 0 : FailWithErrno();
}

int connect(SOCKET s, const SOCKADDR* name, int nameLength) {
  if (CurrentSocketSystem().Connect(Fd(s), name, ToSockLen(nameLength)) == 0) return 0;
  // A non-blocking connect under way is "would block" to Winsock.
  t_lastError = errno == EINPROGRESS ? WSAEWOULDBLOCK : MapErrno(errno);
  return SOCKET_ERROR;
}

// May send less than asked; the count is returned as it is and the caller has to send the rest.
// MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE,
// which would by default end the process.
int send(SOCKET s, const char* buffer, int length, int flags) {
  if (length < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t sent = CurrentSocketSystem().Send(Fd(s), buffer, static_cast<size_t>(length),
                                            flags | MSG_NOSIGNAL);
  return sent < 0 ? FailWithErrno() : static_cast<int>(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  // Must come before the cast to size_t, which would turn -1 into an enormous buffer size. It also
  // means that the result fits an int.
  if (length < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t got = CurrentSocketSystem().Recv(Fd(s), buffer, static_cast<size_t>(length), flags);
  return got < 0 ? FailWithErrno() : static_cast<int>(got);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to,
           int toLength) {
  if (length < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t sent = CurrentSocketSystem().SendTo(Fd(s), buffer, static_cast<size_t>(length),
                                              flags | MSG_NOSIGNAL, to, ToSockLen(toLength));
  return sent < 0 ? FailWithErrno() : static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) {
  if (length < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  socklen_t fromSize = fromLength == nullptr ? 0 : ToSockLen(*fromLength);
  // MSG_TRUNC reports the datagram's full size, so that a datagram larger
  // than the buffer fails with WSAEMSGSIZE as on Windows instead of being cut
  // without notice.
  ssize_t got = CurrentSocketSystem().RecvFrom(Fd(s), buffer, static_cast<size_t>(length),
                                               flags | MSG_TRUNC, from,
                                               fromLength == nullptr ? nullptr : &fromSize);
  if (got < 0) return FailWithErrno();
  if (fromLength != nullptr) *fromLength = static_cast<int>(fromSize);
  // For example, a 1500-byte datagram read into a 512-byte buffer gives got = 1500 and fails,
  // though the buffer already holds the first 512 bytes and the sender's address has been filled
  // in.
  if (got > length) {
    t_lastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  return static_cast<int>(got);
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints,
                PADDRINFOA* result) {
  // Cleared so that an EAI_SYSTEM result cannot pick up an errno left by an earlier call. Unlike
  // the socket calls, this function returns the error code itself as well as recording it.
  errno = 0;
  int rc = CurrentSocketSystem().GetAddrInfo(node, service, hints, result);
  int code = MapResolverError(rc, errno);
  if (code != 0) t_lastError = code;
  return code;
}

void freeaddrinfo(PADDRINFOA info) {
  // The list goes to the system installed now, so it must be freed under the same SocketSystem
  // that produced it.
  if (info != nullptr) CurrentSocketSystem().FreeAddrInfo(info);
}

namespace {

// One part of an address text: decimal, octal after a leading 0, hexadecimal
// after 0x. Returns false for no digits, a bad digit or a value over 32 bits.
bool ParseAddressPart(const char*& p, std::uint64_t& value) {
  unsigned base = 10;
  if (*p == '0') {
    if (p[1] == 'x' || p[1] == 'X') {
      base = 16;
      p += 2;
    } else {
      // The leading 0 is not skipped, so it counts as a digit and a plain "0" is valid. "010"
      // gives 8, "08" fails on the digit 8, and "0x" fails for having no digits.
      base = 8;
    }
  }
  const char* start = p;
  value = 0;
  while (true) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) return false;
    value = value * base + digit;
    // Checked after each digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit arithmetic cannot overflow, however long the text.
    if (value > 0xFFFFFFFFull) return false;
    ++p;
  }
  return p != start;
}

}  // namespace

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr || *text == '\0') return INADDR_NONE;
  std::uint64_t parts[4];
  int count = 0;
  const char* p = text;
  while (true) {
    // The count is tested first, so a fifth part is refused before it could be written past the
    // array. A trailing dot fails here too, as no digits follow it.
    if (count == 4 || !ParseAddressPart(p, parts[count])) return INADDR_NONE;
    ++count;
    if (*p == '\0') break;
    if (*p != '.') return INADDR_NONE;
    ++p;
  }
  // Every part but the last is one byte; the last fills what remains.
  for (int i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return INADDR_NONE;
  }
  // Indexed by the number of parts less one. "10.1.2" has three, so its last part may reach 0xFFFF
  // and the result is 10 << 24 | 1 << 16 | 2, or 0x0A010002 before the byte swap.
  static constexpr std::uint64_t kLastMax[] = {0xFFFFFFFFull, 0xFFFFFFull, 0xFFFFull, 0xFFull};
  if (parts[count - 1] > kLastMax[count - 1]) return INADDR_NONE;
  std::uint32_t host = 0;
  for (int i = 0; i + 1 < count; ++i) host |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  host |= static_cast<std::uint32_t>(parts[count - 1]);
  return htonl(host);
}

WSAEVENT WSACreateEvent() {
  // Non-blocking mode is what lets the read loop in WSAResetEvent end once the counter is empty.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    FailWithErrno();
    return WSA_INVALID_EVENT;
  }
  auto* event = new WsaEventObject;
  event->wakeFd = fd;
  return event;
}

// Deletes the object without taking its lock, so no other thread may still be setting, selecting
// or waiting on it. A socket tied to it stays open.
BOOL WSACloseEvent(WSAEVENT event) {
  if (event == nullptr) {
    t_lastError = WSA_INVALID_HANDLE;
    return FALSE;
  }
  ::close(event->wakeFd);
  delete event;
  return TRUE;
}

BOOL WSASetEvent(WSAEVENT event) {
  if (event == nullptr) {
    t_lastError = WSA_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(event->lock);
  // Setting an event that is already set writes nothing, so repeated calls cannot pile up in the
  // counter.
  if (!event->set) {
    std::uint64_t one = 1;
    if (::write(event->wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return FALSE;
    event->set = true;
  }
  return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event) {
  if (event == nullptr) {
    t_lastError = WSA_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(event->lock);
  std::uint64_t value;
  // The first read returns the counter and zeroes it; the next fails with EAGAIN and ends the
  // loop. A socket that is still readable keeps the event ready, since this clears only what
  // WSASetEvent did.
  while (::read(event->wakeFd, &value, sizeof value) > 0) {
  }
  event->set = false;
  return TRUE;
}

// The link is stored in the event, not in the socket, and an event holds one socket: a later call
// with the same event replaces the earlier one.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
  int fd = Fd(s);
  if (fd < 0) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  if (event == nullptr && networkEvents != 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The socket becomes non-blocking even when networkEvents is 0, and stays so. This runs before
  // the event is changed, so a failure leaves the old link in place.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return FailWithErrno();
  if (event != nullptr) {
    std::lock_guard<std::mutex> guard(event->lock);
    event->socketFd = networkEvents == 0 ? -1 : fd;
    event->networkEvents = networkEvents;
  }
  return 0;
}

// Waits for any one event and returns its index; waiting for all is refused. Nothing is consumed:
// an event stays ready until WSAResetEvent is called or its socket's condition ends.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout,
                               BOOL /*alertable*/) {
  if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr || waitAll) {
    t_lastError = WSA_INVALID_PARAMETER;
    return WSA_WAIT_FAILED;
  }
  // Per event: its wake descriptor, then its socket when events are selected.
  std::vector<pollfd> fds;
  // Maps each polled descriptor back to its event. If the first of two events has a socket, the
  // descriptors are wake, socket, wake and owner is 0, 0, 1.
  std::vector<DWORD> owner;
  for (DWORD i = 0; i < count; ++i) {
    WSAEVENT event = events[i];
    if (event == nullptr) {
      t_lastError = WSA_INVALID_HANDLE;
      return WSA_WAIT_FAILED;
    }
    // Held only while the event's fields are copied, so WSASetEvent can still get in and wake the
    // poll below. A WSAEventSelect made during the wait takes effect at the next one.
    std::lock_guard<std::mutex> guard(event->lock);
    fds.push_back({event->wakeFd, POLLIN, 0});
    owner.push_back(i);
    if (event->socketFd >= 0) {
      fds.push_back({event->socketFd, PollMask(event->networkEvents), 0});
      owner.push_back(i);
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  while (true) {
    int waitMs = -1;
    if (timeout != WSA_INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Time left is capped at INT_MAX because a DWORD time-out can exceed what poll accepts; the
      // loop then polls again for the rest.
      waitMs = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    int ready = CurrentSocketSystem().Poll(fds.data(), static_cast<nfds_t>(fds.size()), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailWithErrno();
      return WSA_WAIT_FAILED;
    }
    if (ready == 0) {
      // The time left is rounded down to whole milliseconds, so poll can return slightly early;
      // the clock decides whether the time is really up.
      if (timeout != WSA_INFINITE && Clock::now() >= deadline) return WSA_WAIT_TIMEOUT;
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any result bit counts, including errors and hang-ups that poll reports unasked. When
      // several descriptors are ready, the event with the lowest index wins.
      if (fds[i].revents != 0) return WSA_WAIT_EVENT_0 + owner[i];
    }
  }
}

// Tells how a non-blocking connect ended once its socket is writable. Reading SO_ERROR clears it,
// so a second call normally returns 0. The code is returned only, and the thread's last error is
// left alone.
int GetPendingSocketError(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return MapErrno(errno);
  return error == 0 ? 0 : MapErrno(error);
}

}  // namespace platform::net
