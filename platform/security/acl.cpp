/*
 * Turns binary access control lists into a vector of entries and back, and edits the entries in
 * between. The CDacl and CSacl constructors run IsValidAcl first, because Load then walks the
 * bytes with no bounds checks of its own. Later additions pass through Append, which limits the
 * total size, so GetPACL can write 16-bit lengths without cutting them.
 */
#include "platform/security/acl.h"

#include <cstring>

namespace {

constexpr std::size_t kAclHeader = sizeof(ACL);
// Offset of the SID in an ACE: 4 + 4 = 8 bytes. sizeof(ACCESS_ALLOWED_ACE) would give 12, as
// SidStart already counts the SID's first word.
constexpr std::size_t kAceFixed = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

bool KnownType(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE ||
         type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}

// The group of the canonical order an entry belongs to.
int Rank(const AclEntry& e) {
  // Explicit denied is 0, explicit allowed 1, inherited denied 2 and inherited allowed 3. A
  // mandatory label is not a denied entry, so it ranks like an allowed one.
  const int inherited = (e.flags & INHERITED_ACE) ? 2 : 0;
  return inherited + (e.type == ACCESS_DENIED_ACE_TYPE ? 0 : 1);
}

}  // namespace

bool IsValidAclBytes(const void* acl, std::size_t available) {
  if (acl == nullptr || available < kAclHeader) return false;
  ACL header;
  std::memcpy(&header, acl, sizeof header);
  if (header.AclRevision != ACL_REVISION && header.AclRevision != 4) return false;
  if (header.AclSize < kAclHeader || header.AclSize > available) return false;
  const auto* bytes = static_cast<const BYTE*>(acl);
  std::size_t pos = kAclHeader;
  for (WORD i = 0; i < header.AceCount; ++i) {
    // pos never passes AclSize, since each ACE must fit in what is left, so this unsigned
    // subtraction cannot wrap.
    if (header.AclSize - pos < sizeof(ACE_HEADER)) return false;
    ACE_HEADER ace;
    std::memcpy(&ace, bytes + pos, sizeof ace);
    // Entries are whole 4-byte words, so that the SID of the next one is
    // aligned as well.
    if (!KnownType(ace.AceType) || ace.AceSize < kAceFixed + 8 || ace.AceSize % 4 != 0 ||
        ace.AceSize > header.AclSize - pos) {
      return false;
    }
    const BYTE* sid = bytes + pos + kAceFixed;
    const std::size_t sidRoom = ace.AceSize - kAceFixed;
    // An AceSize of at least 16 leaves 8 bytes here, enough to read the revision and the count.
    // Two sub-authorities need 8 + 4 * 2 = 16 bytes of room, so an AceSize of 24 or more.
    if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES ||
        8u + 4u * sid[1] > sidRoom) {
      return false;
    }
    pos += ace.AceSize;
  }
  return true;
}

BOOL IsValidAcl(PACL acl) {
  if (acl == nullptr) return FALSE;
  ACL header;
  std::memcpy(&header, acl, sizeof header);
  // The list's own AclSize serves as the bound, so the caller must make sure that many bytes can
  // be read.
  return IsValidAclBytes(acl, header.AclSize) ? TRUE : FALSE;
}

void CAcl::SetNull() {
  m_entries.clear();
  m_null = true;
}

void CAcl::SetEmpty() {
  m_entries.clear();
  m_null = false;
}

bool CAcl::GetAclEntry(UINT index, CSid* sid, ACCESS_MASK* mask, BYTE* type, BYTE* flags) const {
  if (index >= m_entries.size()) return false;
  const AclEntry& e = m_entries[index];
  if (sid != nullptr) *sid = e.sid;
  if (mask != nullptr) *mask = e.mask;
  if (type != nullptr) *type = e.type;
  if (flags != nullptr) *flags = e.flags;
  return true;
}

const ACL* CAcl::GetPACL() const {
  if (m_null) return nullptr;
  std::size_t size = kAclHeader;
  for (const AclEntry& e : m_entries) size += kAceFixed + e.sid.GetLength();
  // Two entries with 12-byte SIDs take 8 + 2 * (8 + 12) = 48 bytes; an empty list is the bare
  // 8-byte header.
  m_bytes.assign(size, 0);
  const ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(m_entries.size()), 0};
  std::memcpy(m_bytes.data(), &header, sizeof header);
  std::size_t pos = kAclHeader;
  for (const AclEntry& e : m_entries) {
    const ACE_HEADER ace{e.type, e.flags, static_cast<WORD>(kAceFixed + e.sid.GetLength())};
    std::memcpy(m_bytes.data() + pos, &ace, sizeof ace);
    std::memcpy(m_bytes.data() + pos + sizeof ace, &e.mask, sizeof e.mask);
    std::memcpy(m_bytes.data() + pos + kAceFixed, e.sid.Bytes().data(), e.sid.GetLength());
    pos += ace.AceSize;
  }
  return reinterpret_cast<const ACL*>(m_bytes.data());
}

void CAcl::Load(const ACL& acl) {
  m_entries.clear();
  m_null = false;
  const auto* bytes = reinterpret_cast<const BYTE*>(&acl);
  std::size_t pos = kAclHeader;
  for (WORD i = 0; i < acl.AceCount; ++i) {
    ACE_HEADER ace;
    std::memcpy(&ace, bytes + pos, sizeof ace);
    AclEntry e;
    e.type = ace.AceType;
    e.flags = ace.AceFlags;
    std::memcpy(&e.mask, bytes + pos + sizeof ace, sizeof e.mask);
    e.sid = CSid(const_cast<BYTE*>(bytes + pos + kAceFixed));
    m_entries.push_back(std::move(e));
    pos += ace.AceSize;
  }
}

bool CAcl::Append(BYTE type, const CSid& sid, ACCESS_MASK mask, BYTE flags, bool canonical) {
  if (!sid.IsValid()) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  if ((flags & ~VALID_INHERIT_FLAGS) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // AclSize is 16 bits wide: an ACL that outgrows it could not be written.
  std::size_t size = kAclHeader + kAceFixed + sid.GetLength();
  for (const AclEntry& e : m_entries) size += kAceFixed + e.sid.GetLength();
  if (size > 0xFFFF) {
    SetLastError(ERROR_ALLOCATED_SPACE_EXCEEDED);
    return false;
  }
  // Done only after the checks, so a refused entry leaves a null ACL null.
  if (m_null) m_null = false;
  AclEntry entry{type, flags, mask, sid};
  // Insert after the last entry of the same or an earlier group.
  const int rank = Rank(entry);
  // Scans from the back: with ranks 0, 1, 1, 3 a new entry of rank 0 lands at index 1. A loaded
  // list that is out of order is not sorted; the scan stops at the first entry that does not rank
  // later.
  std::size_t at = m_entries.size();
  while (canonical && at > 0 && Rank(m_entries[at - 1]) > rank) --at;
  m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  return true;
}

CDacl::CDacl(const ACL& acl) {
  if (IsValidAcl(const_cast<ACL*>(&acl))) Load(acl);
}

bool CDacl::AddAllowedAce(const CSid& sid, ACCESS_MASK mask, BYTE flags) {
  return Append(ACCESS_ALLOWED_ACE_TYPE, sid, mask, flags);
}

bool CDacl::AddDeniedAce(const CSid& sid, ACCESS_MASK mask, BYTE flags) {
  return Append(ACCESS_DENIED_ACE_TYPE, sid, mask, flags);
}

// Taking out the last entry leaves an empty DACL, which grants nothing, not a null one. A null
// DACL has no entries, so the result is false and it stays null.
bool CDacl::RemoveAces(const CSid& sid) {
  const std::size_t before = m_entries.size();
  std::erase_if(m_entries, [&](const AclEntry& e) {
    return (e.type == ACCESS_ALLOWED_ACE_TYPE || e.type == ACCESS_DENIED_ACE_TYPE) && e.sid == sid;
  });
  return m_entries.size() != before;
}

CSacl::CSacl(const ACL& acl) {
  if (IsValidAcl(const_cast<ACL*>(&acl))) Load(acl);
}

bool CSacl::AddMandatoryAce(const CSid& label, BYTE flags, ACCESS_MASK policy) {
  return Append(SYSTEM_MANDATORY_LABEL_ACE_TYPE, label, policy, flags);
}

namespace platform::security::internal {
bool AppendAceAsIs(CAcl& acl, BYTE type, const CSid& sid, ACCESS_MASK mask, BYTE flags) {
  return acl.Append(type, sid, mask, flags, false);
}
}  // namespace platform::security::internal
