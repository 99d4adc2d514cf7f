// Access control lists in their binary form (ACL header, then ACEs that
// each end in a SID) and ATL's CDacl and CSacl over them.
#pragma once

#include <vector>

#include "platform/base/winerror.h"
#include "platform/security/sid.h"

using ACCESS_MASK = DWORD;

// Access rights.
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

// Policy bits of a mandatory-label ACE.
inline constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
inline constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
inline constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

// ACE types.
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;

// ACE flags.
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;

inline constexpr BYTE ACL_REVISION = 2;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;  // bytes, header and every ACE
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;  // bytes, header, mask and SID
};

// The layout of all three ACE types: header, mask, then the SID from SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using SYSTEM_MANDATORY_LABEL_ACE = ACCESS_ALLOWED_ACE;

// Checks an ACL's structure within `available` bytes: revision, sizes,
// known ACE types, valid SIDs that fit their ACEs.
bool IsValidAclBytes(const void* acl, std::size_t available);
BOOL IsValidAcl(PACL acl);

// One entry of an ACL.
struct AclEntry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  CSid sid;
};

class CAcl;
namespace platform::security::internal {
// Appends an entry at the end, whatever its kind: descriptors read from
// text keep the order the text gives.
bool AppendAceAsIs(CAcl& acl, BYTE type, const CSid& sid, ACCESS_MASK mask, BYTE flags);
}  // namespace platform::security::internal

// An ACL held by value. A CAcl is empty (no entries) or null (no ACL at
// all, which in a DACL grants everyone everything). Not thread-safe.
class CAcl {
 public:
  UINT GetAceCount() const { return static_cast<UINT>(m_entries.size()); }
  bool IsNull() const { return m_null; }
  bool IsEmpty() const { return !m_null && m_entries.empty(); }
  void SetNull();
  void SetEmpty();
  void RemoveAllAces() { SetEmpty(); }
  // Entry `index` (0-based, in the ACL's order). Any out pointer may be null.
  // False for an index past the end.
  bool GetAclEntry(UINT index, CSid* sid, ACCESS_MASK* mask = nullptr, BYTE* type = nullptr,
                   BYTE* flags = nullptr) const;
  const std::vector<AclEntry>& Entries() const { return m_entries; }
  // The binary ACL, valid until this object changes; null for a null ACL.
  const ACL* GetPACL() const;
  operator const ACL*() const { return GetPACL(); }  // NOLINT: implicit as in ATL

 protected:
  CAcl() = default;
  // Takes the entries of a binary ACL, which must be valid.
  void Load(const ACL& acl);
  bool Append(BYTE type, const CSid& sid, ACCESS_MASK mask, BYTE flags, bool canonical = true);
  friend bool platform::security::internal::AppendAceAsIs(CAcl&, BYTE, const CSid&, ACCESS_MASK, BYTE);

  std::vector<AclEntry> m_entries;
  bool m_null = false;

 private:
  mutable std::vector<BYTE> m_bytes;
};

// A discretionary ACL. Entries are kept in the canonical order: explicit
// before inherited (INHERITED_ACE), and within each denied before allowed;
// a new entry goes to the end of its group. An ACL loaded from outside keeps
// its own order, as does one read from SDDL text.
class CDacl : public CAcl {
 public:
  CDacl() = default;
  // Copies the entries of a valid binary ACL; an invalid one gives an empty
  // CDacl.
  explicit CDacl(const ACL& acl);

  // Add an entry; false for an invalid SID, flags outside
  // VALID_INHERIT_FLAGS or an ACL that would grow past 65535 bytes
  // (ERROR_INVALID_SID / ERROR_INVALID_PARAMETER /
  // ERROR_ALLOCATED_SPACE_EXCEEDED as the last error; the ACL is unchanged).
  // Adding to a null DACL makes it an ACL with that one entry.
  bool AddAllowedAce(const CSid& sid, ACCESS_MASK mask, BYTE flags = 0);
  bool AddDeniedAce(const CSid& sid, ACCESS_MASK mask, BYTE flags = 0);
  // Removes every entry, allowed or denied, explicit or inherited, whose SID
  // equals `sid`. True when at least one was removed.
  bool RemoveAces(const CSid& sid);
};

// A system ACL; this system puts only mandatory labels in it.
class CSacl : public CAcl {
 public:
  CSacl() = default;
  explicit CSacl(const ACL& acl);
  // Adds a mandatory label: `label` is an integrity SID (S-1-16-x),
  // `policy` the SYSTEM_MANDATORY_LABEL_* bits. False for an invalid SID.
  bool AddMandatoryAce(const CSid& label, BYTE flags, ACCESS_MASK policy);
};
