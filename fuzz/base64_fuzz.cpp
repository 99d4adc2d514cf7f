// libFuzzer target: the Base64 decoder of the column cipher on arbitrary
// text. The first byte sets the output capacity; the decoder writes into a
// buffer of exactly that size, so that a write past it is caught by the
// address sanitizer. What it decodes must come back unchanged through the
// encoder.
#include <cstdint>
#include <vector>

#include "support/column_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (64u << 10)) return 0;
  const std::size_t capacity = data[0] == 0xFF ? size : data[0];  // 0xFF: room for any text
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  std::vector<BYTE> out(capacity);
  const int decoded = Qub::internal::Base64Decode(text, length, out.data(), out.size());
  if (decoded < -1 || decoded > static_cast<int>(capacity)) __builtin_trap();
  if (decoded <= 0) return 0;

  out.resize(static_cast<std::size_t>(decoded));
  std::vector<char> encoded(Qub::internal::Base64Length(out.size()));
  Qub::internal::Base64Encode(out.data(), out.size(), encoded.data());
  std::vector<BYTE> again(out.size());
  if (Qub::internal::Base64Decode(encoded.data(), encoded.size(), again.data(), again.size()) != decoded ||
      again != out) {
    __builtin_trap();
  }
  return 0;
}
