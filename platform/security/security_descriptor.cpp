/*
 * Converts security descriptors between SDDL text, the self-relative binary form and
 * CSecurityDesc, and decides access against them. Text goes through ParseSddl and ParseAcl into a
 * Parsed, which CSecurityDesc::FromString then takes over; binary input goes through
 * IsValidSecurityDescriptorBytes before FromBytes reads its parts. ToBytes is the way back to
 * binary, and the exported conversion function, the cached pointer, the length and
 * CSecurityAttributes all build on it. CSecurityDesc keeps ACL presence in two flags apart from
 * its control bits, and GetControl joins them again. CheckAccess works on the object form only.
 */
#include "platform/security/security_descriptor.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/base/memory.h"

namespace {

// The header is 20 bytes (1 + 1 + 2 + 4 * 4), which is also the lowest offset a part may have: a
// smaller non-zero one would point into the header itself.
constexpr std::size_t kHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
// The only bits SetControl lets a caller change. Presence and defaulted bits change through the
// setters of the parts, so that they cannot disagree with the content.
constexpr SECURITY_DESCRIPTOR_CONTROL kInheritanceBits = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                                                         SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED |
                                                         SE_DACL_PROTECTED | SE_SACL_PROTECTED;

// A part is read in place from an aligned copy of the descriptor, so it must
// start on a 4-byte boundary (as every writer puts it): one that does not is
// damage, and reading a SID or an ACL there would be a misaligned access.
bool Aligned(DWORD offset) { return offset % 4 == 0; }

// Offset 0 means an absent part and is valid. The bounds test comes before the subtraction, which
// would wrap for an offset past the end, and the 8 fixed bytes must fit before the sub-authority
// count in sid[1] is read. A SID with 2 sub-authorities needs 8 + 4 * 2 = 16 bytes.
bool SidAt(const BYTE* base, std::size_t available, DWORD offset) {
  if (offset == 0) return true;
  if (!Aligned(offset) || offset < kHeader || offset > available || available - offset < 8) return false;
  const BYTE* sid = base + offset;
  return sid[0] == SID_REVISION && sid[1] <= SID_MAX_SUB_AUTHORITIES && 8u + 4u * sid[1] <= available - offset;
}

// Same offset rules as SidAt; the ACL may use what is left of the buffer after its offset, and
// IsValidAclBytes judges the content within that limit.
bool AclAt(const BYTE* base, std::size_t available, DWORD offset) {
  if (offset == 0) return true;
  if (!Aligned(offset) || offset < kHeader || offset > available) return false;
  return IsValidAclBytes(base + offset, available - offset);
}

// Offset just past a SID: one at 20 with 2 sub-authorities ends at 20 + 8 + 8 = 36. An absent part
// gives 0, which never wins the maximum in GetSecurityDescriptorLength. Reads the count unchecked,
// since the length is not known yet.
std::size_t SidEnd(const BYTE* base, DWORD offset) { return offset == 0 ? 0 : offset + 8u + 4u * base[offset + 1]; }

std::size_t AclEnd(const BYTE* base, DWORD offset) {
  if (offset == 0) return 0;
  ACL header;
  // Copied out rather than read in place, because the offset has not been checked for alignment
  // when GetSecurityDescriptorLength calls this.
  std::memcpy(&header, base + offset, sizeof header);
  return offset + header.AclSize;
}

// ----- SDDL -----

struct Code {
  std::u16string_view text;
  DWORD value;
};

// One table serves every ACE type, so the label codes NR, NW and NX also parse in a DACL entry and
// the others in a label entry. Each code must have two letters, as ParseCodes cuts the text in
// pairs.
constexpr Code kRights[] = {
    {u"GA", GENERIC_ALL},  {u"GR", GENERIC_READ},   {u"GW", GENERIC_WRITE},  {u"GX", GENERIC_EXECUTE},
    {u"RC", READ_CONTROL}, {u"SD", DELETE},         {u"WD", WRITE_DAC},      {u"WO", WRITE_OWNER},
    {u"FA", 0x001F01FF},   {u"FR", 0x00120089},     {u"FW", 0x00120116},     {u"FX", 0x001200A0},
    {u"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},     {u"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {u"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};

constexpr Code kAceFlags[] = {
    {u"OI", OBJECT_INHERIT_ACE}, {u"CI", CONTAINER_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},   {u"ID", INHERITED_ACE},
};

// Reads a run of two-letter codes; false for anything else.
bool ParseCodes(std::u16string_view text, const Code* codes, std::size_t count, DWORD& out) {
  // Empty text is valid and gives 0, which is how an ACE without flags parses. A repeated code
  // changes nothing, as the values are ORed.
  out = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::u16string_view part = text.substr(i, 2);
    const Code* found = std::find_if(codes, codes + count, [&](const Code& c) { return c.text == part; });
    if (found == codes + count) return false;
    out |= found->value;
  }
  return true;
}

bool ParseRights(std::u16string_view text, DWORD& out) {
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    // "0x" and at most eight digits: a ninth would shift the top bits out of the 32-bit value. A
    // bare "0x" does not get here and fails as an unknown code.
    if (text.size() > 10) return false;
    DWORD value = 0;
    for (char16_t c : text.substr(2)) {
      int d;
      if (c >= u'0' && c <= u'9') {
        d = c - u'0';
      } else if (c >= u'a' && c <= u'f') {
        d = c - u'a' + 10;
      } else if (c >= u'A' && c <= u'F') {
        d = c - u'A' + 10;
      } else {
        return false;
      }
      // Each digit moves the earlier ones up by four bits: "0x1F" goes 0, 1, 0x1F.
      value = value << 4 | static_cast<DWORD>(d);
    }
    out = value;
    return true;
  }
  return ParseCodes(text, kRights, std::size(kRights), out);
}

// Result of a parse, kept apart from the CSecurityDesc so that text failing halfway leaves the
// object as it was. Its control holds inheritance bits only; presence is in the two flags.
struct Parsed {
  std::optional<CSid> owner, group;
  bool daclPresent = false, saclPresent = false;
  CDacl dacl;
  CSacl sacl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};

// Parses one ACL component (after "D:" or "S:"); the error to report on
// failure goes to `error`.
bool ParseAcl(std::u16string_view text, bool isDacl, Parsed& out, DWORD& error) {
  error = ERROR_INVALID_PARAMETER;
  // Without any "(" the whole text is flags and the entry loop does not run. "D:" thus gives a
  // present, empty DACL, which grants nothing by its entries, unlike the null DACL of
  // NO_ACCESS_CONTROL, which grants everything.
  const std::size_t open = std::min(text.find(u'('), text.size());
  std::u16string_view flags = text.substr(0, open);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  bool nullAcl = false;
  while (!flags.empty()) {
    if (flags.starts_with(u"P")) {
      control |= isDacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
      flags.remove_prefix(1);
    } else if (flags.starts_with(u"AI")) {
      control |= isDacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
      flags.remove_prefix(2);
    } else if (flags.starts_with(u"AR")) {
      control |= isDacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
      flags.remove_prefix(2);
    } else if (isDacl && flags.starts_with(u"NO_ACCESS_CONTROL")) {
      nullAcl = true;
      flags.remove_prefix(17);
    } else {
      return false;
    }
  }
  CDacl dacl;
  CSacl sacl;
  std::u16string_view rest = text.substr(open);
  // A null ACL has no entries, so the flag and an ACE list exclude each other. Other flags may
  // still stand beside it.
  if (nullAcl && !rest.empty()) return false;
  while (!rest.empty()) {
    if (rest[0] != u'(') return false;
    const std::size_t close = rest.find(u')');
    if (close == std::u16string_view::npos) return false;
    std::u16string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    std::u16string_view fields[6];
    std::size_t n = 0;
    while (true) {
      const std::size_t semi = ace.find(u';');
      // Tested before the store, so a seventh field is refused instead of written past the array.
      if (n == 6) return false;
      fields[n++] = ace.substr(0, semi);
      if (semi == std::u16string_view::npos) break;
      ace.remove_prefix(semi + 1);
    }
    // The six fields are type, flags, rights, two object GUIDs and the SID. "A;OI;GA;;;BA" splits
    // into "A", "OI", "GA", "", "" and "BA".
    if (n != 6 || !fields[3].empty() || !fields[4].empty()) return false;
    DWORD aceFlags, rights;
    if (!ParseCodes(fields[1], kAceFlags, std::size(kAceFlags), aceFlags) || !ParseRights(fields[2], rights)) {
      return false;
    }
    const CSid sid = CSid::FromString(std::u16string(fields[5]));
    if (!sid.IsValid()) {
      // The one failure here with a code of its own besides a failed append; the others keep the
      // ERROR_INVALID_PARAMETER set at the start.
      error = ERROR_INVALID_SID;
      return false;
    }
    const BYTE f = static_cast<BYTE>(aceFlags);
    using platform::security::internal::AppendAceAsIs;
    bool appended;
    if (isDacl && fields[0] == u"A") {
      appended = AppendAceAsIs(dacl, ACCESS_ALLOWED_ACE_TYPE, sid, rights, f);
    } else if (isDacl && fields[0] == u"D") {
      appended = AppendAceAsIs(dacl, ACCESS_DENIED_ACE_TYPE, sid, rights, f);
    } else if (!isDacl && fields[0] == u"ML") {
      appended = AppendAceAsIs(sacl, SYSTEM_MANDATORY_LABEL_ACE_TYPE, sid, rights, f);
    } else {
      return false;
    }
    if (!appended) {  // the ACL would outgrow its 16-bit size
      error = GetLastError();
      return false;
    }
  }
  if (isDacl) {
    if (nullAcl) dacl.SetNull();
    // Stored only after every entry has parsed.
    out.dacl = dacl;
    out.daclPresent = true;
  } else {
    out.sacl = sacl;
    out.saclPresent = true;
  }
  // ORed, not assigned, since the D: and S: components each add their own bits.
  out.control |= control;
  return true;
}

// Splits the text into its components, in any order but each at most once. Empty text succeeds and
// yields a descriptor with no parts.
bool ParseSddl(std::u16string_view text, Parsed& out, DWORD& error) {
  error = ERROR_INVALID_PARAMETER;
  bool seen[4] = {};
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 1 >= text.size() || text[pos + 1] != u':') return false;
    const char16_t kind = text[pos];
    const int index = kind == u'O' ? 0 : kind == u'G' ? 1 : kind == u'D' ? 2 : kind == u'S' ? 3 : -1;
    if (index < 0 || seen[index]) return false;
    seen[index] = true;
    // The component runs to the next "X:" outside parentheses.
    std::size_t end = pos + 2;
    int depth = 0;
    while (end < text.size()) {
      const char16_t c = text[end];
      if (c == u'(') ++depth;
      if (c == u')') --depth;
      // Looks one character ahead for the colon. In "O:BAD:(A;;GA;;;BA)" the scan stops at the D
      // at index 4, so the owner is "BA" and the next round starts at "D:". Inside parentheses
      // depth is above 0, so nothing in an ACE can start a component.
      if (depth == 0 && end + 1 < text.size() && text[end + 1] == u':' &&
          (c == u'O' || c == u'G' || c == u'D' || c == u'S')) {
        break;
      }
      ++end;
    }
    const std::u16string_view body = text.substr(pos + 2, end - pos - 2);
    if (index < 2) {
      const CSid sid = CSid::FromString(std::u16string(body));
      if (!sid.IsValid()) {
        error = ERROR_INVALID_SID;
        return false;
      }
      (index == 0 ? out.owner : out.group) = sid;
    } else if (!ParseAcl(body, index == 2, out, error)) {
      return false;
    }
    pos = end;
  }
  return true;
}

}  // namespace

// Adds the mapped rights for each generic bit, then clears all four generic bits, so none remain
// even if the mapping itself contains one. Other bits pass through unchanged; a null argument
// leaves the mask alone.
void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING* mapping) {
  if (mask == nullptr || mapping == nullptr) return;
  ACCESS_MASK m = *mask;
  if (m & GENERIC_READ) m |= mapping->GenericRead;
  if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
  if (m & GENERIC_ALL) m |= mapping->GenericAll;
  *mask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool IsValidSecurityDescriptorBytes(const void* sd, std::size_t available) {
  if (sd == nullptr || available < kHeader) return false;
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  if (h.Revision != SECURITY_DESCRIPTOR_REVISION || !(h.Control & SE_SELF_RELATIVE)) return false;
  // An offset without its presence bit is refused. The reverse, present with offset 0, is valid
  // and means a null ACL.
  if (!(h.Control & SE_DACL_PRESENT) && h.Dacl != 0) return false;
  if (!(h.Control & SE_SACL_PRESENT) && h.Sacl != 0) return false;
  const auto* base = static_cast<const BYTE*>(sd);
  return SidAt(base, available, h.Owner) && SidAt(base, available, h.Group) && AclAt(base, available, h.Dacl) &&
         AclAt(base, available, h.Sacl);
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  if (sd == nullptr) return 0;
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  // No descriptor of this layer comes near this size (an ACL is at most
  // 64 KiB); a larger offset is damage, not to be followed.
  constexpr DWORD kMaxOffset = 0x30000;
  if (h.Owner > kMaxOffset || h.Group > kMaxOffset || h.Dacl > kMaxOffset || h.Sacl > kMaxOffset) return 0;
  const auto* base = static_cast<const BYTE*>(sd);
  // The length is where the last part ends; the parts are checked within it.
  std::size_t end = kHeader;
  end = std::max({end, SidEnd(base, h.Owner), SidEnd(base, h.Group), AclEnd(base, h.Dacl), AclEnd(base, h.Sacl)});
  // The ends were computed from unchecked counts and sizes, so the full check runs now, with the
  // computed end as the limit. Gaps between parts count towards the length; bytes after the last
  // part do not.
  return IsValidSecurityDescriptorBytes(sd, end) ? static_cast<DWORD>(end) : 0;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          ULONG* size) {
  if (text == nullptr || sd == nullptr || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // FromString sets the last error on failure. *sd and *size are written only on success.
  CSecurityDesc desc;
  if (!desc.FromString(text)) return FALSE;
  const std::vector<BYTE> bytes = desc.ToBytes();
  void* copy = LocalAlloc(LMEM_FIXED, bytes.size());
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, bytes.data(), bytes.size());
  *sd = copy;
  if (size != nullptr) *size = static_cast<ULONG>(bytes.size());
  return TRUE;
}

bool CSecurityDesc::FromString(LPCWSTR sddl) {
  if (sddl == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Parsed parsed;
  DWORD error;
  if (!ParseSddl(sddl, parsed, error)) {
    SetLastError(error);
    return false;
  }
  // Every field is replaced, so parts the text does not name become absent and the defaulted bits
  // are cleared.
  m_owner = parsed.owner;
  m_group = parsed.group;
  m_daclPresent = parsed.daclPresent;
  m_saclPresent = parsed.saclPresent;
  m_dacl = parsed.dacl;
  m_sacl = parsed.sacl;
  m_control = parsed.control;
  return true;
}

bool CSecurityDesc::FromDescriptor(PSECURITY_DESCRIPTOR sd) {
  const DWORD length = GetSecurityDescriptorLength(sd);
  if (length == 0) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return FromBytes(sd, length);
}

bool CSecurityDesc::FromBytes(const void* sd, std::size_t length) {
  if (!IsValidSecurityDescriptorBytes(sd, length)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  // Work on an aligned copy: the parts are read in place.
  std::vector<DWORD> aligned((length + 3) / 4);
  std::memcpy(aligned.data(), sd, length);
  const auto* base = reinterpret_cast<BYTE*>(aligned.data());
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, base, sizeof h);
  auto sidOf = [&](DWORD offset) -> std::optional<CSid> {
    if (offset == 0) return std::nullopt;
    return CSid(const_cast<BYTE*>(base + offset));
  };
  m_owner = sidOf(h.Owner);
  m_group = sidOf(h.Group);
  m_daclPresent = (h.Control & SE_DACL_PRESENT) != 0;
  m_saclPresent = (h.Control & SE_SACL_PRESENT) != 0;
  // Reset first, so that an ACL the new descriptor lacks does not linger from the old content.
  m_dacl = CDacl();
  m_sacl = CSacl();
  if (m_daclPresent) {
    if (h.Dacl == 0) {
      m_dacl.SetNull();
    } else {
      m_dacl = CDacl(*reinterpret_cast<const ACL*>(base + h.Dacl));
    }
  }
  if (m_saclPresent) {
    if (h.Sacl == 0) {
      m_sacl.SetNull();
    } else {
      m_sacl = CSacl(*reinterpret_cast<const ACL*>(base + h.Sacl));
    }
  }
  // Presence and self-relative bits are left out because GetControl derives them. Any other bit of
  // the source is dropped.
  m_control = h.Control & (kInheritanceBits | SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED | SE_DACL_DEFAULTED |
                           SE_SACL_DEFAULTED);
  return true;
}

void CSecurityDesc::SetOwner(const CSid& owner, bool defaulted) {
  m_owner = owner;
  // Replaces just the owner's defaulted bit; the inheritance bits and those of the other parts
  // stay.
  m_control = static_cast<WORD>((m_control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
}

bool CSecurityDesc::GetOwner(CSid* owner, bool* defaulted) const {
  if (!m_owner) return false;
  if (owner != nullptr) *owner = *m_owner;
  if (defaulted != nullptr) *defaulted = (m_control & SE_OWNER_DEFAULTED) != 0;
  return true;
}

void CSecurityDesc::SetGroup(const CSid& group, bool defaulted) {
  m_group = group;
  m_control = static_cast<WORD>((m_control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
}

bool CSecurityDesc::GetGroup(CSid* group, bool* defaulted) const {
  if (!m_group) return false;
  if (group != nullptr) *group = *m_group;
  if (defaulted != nullptr) *defaulted = (m_control & SE_GROUP_DEFAULTED) != 0;
  return true;
}

// Does not touch the inheritance bits: a DACL marked protected stays so until SetControl changes
// it.
void CSecurityDesc::SetDacl(const CDacl& dacl, bool defaulted) {
  m_dacl = dacl;
  m_daclPresent = true;
  m_control = static_cast<WORD>((m_control & ~SE_DACL_DEFAULTED) | (defaulted ? SE_DACL_DEFAULTED : 0));
}

bool CSecurityDesc::GetDacl(CDacl* dacl, bool* present, bool* defaulted) const {
  // Presence and the defaulted bit are reported even when the result is false; only *dacl is then
  // left untouched. A null DACL counts as present, so callers must also test IsNull.
  if (present != nullptr) *present = m_daclPresent;
  if (defaulted != nullptr) *defaulted = (m_control & SE_DACL_DEFAULTED) != 0;
  if (!m_daclPresent) return false;
  if (dacl != nullptr) *dacl = m_dacl;
  return true;
}

void CSecurityDesc::SetSacl(const CSacl& sacl, bool defaulted) {
  m_sacl = sacl;
  m_saclPresent = true;
  m_control = static_cast<WORD>((m_control & ~SE_SACL_DEFAULTED) | (defaulted ? SE_SACL_DEFAULTED : 0));
}

bool CSecurityDesc::GetSacl(CSacl* sacl, bool* present, bool* defaulted) const {
  if (present != nullptr) *present = m_saclPresent;
  if (defaulted != nullptr) *defaulted = (m_control & SE_SACL_DEFAULTED) != 0;
  if (!m_saclPresent) return false;
  if (sacl != nullptr) *sacl = m_sacl;
  return true;
}

SECURITY_DESCRIPTOR_CONTROL CSecurityDesc::GetControl() const {
  // An object holding only a DACL with no other bits set gives SE_SELF_RELATIVE | SE_DACL_PRESENT,
  // 0x8004.
  return static_cast<WORD>(m_control | SE_SELF_RELATIVE | (m_daclPresent ? SE_DACL_PRESENT : 0) |
                           (m_saclPresent ? SE_SACL_PRESENT : 0));
}

bool CSecurityDesc::SetControl(SECURITY_DESCRIPTOR_CONTROL bitsOfInterest, SECURITY_DESCRIPTOR_CONTROL bits) {
  if ((bitsOfInterest & ~kInheritanceBits) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Bits outside bitsOfInterest are ignored, not refused. With 0x0400 set, interest 0x1400 and
  // bits 0x1000 give 0x1000: one bit cleared, the other set.
  m_control = static_cast<WORD>((m_control & ~bitsOfInterest) | (bits & bitsOfInterest));
  return true;
}

std::vector<BYTE> CSecurityDesc::ToBytes() const {
  // The header's space is reserved first and filled last, once the offsets are known. Owner and
  // group of 16 bytes each land at 20 and 36, and the first ACL at 52.
  std::vector<BYTE> out(kHeader, 0);
  SECURITY_DESCRIPTOR_RELATIVE h{SECURITY_DESCRIPTOR_REVISION, 0, GetControl(), 0, 0, 0, 0};
  auto append = [&](const void* data, std::size_t n) {
    const DWORD offset = static_cast<DWORD>(out.size());
    out.insert(out.end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + n);
    return offset;
  };
  if (m_owner && m_owner->IsValid()) h.Owner = append(m_owner->Bytes().data(), m_owner->GetLength());
  if (m_group && m_group->IsValid()) h.Group = append(m_group->Bytes().data(), m_group->GetLength());
  // A null ACL writes no bytes: its offset stays 0 while GetControl sets the presence bit, which
  // FromBytes reads back as null.
  if (m_saclPresent && !m_sacl.IsNull()) {
    const ACL* acl = m_sacl.GetPACL();
    h.Sacl = append(acl, acl->AclSize);
  }
  if (m_daclPresent && !m_dacl.IsNull()) {
    const ACL* acl = m_dacl.GetPACL();
    h.Dacl = append(acl, acl->AclSize);
  }
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

const SECURITY_DESCRIPTOR* CSecurityDesc::GetPSECURITY_DESCRIPTOR() const {
  // Rebuilt on every call, so a pointer from an earlier call must not be used after a later one.
  m_bytes = ToBytes();
  return reinterpret_cast<const SECURITY_DESCRIPTOR*>(m_bytes.data());
}

// Serializes the whole descriptor to measure it, but leaves m_bytes alone, so a pointer already
// handed out stays usable.
DWORD CSecurityDesc::GetLength() const { return static_cast<DWORD>(ToBytes().size()); }

CSecurityAttributes::CSecurityAttributes(const CSecurityDesc& sd, bool inheritHandle) : m_descriptor(sd.ToBytes()) {
  nLength = sizeof(SECURITY_ATTRIBUTES);
  // Points into this object's own buffer, so it is valid only as long as the object lives. A
  // memberwise copy would point into the buffer of the other object, hence the deleted copy
  // operations.
  lpSecurityDescriptor = m_descriptor.data();
  bInheritHandle = inheritHandle ? TRUE : FALSE;
}

namespace platform::security {

bool CheckAccess(const CSecurityDesc& sd, const std::vector<CSid>& membership, ACCESS_MASK desired,
                 const GENERIC_MAPPING& mapping) {
  MapGenericMask(&desired, &mapping);
  CDacl dacl;
  // Absent and null DACLs grant; an empty one goes on to the loop, finds no entry and refuses
  // whatever is still open.
  if (!sd.GetDacl(&dacl) || dacl.IsNull()) return true;
  auto member = [&](const CSid& sid) { return std::find(membership.begin(), membership.end(), sid) != membership.end(); };
  ACCESS_MASK remaining = desired;
  CSid owner;
  // Taken out before the entries are read, so a deny entry cannot withhold these two rights from
  // the owner.
  if (sd.GetOwner(&owner) && member(owner)) remaining &= ~(READ_CONTROL | WRITE_DAC);
  for (const AclEntry& e : dacl.Entries()) {
    if (remaining == 0) break;
    if ((e.flags & INHERIT_ONLY_ACE) || !member(e.sid)) continue;
    ACCESS_MASK rights = e.mask;
    MapGenericMask(&rights, &mapping);
    // Only rights still open count. For desired 0x3, an allow of 0x1 leaves 0x2: a later deny of
    // 0x1 has no effect, while a deny of 0x2 refuses the request. The order of the entries
    // therefore matters.
    if (e.type == ACCESS_DENIED_ACE_TYPE && (rights & remaining) != 0) return false;
    if (e.type == ACCESS_ALLOWED_ACE_TYPE) remaining &= ~rights;
  }
  return remaining == 0;
}

}  // namespace platform::security
