// Security identifiers in their binary and text ("S-1-5-32-544") forms, and
// ATL's CSid over them.
#pragma once

#include <string>
#include <vector>

#include "platform/base/winerror.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

// The binary SID: revision 1, up to 15 sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);  // 0 for an invalid SID
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// Text to SID; the result is freed with LocalFree. FALSE with
// ERROR_INVALID_SID for text that is not a SID string. The well-known
// abbreviations of SDDL ("SY", "BA", "AU", "WD", ...) are accepted too.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
// SID to "S-R-A-S1-S2..."; the result is freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);

namespace platform::security {
// Parses a SID text into its binary form; false when it is not one.
bool ParseSid(const std::u16string& text, std::vector<BYTE>& sid);
// The text form of a valid binary SID; empty when it is not valid.
std::u16string FormatSid(PSID sid);
}  // namespace platform::security

// A SID held by value, as ATL's CSid. An empty CSid holds no SID and is
// not valid.
class CSid {
 public:
  CSid() = default;
  explicit CSid(const SID& sid);
  explicit CSid(PSID sid);
  // "S-..." text; an empty CSid when the text is not a SID.
  static CSid FromString(const std::u16string& text);

  bool IsValid() const;
  // The binary SID, or null when empty.
  const SID* GetPSID() const;
  // The text form, "S-1-5-18"; empty when not valid.
  std::u16string Sid() const;
  DWORD GetLength() const { return static_cast<DWORD>(m_bytes.size()); }
  const std::vector<BYTE>& Bytes() const { return m_bytes; }

  // Makes this the SID of the account `name` on the local system
  // (LookupAccountNameW). False, leaving the SID unchanged, for an unknown
  // account; the last error says why.
  bool LoadAccount(LPCWSTR name, LPCWSTR systemName = nullptr);
  // The account name of this SID (LookupAccountSidW); empty when it maps to
  // no account here.
  std::u16string AccountName() const;

  operator const SID*() const { return GetPSID(); }  // NOLINT: implicit as in ATL
  friend bool operator==(const CSid& a, const CSid& b) { return a.m_bytes == b.m_bytes; }
  friend bool operator!=(const CSid& a, const CSid& b) { return !(a == b); }

 private:
  std::vector<BYTE> m_bytes;
};

namespace Sids {
// The well-known SIDs that the server names.
CSid Self();                 // S-1-5-10
CSid AuthenticatedUsers();   // S-1-5-11
CSid System();               // S-1-5-18
CSid Interactive();          // S-1-5-4
CSid NetworkService();       // S-1-5-20
CSid Network();              // S-1-5-2
CSid Admins();               // S-1-5-32-544
CSid World();                // S-1-1-0
CSid LowIntegrity();         // S-1-16-4096
}  // namespace Sids
