// libFuzzer target: the SDDL reader on arbitrary text (the input's bytes
// widened one by one). A text that is accepted must give a descriptor that
// the binary reader accepts with the length the conversion reported.
#include <cstdint>
#include <string>

#include "platform/com/memory.h"
#include "platform/security/security_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the texts in use are far shorter
  const std::u16string text(data, data + size);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG length = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, &length)) return 0;
  CSecurityDesc desc;
  if (GetSecurityDescriptorLength(sd) != length || !desc.FromBytes(sd, length)) __builtin_trap();
  LocalFree(sd);
  return 0;
}
