// Security descriptors (self-relative binary form), ATL's CSecurityDesc,
// the SDDL texts this system uses, SECURITY_ATTRIBUTES and access checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/security/acl.h"
#include "platform/security/sid.h"

using SECURITY_DESCRIPTOR_CONTROL = WORD;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION LABEL_SECURITY_INFORMATION = 0x00000010;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

inline constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// Every descriptor of this layer is self-relative: this header, then the
// parts at their offsets from its start (0 for an absent part).
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
using SECURITY_DESCRIPTOR = SECURITY_DESCRIPTOR_RELATIVE;

// nLength is sizeof(SECURITY_ATTRIBUTES), 24 bytes as on 64-bit Windows.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};

// Replaces the generic bits of *mask by the rights `mapping` gives them.
void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING* mapping);

// Checks a descriptor's structure within `available` bytes.
bool IsValidSecurityDescriptorBytes(const void* sd, std::size_t available);
// The byte length of a valid self-relative descriptor, 0 otherwise. As on
// Windows the buffer's size is not known: `sd` must point at a descriptor
// whose parts lie in readable memory (offsets past 192 KiB are refused).
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);

// SDDL text to a self-relative descriptor freed with LocalFree; *size (may
// be null) gets its length. The text is any of "O:sid", "G:sid",
// "D:flags(ace)...", "S:flags(ace)..." once each. DACL flags P, AI, AR and
// NO_ACCESS_CONTROL (a null DACL); ACE types A and D (DACL) and ML (SACL);
// ACE flags OI CI NP IO ID; rights as hex (0x...) or the codes GA GR GW GX
// RC SD WD WO FA FR FW FX NR NW NX; object GUIDs must be empty; SIDs as
// "S-..." or SDDL abbreviations. FALSE with ERROR_INVALID_SID for a SID that
// does not parse, ERROR_INVALID_PARAMETER for any other malformed text or a
// revision other than SDDL_REVISION_1.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          ULONG* size);

// A security descriptor held by value. Not thread-safe.
class CSecurityDesc {
 public:
  CSecurityDesc() = default;

  // Replaces the content with the descriptor of an SDDL text (see
  // ConvertStringSecurityDescriptorToSecurityDescriptorW). False, content
  // unchanged, for bad text; the last error says why.
  bool FromString(LPCWSTR sddl);
  // Replaces the content with a copy of a binary descriptor. False, content
  // unchanged, when it is not a valid one (ERROR_INVALID_SECURITY_DESCR).
  bool FromDescriptor(PSECURITY_DESCRIPTOR sd);
  bool FromBytes(const void* sd, std::size_t length);

  void SetOwner(const CSid& owner, bool defaulted = false);
  // False when there is no owner.
  bool GetOwner(CSid* owner, bool* defaulted = nullptr) const;
  void SetGroup(const CSid& group, bool defaulted = false);
  bool GetGroup(CSid* group, bool* defaulted = nullptr) const;
  // Sets the DACL (present from now on; a null CDacl is a null DACL).
  void SetDacl(const CDacl& dacl, bool defaulted = false);
  // False when no DACL is present.
  bool GetDacl(CDacl* dacl, bool* present = nullptr, bool* defaulted = nullptr) const;
  void SetSacl(const CSacl& sacl, bool defaulted = false);
  bool GetSacl(CSacl* sacl, bool* present = nullptr, bool* defaulted = nullptr) const;

  SECURITY_DESCRIPTOR_CONTROL GetControl() const;
  // Changes the bits of `bitsOfInterest` to those of `bits`; only the
  // inheritance bits (SE_*_AUTO_INHERIT*, SE_*_PROTECTED) may change. False
  // with ERROR_INVALID_PARAMETER otherwise.
  bool SetControl(SECURITY_DESCRIPTOR_CONTROL bitsOfInterest, SECURITY_DESCRIPTOR_CONTROL bits);

  // The binary self-relative descriptor, valid until this object changes.
  const SECURITY_DESCRIPTOR* GetPSECURITY_DESCRIPTOR() const;
  DWORD GetLength() const;
  std::vector<BYTE> ToBytes() const;

 private:
  std::optional<CSid> m_owner, m_group;
  bool m_daclPresent = false, m_saclPresent = false;
  CDacl m_dacl;
  CSacl m_sacl;
  SECURITY_DESCRIPTOR_CONTROL m_control = 0;  // defaulted and inheritance bits
  mutable std::vector<BYTE> m_bytes;
};

// SECURITY_ATTRIBUTES that own a copy of their descriptor.
class CSecurityAttributes : public SECURITY_ATTRIBUTES {
 public:
  explicit CSecurityAttributes(const CSecurityDesc& sd, bool inheritHandle = false);
  CSecurityAttributes(const CSecurityAttributes&) = delete;
  CSecurityAttributes& operator=(const CSecurityAttributes&) = delete;

 private:
  std::vector<BYTE> m_descriptor;
};

namespace platform::security {

// Whether a caller who is a member of `membership` (its user and groups) is
// granted all of `desired` (generic bits mapped by `mapping`) by `sd`. An
// absent or null DACL grants everything; the owner is always granted
// READ_CONTROL and WRITE_DAC; inherit-only entries are skipped; otherwise
// the entries decide in their order, a denied right that is not yet granted
// refusing the request. The mandatory label is not checked: processes here
// carry no integrity level.
bool CheckAccess(const CSecurityDesc& sd, const std::vector<CSid>& membership, ACCESS_MASK desired,
                 const GENERIC_MAPPING& mapping);

}  // namespace platform::security
