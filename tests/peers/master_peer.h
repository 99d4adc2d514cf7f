// A master server of the framed TCP protocol on loopback for tests: it
// reads one request frame per connection, keeps its raw bytes, and sends
// back what the test's script returns (raw bytes, so that malformed replies
// can be scripted), or nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/tcp_server.h"

namespace kalvex::test {

struct MasterRequest {
  std::vector<std::uint8_t> raw;  // the whole frame as received
  std::uint32_t flags = 0;
  int type = -1;  // from the tail, -1 without one
  int id = -1;
  std::string payload;
};

// One reply frame. `compress` deflates the payload (flag 2); the digest is
// computed unless flag 4 is set, then `corruptDigest` damages it; the tail
// follows flag 8.
struct FrameShape {
  // Every field in order, each with its default, so that a case table can
  // give a prefix of them. (A constructor rather than an aggregate: GCC 12
  // warns of uninitialised strings in tables of aggregates holding one.)
  FrameShape(std::string payload = {}, std::uint32_t flags = 12, int type = 2, int version = 1, int id = 0,
             bool compress = false, bool corruptDigest = false, long long uncompressedOverride = -1,
             long long lengthOverride = -1)
      : payload(std::move(payload)),
        flags(flags),
        type(type),
        version(version),
        id(id),
        compress(compress),
        corruptDigest(corruptDigest),
        uncompressedOverride(uncompressedOverride),
        lengthOverride(lengthOverride) {}

  std::string payload;
  std::uint32_t flags;
  int type;
  int version;
  int id;
  bool compress;
  bool corruptDigest;
  long long uncompressedOverride;  // replaces the uncompressed length field
  long long lengthOverride;        // replaces the payload length field
};
std::vector<std::uint8_t> EncodeTestFrame(const FrameShape& shape);

struct MasterAction {
  std::vector<std::uint8_t> reply;
  bool silent = false;  // send nothing and keep the connection open
  bool hangUp = false;  // after the reply (if any), close the connection at once
  int trickleMs = 0;    // > 0: send the reply one byte at a time, this far apart
};

class MasterPeer {
 public:
  using Script = std::function<MasterAction(const MasterRequest&)>;
  MasterPeer(std::uint16_t port, Script script);

  std::uint16_t port() const { return m_server.port(); }
  std::vector<MasterRequest> requests() const;

 private:
  void Serve(int fd);

  Script m_script;
  mutable std::mutex m_lock;
  std::vector<MasterRequest> m_requests;
  TcpServer m_server;
};

}  // namespace kalvex::test
