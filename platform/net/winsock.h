// The subset of Winsock 2 that the categorisation clients call, over POSIX
// sockets: UDP and TCP sockets, event selection with waits that time out,
// send and receive, name resolution, the inet_addr grammar, and the WSA
// error codes of the thread's last socket error.
//
// The address types are the POSIX ones (sockaddr_in has the 16-byte layout
// of Windows' SOCKADDR_IN). The functions whose names POSIX also uses live in
// namespace platform::net; callers write `net::send(...)` with
// `namespace net = platform::net;`.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/com/types.h"

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;

// Shutdown directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Flags of WSASocketW.
inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;

// Network events of WSAEventSelect.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

// Results of WSAWaitForMultipleEvents.
inline constexpr DWORD WSA_WAIT_EVENT_0 = 0;
inline constexpr DWORD WSA_WAIT_TIMEOUT = 258;
inline constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;

// Socket error codes (the values of the Windows headers).
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_HANDLE = 6;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// An event object of WSACreateEvent: manual reset, signalled by
// WSASetEvent or by the network events selected on its socket.
struct WsaEventObject;
using WSAEVENT = WsaEventObject*;
inline constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;

namespace platform::net {

// The thread's last socket error. Functions that fail set it; functions that
// succeed leave it as it was, as on Windows.
int WSAGetLastError();
void WSASetLastError(int error);

// The WSA code for an errno value (EWOULDBLOCK gives WSAEWOULDBLOCK,
// ECONNREFUSED WSAECONNREFUSED ...); WSASYSCALLFAILURE for one it does not
// know. For a getaddrinfo result use MapResolverError.
int MapErrno(int error);
int MapResolverError(int eaiCode, int savedErrno);

// A new socket, or INVALID_SOCKET with the last error set. Sockets are
// blocking until WSAEventSelect selects events on them; the overlapped flag
// is accepted and changes nothing here.
SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketW(int af, int type, int protocol, void* protocolInfo, unsigned group, DWORD flags);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);

// As the Winsock functions: the byte count, or SOCKET_ERROR with the last
// error set. A would-block condition on a socket with selected events gives
// SOCKET_ERROR and WSAEWOULDBLOCK; a non-blocking connect in progress gives
// WSAEWOULDBLOCK as well. Sending never raises SIGPIPE.
int connect(SOCKET s, const SOCKADDR* name, int nameLength);
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength);
int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength);

// Name resolution: 0 on success with *result to be freed by freeaddrinfo;
// otherwise the WSA code (WSAHOST_NOT_FOUND ...), also left as the last
// error.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA info);

// The IPv4 address that `text` denotes, in network byte order, read the way
// Winsock reads it: one to four parts separated by dots, each decimal, octal
// (leading 0) or hexadecimal (leading 0x or 0X), the last part filling the
// remaining low-order bytes ("10.1" is 10.0.0.1, "123" is 0.0.0.123).
// INADDR_NONE for anything else, the empty text and null included (and for
// "255.255.255.255" itself).
std::uint32_t inet_addr(const char* text);

// Event objects. WSAEventSelect makes the socket non-blocking and has the
// event signalled while one of the selected conditions holds on it (FD_READ:
// data or end of stream can be read; FD_WRITE: data can be sent; FD_CONNECT:
// a connect has completed, successfully or not). Selecting events 0 detaches
// the event. An event must outlive its selection; close it after the socket
// is done with it.
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
// Waits until one of the events is signalled (waitAll must be FALSE) or the
// time-out (milliseconds, WSA_INFINITE) passes: WSA_WAIT_EVENT_0 + the index
// of the first signalled event, WSA_WAIT_TIMEOUT, or WSA_WAIT_FAILED.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout,
                               BOOL alertable);

// The pending error of a socket (SO_ERROR) as a WSA code; 0 when none.
int GetPendingSocketError(SOCKET s);

}  // namespace platform::net
