// libFuzzer target: the SID readers on arbitrary input, read both ways: as
// a binary SID (in a buffer of exactly the input's size) and, byte by byte
// widened, as SID text. A SID that is accepted must come back unchanged
// through its text form.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/memory.h"
#include "platform/security/sid.h"

namespace {

// The binary SID of `text` written as text and parsed again must be itself.
void CheckRoundTrip(const std::vector<BYTE>& sid) {
  const std::u16string text = platform::security::FormatSid(const_cast<BYTE*>(sid.data()));
  std::vector<BYTE> again;
  if (text.empty() || !platform::security::ParseSid(text, again) || again != sid) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // SID texts and SIDs are far shorter
  std::vector<BYTE> bytes(data, data + size);
  if (size >= 2 && IsValidSid(bytes.data()) && GetLengthSid(bytes.data()) <= size) {
    CSid sid(static_cast<PSID>(bytes.data()));
    if (!sid.IsValid()) __builtin_trap();
    CheckRoundTrip(sid.Bytes());
  }

  const std::u16string text(data, data + size);
  PSID parsed = nullptr;
  if (ConvertStringSidToSidW(text.c_str(), &parsed)) {
    if (!IsValidSid(parsed)) __builtin_trap();
    const BYTE* b = static_cast<const BYTE*>(parsed);
    CheckRoundTrip(std::vector<BYTE>(b, b + GetLengthSid(parsed)));
    LPWSTR back = nullptr;
    if (!ConvertSidToStringSidW(parsed, &back)) __builtin_trap();
    LocalFree(back);
    LocalFree(parsed);
  }
  return 0;
}
