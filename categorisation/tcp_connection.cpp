/*
 * Carries one request and its reply over a non-blocking socket, using event objects to wait. Send
 * compresses if asked, SendFrame records what the reply must match, EncodeFrame builds the bytes
 * and SendAll writes them. Receive passes ReceiveExact to DecodeReply as its reader, which keeps
 * the decoding rules free of sockets. Connect must succeed before Send, and Receive checks against
 * the type and id of the last frame sent. Every wait takes its length from WaitTime, so all of
 * them draw on one deadline.
 */
#include "categorisation/tcp_connection.h"

#include <nettle/md5.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

#include "support/exceptions.h"

namespace net = platform::net;

namespace tcp_connection {
namespace {

constexpr DWORD kConnectTimeoutMs = 3000;

// Read once by each CTcpConnection constructor, so a change does not move the deadline of a
// connection that already exists.
std::atomic<DWORD> g_deadlineMs{kDeadlineMs};

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters: 10 27
// 00 00 (hex) gives 0x2710, which is 10000. The casts come before the shifts because a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
DWORD ReadU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

void AppendU32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Refers to the owner's variable instead of copying the handle. Resetting that variable keeps
// CTcpConnection::Close from closing m_connectEvent a second time.
struct EventCloser {
  WSAEVENT& e;
  ~EventCloser() {
    if (e != WSA_INVALID_EVENT) net::WSACloseEvent(e);
    e = WSA_INVALID_EVENT;
  }
};

}  // namespace

void testing::SetDeadline(DWORD ms) { g_deadlineMs = ms == 0 ? kDeadlineMs : ms; }

void MD5::CMD5Checksum::GetMD5(const BYTE* data, size_t length, BYTE digest[16]) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, length, data);
  md5_digest(&context, MD5_DIGEST_SIZE, digest);
}

// The digest covers the payload as it is sent, so for a compressed frame it covers the compressed
// bytes. A 5-byte payload with flag 8 alone gives 12 + 16 + 4 + 5 = 37 bytes; with flags 4 and 8
// it gives 21.
std::vector<BYTE> EncodeFrame(const BYTE* payload, size_t length, DWORD uncompressedLength, LONG type,
                              DWORD flags, USHORT id) {
  std::vector<BYTE> frame;
  frame.reserve(32 + length);
  AppendU32(frame, static_cast<DWORD>(length));
  // The caller's length may be left over from an earlier frame, so it is written only for a
  // compressed one. DecodeReply demands the same of replies.
  AppendU32(frame, (flags & kFlagCompressed) ? uncompressedLength : 0);
  AppendU32(frame, flags);
  if (!(flags & kFlagNoDigest)) {
    BYTE digest[16];
    MD5::CMD5Checksum::GetMD5(payload, length, digest);
    frame.insert(frame.end(), digest, digest + 16);
  }
  if (flags & kFlagTail) {
    frame.push_back(static_cast<BYTE>(type & 0xFF));
    frame.push_back(1);
    frame.push_back(static_cast<BYTE>(id & 0xFF));
    frame.push_back(static_cast<BYTE>(id >> 8));
  }
  if (length > 0) frame.insert(frame.end(), payload, payload + length);
  return frame;
}

void DecodeReply(const ReadExact& read, FrameState& state, std::vector<BYTE>& payload) {
  std::vector<BYTE> header;
  read(header, 12);
  const DWORD payloadLength = ReadU32(header.data());
  // Checked before any payload buffer is sized, because the length comes from the peer. Exactly
  // kMaxPayload bytes are still accepted.
  if (payloadLength > kMaxPayload) throw Qub::ExceptionSocket(2);
  state.uncompressedLength = ReadU32(header.data() + 4);
  state.replyFlags = ReadU32(header.data() + 8);
  const bool compressed = (state.replyFlags & kFlagCompressed) != 0;
  const bool digest = (state.replyFlags & kFlagNoDigest) == 0;
  const bool tail = (state.replyFlags & kFlagTail) != 0;
  // The flag and the length must agree: a compressed reply stating 0 is rejected, and so is a
  // plain reply stating any other length.
  if (compressed != (state.uncompressedLength != 0)) throw Qub::ExceptionSocket(1);
  // The decompressed size is bounded as well, so that a small reply cannot
  // make the client allocate without limit.
  if (state.uncompressedLength > kMaxUncompressed) throw Qub::ExceptionSocket(2);

  std::vector<BYTE> extra;
  // Digest and tail are read together, digest first. The tail therefore starts at offset 16 of
  // extra, or at 0 when there is no digest.
  const size_t extraLength = (digest ? 16 : 0) + (tail ? 4 : 0);
  if (extraLength > 0) read(extra, extraLength);
  if (tail) {
    const BYTE* t = extra.data() + (digest ? 16 : 0);
    state.replyType = t[0];
    state.replyId = static_cast<USHORT>(t[2] | (t[3] << 8));
    // Only the low byte of the type travels in a frame, so a request type of 0x105 is matched by a
    // reply type of 5.
    if (state.replyType != (state.requestType & 0xFF) || t[1] != 1 || state.replyId != state.requestId) {
      throw Qub::ExceptionSocket(1);
    }
  }
  if (!compressed) {
    read(payload, payloadLength);
    if (digest && payloadLength > 0) CTcpConnection::VerifyDigest(payload.data(), payload.size(), extra.data());
    return;
  }
  std::vector<BYTE> work;
  read(work, payloadLength);
  payload.clear();
  if (work.empty()) return;
  // Must come before decompression, since the digest was made over the compressed bytes.
  if (digest) CTcpConnection::VerifyDigest(work.data(), work.size(), extra.data());
  // The stated length is the room zlib gets, so data that expands further fails instead of
  // overrunning the buffer. Data that expands to less is accepted and trimmed below: 1000 stated
  // and 900 produced leaves 900 bytes.
  payload.resize(state.uncompressedLength);
  uLongf produced = static_cast<uLongf>(payload.size());
  int rc = ::uncompress(payload.data(), &produced, work.data(), static_cast<uLong>(work.size()));
  if (rc != Z_OK) {
    payload.clear();
    throw Qub::ExceptionDeCompress(rc);
  }
  payload.resize(produced);
}

// The deadline starts before the socket is opened. The port inside address is ignored in favour of
// the port argument, which is in host byte order.
CTcpConnection::CTcpConnection(const SOCKADDR_IN& address, USHORT port)
    : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(g_deadlineMs.load())) {
  m_server.sin_family = AF_INET;
  m_server.sin_addr = address.sin_addr;
  m_server.sin_port = htons(port);
  m_socket = net::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (m_socket == INVALID_SOCKET) throw Qub::ExceptionSocket(1);
}

CTcpConnection::~CTcpConnection() { Close(); }

// With a limit of 10000 ms, 25000 ms left gives 10000 and 4200 ms left gives 4200. Less than one
// whole millisecond left counts as passed.
DWORD CTcpConnection::WaitTime(DWORD limit) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() < limit ? static_cast<DWORD>(left.count()) : limit;
}

bool CTcpConnection::Connect() {
  m_connectEvent = net::WSACreateEvent();
  EventCloser closer{m_connectEvent};
  if (m_connectEvent == WSA_INVALID_EVENT) return false;
  // Selecting events also makes the socket non-blocking, which is why connect normally reports
  // WSAEWOULDBLOCK and the result is awaited through the event.
  if (net::WSAEventSelect(m_socket, m_connectEvent, FD_CONNECT) != 0) return false;
  if (net::connect(m_socket, reinterpret_cast<const SOCKADDR*>(&m_server), sizeof m_server) == 0) return true;
  if (net::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  const DWORD wait = WaitTime(kConnectTimeoutMs);
  if (wait == 0 || net::WSAWaitForMultipleEvents(1, &m_connectEvent, FALSE, wait, FALSE) != WSA_WAIT_EVENT_0) {
    return false;
  }
  // The event also fires for a connect that failed (refused, unreachable):
  // only one without a pending error is connected.
  int error = net::GetPendingSocketError(m_socket);
  if (error != 0) {
    net::WSASetLastError(error);
    return false;
  }
  return true;
}

void CTcpConnection::Send(const BYTE* payload, size_t length, LONG type, DWORD flags, USHORT id) {
  if (!(flags & kFlagCompressed)) {
    SendFrame(payload, length, type, flags, id);
    return;
  }
  uLongf bound = ::compressBound(static_cast<uLong>(length));
  std::vector<BYTE> compressed(bound);
  int rc = ::compress2(compressed.data(), &bound, payload, static_cast<uLong>(length), 9);
  if (rc != Z_OK) throw Qub::ExceptionDeCompress(rc);
  compressed.resize(bound);
  // SendFrame takes the uncompressed length from this member, so it must be set first. A direct
  // SendFrame call with flag 2 needs an already compressed payload and this member set by the
  // caller.
  m_uncompressedLength = static_cast<DWORD>(length);
  SendFrame(compressed.data(), compressed.size(), type, flags, id);
}

void CTcpConnection::SendFrame(const BYTE* payload, size_t length, LONG type, DWORD flags, USHORT id) {
  m_requestFlags = flags;
  m_requestType = type;
  m_requestId = id;
  m_version = 1;
  std::vector<BYTE> frame = EncodeFrame(payload, length, m_uncompressedLength, type, flags, id);
  // The read event must exist before SendAll, which selects it again after waiting for buffer
  // space.
  EnsureReadEvent();
  SendAll(frame);
}

void CTcpConnection::EnsureReadEvent() {
  if (m_readEvent != WSA_INVALID_EVENT) return;
  m_readEvent = net::WSACreateEvent();
  if (m_readEvent == WSA_INVALID_EVENT || net::WSAEventSelect(m_socket, m_readEvent, FD_READ) != 0) {
    // The error is fetched before Close, whose own socket calls could replace it.
    int error = net::WSAGetLastError();
    Close();
    throw Qub::ExceptionSocket(error);
  }
}

// A send that takes only part of the frame is continued with the rest, so
// that a frame never goes out cut short; a full send buffer is waited for
// within the connection's time-out.
void CTcpConnection::SendAll(const std::vector<BYTE>& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    int n = net::send(m_socket, reinterpret_cast<const char*>(frame.data() + sent),
                      static_cast<int>(frame.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int error = net::WSAGetLastError();
    if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
      // A socket has one event selection at a time, so waiting for FD_WRITE displaces the FD_READ
      // selection.
      WSAEVENT writable = net::WSACreateEvent();
      EventCloser closer{writable};
      const DWORD wait = WaitTime(m_timeout);
      if (wait == 0 || writable == WSA_INVALID_EVENT || net::WSAEventSelect(m_socket, writable, FD_WRITE) != 0 ||
          net::WSAWaitForMultipleEvents(1, &writable, FALSE, wait, FALSE) != WSA_WAIT_EVENT_0) {
        Close();
        throw Qub::ExceptionSocket(1);
      }
      // Restores the read selection; without it ReceiveExact would wait on an event that is no
      // longer tied to the socket.
      net::WSAEventSelect(m_socket, m_readEvent, FD_READ);
      continue;
    }
    Close();
    throw Qub::ExceptionSocket(error);
  }
}

void CTcpConnection::Receive(std::vector<BYTE>& payload) {
  FrameState state;
  state.requestType = m_requestType;
  state.requestId = m_requestId;
  auto read = [this](std::vector<BYTE>& buffer, size_t n) { ReceiveExact(buffer, n); };
  try {
    DecodeReply(read, state, payload);
  } catch (...) {
    // The flags and uncompressed length are kept even when decoding fails, and are 0 if the header
    // never arrived. The reply type and id are stored only on success.
    m_replyFlags = state.replyFlags;
    m_uncompressedLength = state.uncompressedLength;
    throw;
  }
  m_replyFlags = state.replyFlags;
  m_uncompressedLength = state.uncompressedLength;
  m_replyType = state.replyType;
  m_replyId = state.replyId;
}

void CTcpConnection::ReceiveExact(std::vector<BYTE>& buffer, size_t n) {
  buffer.resize(n);
  if (m_socket == INVALID_SOCKET) throw Qub::ExceptionSocket(WSAENOTSOCK);
  EnsureReadEvent();
  size_t got = 0;
  while (got < n) {
    // Each wait is bounded by the time-out, and all of them together by the
    // connection's deadline.
    const DWORD wait = WaitTime(m_timeout);
    if (wait == 0 || net::WSAWaitForMultipleEvents(1, &m_readEvent, FALSE, wait, FALSE) != WSA_WAIT_EVENT_0) {
      // A time-out drops the event but leaves the socket open; EnsureReadEvent makes a new event
      // on the next call.
      net::WSACloseEvent(m_readEvent);
      m_readEvent = WSA_INVALID_EVENT;
      throw Qub::ExceptionSocket(1);
    }
    // recv takes its length as an int, so a larger request is read in pieces.
    size_t want = n - got;
    int r = net::recv(m_socket, reinterpret_cast<char*>(buffer.data() + got),
                      static_cast<int>(want > 0x7FFFFFFF ? 0x7FFFFFFF : want), 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int error = net::WSAGetLastError();
    if (r == SOCKET_ERROR && error == WSAEWOULDBLOCK) continue;
    // The server closed the connection (0) or the receive failed.
    Close();
    // An orderly close by the peer sets no error code, so WSAECONNRESET stands in for it.
    throw Qub::ExceptionSocket(r == 0 ? WSAECONNRESET : error);
  }
}

void CTcpConnection::VerifyDigest(const BYTE* payload, size_t length, const BYTE digest[16]) {
  BYTE actual[16];
  MD5::CMD5Checksum::GetMD5(payload, length, actual);
  if (std::memcmp(actual, digest, 16) != 0) throw Qub::ExceptionSocket(1);
}

// Each handle is tested and then reset, so the destructor can run after a failure has already
// closed the connection.
void CTcpConnection::Close() {
  m_connected = false;
  if (m_connectEvent != WSA_INVALID_EVENT) {
    net::WSACloseEvent(m_connectEvent);
    m_connectEvent = WSA_INVALID_EVENT;
  }
  if (m_readEvent != WSA_INVALID_EVENT) {
    net::WSACloseEvent(m_readEvent);
    m_readEvent = WSA_INVALID_EVENT;
  }
  if (m_socket != INVALID_SOCKET) {
    net::shutdown(m_socket, SD_BOTH);
    net::closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
}

}  // namespace tcp_connection
