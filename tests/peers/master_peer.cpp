/*
 * Builds protocol frames and plays the server end of a scripted exchange. A frame is three
 * little-endian 32-bit words (payload length, uncompressed length, flags), then a 16-byte MD5
 * digest unless flag 4 is set, a 4-byte tail if flag 8 is set, and the payload. EncodeTestFrame
 * writes this layout and Serve takes it apart, so the two must change together. Serve runs on a
 * worker thread of the TcpServer and stores the request under m_lock before it runs the script, so
 * a test that has seen a reply also finds its request in requests().
 */
#include "tests/peers/master_peer.h"

#include <chrono>
#include <thread>

#include <nettle/md5.h>
#include <zlib.h>

namespace kalvex::test {
namespace {

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> EncodeTestFrame(const FrameShape& shape) {
  std::string body = shape.payload;
  std::uint32_t uncompressed = 0;
  // Compression adds flag 2 by itself: the default flags 12 become 14, which means deflated, no
  // digest, with a tail.
  std::uint32_t flags = shape.flags | (shape.compress ? 2u : 0u);
  if (shape.compress) {
    // compressBound gives the worst case; compress2 then overwrites bound with the real size, to
    // which the buffer is cut.
    uLongf bound = compressBound(static_cast<uLong>(body.size()));
    std::string out(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), 9);
    out.resize(bound);
    uncompressed = static_cast<std::uint32_t>(body.size());
    body = out;
  }
  std::vector<std::uint8_t> frame;
  // An override from 0 up changes only the header word. The bytes sent stay the same, so header
  // and body can be made to disagree.
  Put32(frame, shape.lengthOverride >= 0 ? static_cast<std::uint32_t>(shape.lengthOverride)
                                         : static_cast<std::uint32_t>(body.size()));
  Put32(frame, shape.uncompressedOverride >= 0 ? static_cast<std::uint32_t>(shape.uncompressedOverride) : uncompressed);
  Put32(frame, flags);
  // The digest covers the payload as sent, after compression, and not the header or tail. With
  // flag 4 set, corruptDigest has no effect.
  if (!(flags & 4)) {
    std::uint8_t digest[16];
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, body.size(), reinterpret_cast<const std::uint8_t*>(body.data()));
    md5_digest(&context, 16, digest);
    if (shape.corruptDigest) digest[0] ^= 0xFF;
    frame.insert(frame.end(), digest, digest + 16);
  }
  if (flags & 8) {
    frame.push_back(static_cast<std::uint8_t>(shape.type));
    frame.push_back(static_cast<std::uint8_t>(shape.version));
    frame.push_back(static_cast<std::uint8_t>(shape.id & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(shape.id >> 8));
  }
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

MasterPeer::MasterPeer(std::uint16_t port, Script script)
    : m_script(std::move(script)), m_server(port, [this](int fd, int) { Serve(fd); }) {}

std::vector<MasterRequest> MasterPeer::requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

void MasterPeer::Serve(int fd) {
  MasterRequest request;
  std::uint8_t header[12];
  if (!m_server.ReadExact(fd, header, 12)) return;
  request.raw.assign(header, header + 12);
  std::uint32_t length = Get32(header);
  request.flags = Get32(header + 8);
  if (length > (1u << 20)) return;
  // Flags 12 give 4 extra bytes, flags 8 give 20 and flags 0 give 16.
  size_t extra = ((request.flags & 4) ? 0 : 16) + ((request.flags & 8) ? 4 : 0);
  std::vector<std::uint8_t> rest(extra + length);
  if (!rest.empty() && !m_server.ReadExact(fd, rest.data(), rest.size())) return;
  request.raw.insert(request.raw.end(), rest.begin(), rest.end());
  if (request.flags & 8) {
    const std::uint8_t* tail = rest.data() + ((request.flags & 4) ? 0 : 16);
    request.type = tail[0];
    request.id = tail[2] | (tail[3] << 8);
  }
  // The payload is kept as received, so it is still deflated when flag 2 is set.
  request.payload.assign(reinterpret_cast<const char*>(rest.data() + extra), length);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.push_back(request);
  }
  // The script runs without m_lock held, so it may call requests() itself.
  MasterAction action = m_script(request);
  if (action.silent) {
    m_server.WaitForClose(fd);
    return;
  }
  if (action.trickleMs > 0) {
    // Until the reply is out, the client gives up or the server stops.
    for (size_t i = 0; i < action.reply.size() && !m_server.stopping(); ++i) {
      if (!TcpServer::WriteAll(fd, action.reply.data() + i, 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(action.trickleMs));
    }
  } else {
    TcpServer::WriteAll(fd, action.reply.data(), action.reply.size());
  }
  if (!action.hangUp) m_server.WaitForClose(fd);
}

}  // namespace kalvex::test
