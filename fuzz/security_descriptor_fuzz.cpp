// libFuzzer target: the reader of binary self-relative security descriptors
// on arbitrary bytes. The input is copied into a buffer of exactly its size
// (aligned, as the descriptors stored in files are read), so that a read
// past it is caught by the address sanitizer. A descriptor that is accepted
// must give the same reading when written out and read again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/security/security_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;  // more than any stored descriptor
  std::vector<BYTE> bytes(data, data + size);
  const bool valid = IsValidSecurityDescriptorBytes(bytes.data(), bytes.size());
  CSecurityDesc sd;
  if (sd.FromBytes(bytes.data(), bytes.size()) != valid) __builtin_trap();
  if (!valid) return 0;

  const std::vector<BYTE> written = sd.ToBytes();
  CSecurityDesc again;
  if (!again.FromBytes(written.data(), written.size()) || again.ToBytes() != written) __builtin_trap();
  if (GetSecurityDescriptorLength(const_cast<BYTE*>(written.data())) != written.size()) __builtin_trap();

  CSid owner;
  CDacl dacl;
  sd.GetOwner(&owner);
  sd.GetDacl(&dacl);
  const GENERIC_MAPPING mapping = {0x1, 0x2, 0x4, 0x7};
  platform::security::CheckAccess(sd, {Sids::World(), Sids::System()}, 0x3, mapping);
  return 0;
}
