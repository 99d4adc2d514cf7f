// libFuzzer target: the reply decoder of the framed TCP transport on an
// arbitrary byte stream. The first byte picks the request the reply must
// match (the lookup or the probe); the rest is what the server sent. Every
// outcome but a decoded payload or one of the transport's exceptions is a
// fault.
#include <cstdint>
#include <vector>

#include "categorisation/tcp_connection.h"
#include "support/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tcp_connection::FrameState state;
  bool probe = (data[0] & 1) != 0;
  state.requestType = probe ? 8 : 2;
  state.requestId = probe ? 174 : 0;
  std::size_t offset = 1;
  auto read = [&](std::vector<BYTE>& buffer, std::size_t n) {
    if (size - offset < n) throw Qub::ExceptionSocket(1);  // the stream ended: as a closed connection
    buffer.assign(data + offset, data + offset + n);
    offset += n;
  };
  std::vector<BYTE> payload;
  try {
    tcp_connection::DecodeReply(read, state, payload);
    if (payload.size() > tcp_connection::kMaxUncompressed) __builtin_trap();
  } catch (const Qub::ExceptionSocket&) {
  } catch (const Qub::ExceptionDeCompress&) {
  }
  return 0;
}
