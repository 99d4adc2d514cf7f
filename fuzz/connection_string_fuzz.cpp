// libFuzzer target: the connection-string reader on arbitrary text, read
// both as UTF-16 (pairs of bytes) and with each byte widened. It must give
// options or nothing; anything that escapes it, or a read past the text, is
// a fault.
#include <cstdint>
#include <string>

#include "platform/oledb/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (16u << 10)) return 0;  // connection strings are short
  const std::u16string widened(data, data + size);
  platform::oledb::ParseConnectionString(widened);
  std::u16string pairs(size / 2, u'\0');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  platform::oledb::ParseConnectionString(pairs);
  return 0;
}
