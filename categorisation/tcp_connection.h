// The framed message transport of the master server: one TCP connection
// that sends one request frame and receives one reply frame. A frame is a
// 12-byte header (payload length, uncompressed length, flags; all
// little-endian), an MD5 digest of the payload unless flag 4 is set, a tail
// (type, version 1, id) when flag 8 is set, and the payload, zlib-compressed
// when flag 2 is set.
//
// A connection belongs to one call on one thread. Besides the time-out of
// each wait, a connection has a total deadline counted from its
// construction (kDeadlineMs): a peer that trickles its reply one byte at a
// time cannot hold the call, and the locks its caller holds, longer than
// that. Failures are exceptions:
// Qub::ExceptionSocket (code 1: no data in time or a malformed or
// mismatching reply; code 2: a reply payload over its bound; otherwise the
// socket error code) and Qub::ExceptionDeCompress (the zlib result code).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "platform/net/winsock.h"

namespace tcp_connection {

namespace MD5 {
// The MD5 message digest (RFC 1321).
class CMD5Checksum {
 public:
  // Digests `length` bytes of `data` into `digest`.
  static void GetMD5(const BYTE* data, size_t length, BYTE digest[16]);
};
}  // namespace MD5

inline constexpr DWORD kFlagProbe = 1;
inline constexpr DWORD kFlagCompressed = 2;
inline constexpr DWORD kFlagNoDigest = 4;
inline constexpr DWORD kFlagTail = 8;

// A received payload may have at most this many bytes as sent.
inline constexpr DWORD kMaxPayload = 100000;
// The largest uncompressed length a compressed reply may state.
inline constexpr DWORD kMaxUncompressed = 4u << 20;

// The total time one connection may take, from its construction through
// its connect, its request and the last byte of its reply: 30 s, three
// per-wait time-outs. When it has passed, the next wait fails as a time-out
// (Qub::ExceptionSocket code 1), and Connect returns false.
inline constexpr DWORD kDeadlineMs = 30000;

namespace testing {
// Replaces kDeadlineMs for connections constructed afterwards (0 restores
// it), so that a test of the deadline need not take 30 s. Thread-safe.
void SetDeadline(DWORD ms);
// Sets the deadline for its scope, then restores kDeadlineMs.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(DWORD ms) { SetDeadline(ms); }
  ~ScopedDeadline() { SetDeadline(0); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
};
}  // namespace testing

// What the reply decoder checks a reply against, and what it leaves of it.
struct FrameState {
  LONG requestType = 0;
  USHORT requestId = 0;
  DWORD replyFlags = 0;
  DWORD uncompressedLength = 0;
  LONG replyType = 0;
  USHORT replyId = 0;
};

// Reads exactly n bytes into the buffer (sized to n) or throws.
using ReadExact = std::function<void(std::vector<BYTE>& buffer, size_t n)>;

// Decodes one reply frame read through `read` into `payload` (decompressed
// when flag 2 is set), with every check of the transport. Throws as above.
void DecodeReply(const ReadExact& read, FrameState& state, std::vector<BYTE>& payload);

// The bytes of one request frame: header, digest unless flag 4, tail with
// flag 8 (the type's low byte, 1, the id), then the payload as given.
std::vector<BYTE> EncodeFrame(const BYTE* payload, size_t length, DWORD uncompressedLength, LONG type,
                              DWORD flags, USHORT id);

class CTcpConnection {
 public:
  // Opens an IPv4 TCP socket for `address` and `port`; throws
  // Qub::ExceptionSocket code 1 when the socket cannot be created.
  CTcpConnection(const SOCKADDR_IN& address, USHORT port);
  ~CTcpConnection();
  CTcpConnection(const CTcpConnection&) = delete;
  CTcpConnection& operator=(const CTcpConnection&) = delete;

  // Connects within 3000 ms; false when refused, failed or not in time.
  bool Connect();
  // Sends one frame; with flag 2 the payload is compressed first.
  void Send(const BYTE* payload, size_t length, LONG type, DWORD flags, USHORT id);
  void SendFrame(const BYTE* payload, size_t length, LONG type, DWORD flags, USHORT id);
  // Receives one reply frame into `payload`.
  void Receive(std::vector<BYTE>& payload);
  void ReceiveExact(std::vector<BYTE>& buffer, size_t n);
  static void VerifyDigest(const BYTE* payload, size_t length, const BYTE digest[16]);
  void Close();

  bool m_connected = false;
  SOCKET m_socket = INVALID_SOCKET;
  WSAEVENT m_connectEvent = WSA_INVALID_EVENT;
  WSAEVENT m_readEvent = WSA_INVALID_EVENT;
  DWORD m_timeout = 10000;
  // When the connection's total deadline passes (set at construction).
  std::chrono::steady_clock::time_point m_deadline;
  SOCKADDR_IN m_server{};
  DWORD m_replyFlags = 0;
  DWORD m_requestFlags = 0;
  DWORD m_uncompressedLength = 0;
  LONG m_replyType = 0;
  LONG m_requestType = 0;
  BYTE m_version = 1;
  USHORT m_replyId = 0;
  USHORT m_requestId = 0;

 private:
  void EnsureReadEvent();
  // The time-out of the next wait: `limit`, cut to what remains of the
  // deadline; 0 once it has passed.
  DWORD WaitTime(DWORD limit) const;
  void SendAll(const std::vector<BYTE>& frame);
};

}  // namespace tcp_connection
