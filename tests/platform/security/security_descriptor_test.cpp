/*
 * Security descriptors are taken here through their three forms: SDDL text, self-relative bytes
 * and the CSecurityDesc class. Text is converted to a raw descriptor, loaded into the class and
 * read back part by part, while malformed texts, damaged bytes and misplaced parts must be refused
 * with a definite error. The last groups evaluate access against a parsed DACL and check that a
 * security attributes object keeps its own descriptor. Where a failure is expected, the last error
 * is often set to 0 beforehand, so that a code left by an earlier call cannot pass for the
 * expected one.
 */
#include "platform/security/security_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/memory.h"
#include "platform/com/unicode.h"

namespace {

std::string Narrow(const char16_t* text) { return platform::com::Utf16ToUtf8(text); }

TEST(Sddl, ConvertsTheFormsInUse) {
  // The negative counts keep apart states that are easily confused: no DACL at all (-1), a DACL
  // that is present but null (-2), and a present DACL with no entries (0). Access checks treat the
  // first two as open to everyone and the last as closed.
  struct Case {
    const char16_t* text;
    const char16_t* owner;  // null: none
    int daclEntries;        // -1: no DACL, -2: null DACL
    int saclEntries;        // -1: no SACL
    SECURITY_DESCRIPTOR_CONTROL control;
  };
  // Section letters follow each other without a separator, so "O:BAD:P(" reads as owner BA and
  // then "D:" with the flag P. That row expects S-1-5-32-544 as owner, two entries and
  // SE_DACL_PROTECTED. In the third row AI sets SE_DACL_AUTO_INHERITED in the control word,
  // whereas ID belongs to a single entry.
  const Case cases[] = {
      {u"S:(ML;;NW;;;LW)", nullptr, -1, 1, SE_SACL_PRESENT},
      {u"O:BAD:P(A;OICI;GA;;;SY)(D;;0x1F01FF;;;IU)", u"S-1-5-32-544", 2, -1, SE_DACL_PRESENT | SE_DACL_PROTECTED},
      {u"O:S-1-5-18G:SYD:AI(A;ID;FA;;;BA)S:(ML;;NWNR;;;HI)", u"S-1-5-18", 1, 1,
       SE_DACL_PRESENT | SE_SACL_PRESENT | SE_DACL_AUTO_INHERITED},
      {u"D:NO_ACCESS_CONTROL", nullptr, -2, -1, SE_DACL_PRESENT},
      {u"D:", nullptr, 0, -1, SE_DACL_PRESENT},
      {u"", nullptr, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &raw, &size));
    EXPECT_EQ(size, GetSecurityDescriptorLength(raw));
    CSecurityDesc sd;
    ASSERT_TRUE(sd.FromDescriptor(raw));
    // The raw descriptor is freed before anything is read from sd, so the checks below hold only
    // if FromDescriptor took a copy.
    LocalFree(raw);
    CSid owner;
    EXPECT_EQ(c.owner != nullptr, sd.GetOwner(&owner));
    if (c.owner != nullptr) {
      EXPECT_EQ(c.owner, owner.Sid());
    }
    CDacl dacl;
    bool present = false;
    // The result is not checked because a row may have no DACL; `present` carries the answer. It
    // is true for a null DACL too, which IsNull then tells from an empty one.
    sd.GetDacl(&dacl, &present);
    EXPECT_EQ(c.daclEntries != -1, present);
    if (c.daclEntries == -2) {
      EXPECT_TRUE(dacl.IsNull());
    }
    if (c.daclEntries >= 0) {
      EXPECT_EQ(static_cast<UINT>(c.daclEntries), dacl.GetAceCount());
    }
    CSacl sacl;
    EXPECT_EQ(c.saclEntries != -1, sd.GetSacl(&sacl));
    if (c.saclEntries >= 0) {
      EXPECT_EQ(static_cast<UINT>(c.saclEntries), sacl.GetAceCount());
    }
    // The rows list only the bits that come from the text; SE_SELF_RELATIVE is added here because
    // each converted descriptor has it.
    EXPECT_EQ(c.control | SE_SELF_RELATIVE, sd.GetControl());
  }
}

TEST(Sddl, EntriesCarryTheirRightsAndFlags) {
  CSecurityDesc sd;
  // Entries keep the order of the text, and generic rights are not mapped to specific ones while
  // parsing: GA comes back as GENERIC_ALL.
  ASSERT_TRUE(sd.FromString(u"D:(D;OICI;GA;;;IU)(A;;0x101F0002;;;S-1-5-10)S:(ML;;NW;;;LW)"));
  CDacl dacl;
  ASSERT_TRUE(sd.GetDacl(&dacl));
  CSid sid;
  ACCESS_MASK mask;
  BYTE type, flags;
  ASSERT_TRUE(dacl.GetAclEntry(0, &sid, &mask, &type, &flags));
  EXPECT_EQ(u"S-1-5-4", sid.Sid());
  EXPECT_EQ(GENERIC_ALL, mask);
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, type);
  EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, flags);
  ASSERT_TRUE(dacl.GetAclEntry(1, &sid, &mask, &type, &flags));
  EXPECT_EQ(u"S-1-5-10", sid.Sid());
  EXPECT_EQ(0x101F0002u, mask);
  CSacl sacl;
  ASSERT_TRUE(sd.GetSacl(&sacl));
  ASSERT_TRUE(sacl.GetAclEntry(0, &sid, &mask, &type, &flags));
  // In a label entry the SID is the integrity level and the mask holds the label policy, so NW
  // yields NO_WRITE_UP and not an access right.
  EXPECT_EQ(u"S-1-16-4096", sid.Sid());
  EXPECT_EQ(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, mask);
  EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, type);
}

TEST(Sddl, MalformedTextsGiveClearErrors) {
  struct Case {
    const char16_t* text;
    DWORD error;
  };
  // The two codes split by place: ERROR_INVALID_SID when the SID text itself cannot be read,
  // ERROR_INVALID_PARAMETER when the structure, entry type, flags or rights are wrong. An entry
  // type is also tied to its section, so A is refused in a SACL and ML in a DACL. 0x123456789
  // fails because it needs more than 32 bits.
  const Case cases[] = {
      {u"S:(ML;;NW;;;XX)", ERROR_INVALID_SID},
      {u"O:S-1-5-", ERROR_INVALID_SID},
      {u"O:", ERROR_INVALID_SID},
      {u"D:(A;;GA;;;S-1-5-18-x)", ERROR_INVALID_SID},
      {u"S:(ML;;NW;;;LW", ERROR_INVALID_PARAMETER},
      {u"S:(ML;;NW;;LW)", ERROR_INVALID_PARAMETER},
      {u"S:(ML;;NW;;;LW;)", ERROR_INVALID_PARAMETER},
      {u"S:(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(ML;;NW;;;LW)", ERROR_INVALID_PARAMETER},
      {u"D:(AU;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;XX;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;QQ;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;0x;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;0x123456789;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;{00000000-0000-0000-0000-000000000000};;SY)", ERROR_INVALID_PARAMETER},
      {u"D:Q(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:NO_ACCESS_CONTROL(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY)x", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY)D:(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"X:SY", ERROR_INVALID_PARAMETER},
      {u"O", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    // The marker is never dereferenced. It shows that a failed call leaves the output alone, which
    // a null start value could not tell from a call that writes null.
    PSECURITY_DESCRIPTOR raw = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &raw, nullptr));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1), raw);
  }
  // More entries than an ACL's 16-bit size holds: refused, not cut short.
  std::u16string huge = u"D:";
  // Each entry takes 8 bytes for header and mask plus 12 for the SID, 20 in all. 5000 of them with
  // the 8-byte ACL header make 100008 bytes, above the 65535 that the size field can hold.
  for (int i = 0; i < 5000; ++i) huge += u"(A;;GA;;;SY)";
  SetLastError(0);
  PSECURITY_DESCRIPTOR raw = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(huge.c_str(), SDDL_REVISION_1, &raw, nullptr));
  EXPECT_EQ(ERROR_ALLOCATED_SPACE_EXCEEDED, GetLastError());
  EXPECT_EQ(nullptr, raw);
  // The text is well formed, so the refusal comes from the revision argument alone.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"S:(ML;;NW;;;LW)", 2, &raw, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A failed FromString leaves the descriptor as it was.
  CSecurityDesc sd;
  ASSERT_TRUE(sd.FromString(u"O:SY"));
  EXPECT_FALSE(sd.FromString(u"O:nonsense"));
  CSid owner;
  ASSERT_TRUE(sd.GetOwner(&owner));
  EXPECT_EQ(u"S-1-5-18", owner.Sid());
}

TEST(SecurityDesc, BinaryRoundTripAndDamage) {
  CSecurityDesc sd;
  sd.SetOwner(Sids::Admins());
  // The second argument marks the group as defaulted, which is where SE_GROUP_DEFAULTED in the
  // control word checked below comes from.
  sd.SetGroup(Sids::System(), true);
  CDacl dacl;
  dacl.AddAllowedAce(Sids::System(), GENERIC_ALL, 3);
  dacl.AddDeniedAce(Sids::Interactive(), GENERIC_ALL);
  sd.SetDacl(dacl);
  ASSERT_TRUE(sd.SetControl(SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  // The presence bit follows from SetDacl and cannot be changed by hand; otherwise the control
  // word could contradict the parts.
  EXPECT_FALSE(sd.SetControl(SE_DACL_PRESENT, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  const std::vector<BYTE> bytes = sd.ToBytes();
  CSecurityDesc copy;
  ASSERT_TRUE(copy.FromBytes(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, copy.ToBytes());
  EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_GROUP_DEFAULTED, copy.GetControl());

  struct Damage {
    const char* name;
    std::size_t offset;
    BYTE value;
  };
  // Each row changes one byte of a valid descriptor. Offset 3 is the high byte of the control
  // word, which holds SE_SELF_RELATIVE. The parts need 20 + 16 + 12 + 48 = 96 bytes, so an owner
  // offset of 0xF0 (240) lies outside. In the last row bytes[16] is the low byte of the DACL
  // offset, so the damage hits the ACL's first byte, its revision.
  const Damage damages[] = {
      {"revision", 0, 2},
      {"not self-relative", 3, 0x00},
      {"owner offset past the end", 4, 0xF0},
      {"DACL offset into the header", 16, 4},
      {"DACL damaged", static_cast<std::size_t>(bytes[16]), 7},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<BYTE> bad = bytes;
    bad[d.offset] = d.value;
    SetLastError(0);
    EXPECT_FALSE(copy.FromBytes(bad.data(), bad.size()));
    EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, GetLastError());
  }
  // One byte short cuts into the last part, so its stated length no longer fits the buffer.
  EXPECT_FALSE(copy.FromBytes(bytes.data(), bytes.size() - 1));
}

// Hand-built descriptors whose parts are well formed but not on 4-byte
// boundaries: a SID or an ACL read in place there would be read misaligned,
// so such a descriptor is refused.
std::vector<BYTE> Header(WORD control, DWORD owner, DWORD dacl) {
  SECURITY_DESCRIPTOR_RELATIVE h{SECURITY_DESCRIPTOR_REVISION, 0, static_cast<WORD>(SE_SELF_RELATIVE | control),
                                 owner, 0, 0, dacl};
  std::vector<BYTE> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// `data` must not point into `out`, since the insertion may move the storage it reads from.
void Append(std::vector<BYTE>& out, const void* data, std::size_t n) {
  const auto* b = static_cast<const BYTE*>(data);
  out.insert(out.end(), b, b + n);
}

// An ACL of one allowed entry for `sid`, the entry `pad` bytes longer than
// its content (a second entry follows when `second`).
std::vector<BYTE> Acl(const CSid& sid, std::size_t pad, bool second) {
  std::vector<BYTE> entry = {ACCESS_ALLOWED_ACE_TYPE, 0, 0, 0, 0xFF, 0x01, 0x1F, 0x00};
  Append(entry, sid.GetPSID(), sid.GetLength());
  entry.resize(entry.size() + pad);
  // Only the low byte of the entry size is written, so an entry must stay below 256 bytes. Here it
  // is 8 + 16 = 24, or 26 with a pad of 2.
  entry[2] = static_cast<BYTE>(entry.size());
  const WORD count = second ? 2 : 1;
  const WORD size = static_cast<WORD>(8 + entry.size() * count);
  std::vector<BYTE> acl = {ACL_REVISION, 0, static_cast<BYTE>(size), static_cast<BYTE>(size >> 8),
                           static_cast<BYTE>(count), 0, 0, 0};
  for (WORD i = 0; i < count; ++i) Append(acl, entry.data(), entry.size());
  return acl;
}

TEST(SecurityDesc, PartsOffFourByteBoundariesAreRefused) {
  const CSid sid = Sids::Admins();
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    bool valid;
  };
  std::vector<Case> cases;
  {
    std::vector<BYTE> b = Header(0, 20, 0);
    Append(b, sid.GetPSID(), sid.GetLength());
    cases.push_back({"owner at 20", b, true});
  }
  {
    std::vector<BYTE> b = Header(0, 22, 0);
    // Two zero bytes fill the gap between the header's end at 20 and the SID at 22.
    b.resize(22);
    Append(b, sid.GetPSID(), sid.GetLength());
    cases.push_back({"owner at 22", b, false});
  }
  {
    std::vector<BYTE> b = Header(SE_DACL_PRESENT, 0, 21);
    b.resize(21);
    const std::vector<BYTE> acl = Acl(sid, 0, false);
    Append(b, acl.data(), acl.size());
    cases.push_back({"DACL at 21", b, false});
  }
  {
    std::vector<BYTE> b = Header(SE_DACL_PRESENT, 0, 20);
    const std::vector<BYTE> acl = Acl(sid, 0, true);
    Append(b, acl.data(), acl.size());
    cases.push_back({"two entries of whole words", b, true});
  }
  {
    std::vector<BYTE> b = Header(SE_DACL_PRESENT, 0, 20);
    // With 26-byte entries the first starts at 20 + 8 = 28, but the second at 54, which is not a
    // multiple of 4.
    const std::vector<BYTE> acl = Acl(sid, 2, true);
    Append(b, acl.data(), acl.size());
    cases.push_back({"entry of a size off 4 bytes", b, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each descriptor starts on a 4-byte boundary; only its parts may not.
    std::vector<DWORD> aligned((c.bytes.size() + 3) / 4);
    // The word count is rounded up, so 38 bytes get 10 words, while the calls below are still
    // given 38.
    std::memcpy(aligned.data(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.valid, IsValidSecurityDescriptorBytes(aligned.data(), c.bytes.size()));
    // This call gets no buffer size: it works the length out from the parts and answers 0 for a
    // refused descriptor.
    EXPECT_EQ(c.valid ? c.bytes.size() : 0u, GetSecurityDescriptorLength(aligned.data()));
    CSecurityDesc sd;
    SetLastError(0);
    EXPECT_EQ(c.valid, sd.FromBytes(aligned.data(), c.bytes.size()));
    EXPECT_EQ(c.valid ? 0u : ERROR_INVALID_SECURITY_DESCR, GetLastError());
    EXPECT_EQ(c.valid, sd.FromDescriptor(aligned.data()));
    if (c.valid) {
      EXPECT_EQ(c.bytes, sd.ToBytes());
    }
  }
}

TEST(CheckAccess, EntriesDecideInOrder) {
  // The fields are the rights that generic read, write, execute and all stand for, in that order.
  constexpr GENERIC_MAPPING kMapping = {0x20001, 0x20002, 0x120000, EVENT_ALL_ACCESS};
  const std::vector<CSid> user = {CSid::FromString(u"S-1-5-21-1-2-3-1000"), Sids::World(), Sids::Interactive()};
  struct Case {
    const char* name;
    const char16_t* sddl;
    ACCESS_MASK desired;
    bool granted;
  };
  // Entries are walked in order until the wanted rights are decided. In "rights added up" the
  // first entry grants 0x00100000 and the second 0x2, which together cover the request. In
  // "allowed before denied" the first entry has already granted everything, so the later denial
  // has no effect. The owner gets READ_CONTROL and WRITE_DAC even against a denial, but not
  // WRITE_OWNER.
  const Case cases[] = {
      {"no DACL", u"O:SY", EVENT_ALL_ACCESS, true},
      {"null DACL", u"D:NO_ACCESS_CONTROL", EVENT_ALL_ACCESS, true},
      {"empty DACL", u"D:", SYNCHRONIZE, false},
      {"allowed", u"D:(A;;0x00100002;;;IU)", SYNCHRONIZE | EVENT_MODIFY_STATE, true},
      {"partly allowed", u"D:(A;;0x00100002;;;IU)", EVENT_ALL_ACCESS, false},
      {"generic allowed", u"D:(A;;GA;;;WD)", EVENT_ALL_ACCESS, true},
      {"generic asked", u"D:(A;;0x1F0003;;;WD)", GENERIC_ALL, true},
      {"rights added up", u"D:(A;;0x00100000;;;IU)(A;;0x2;;;WD)", SYNCHRONIZE | EVENT_MODIFY_STATE, true},
      {"denied first", u"D:(D;;0x2;;;IU)(A;;GA;;;WD)", EVENT_MODIFY_STATE, false},
      {"denied other right", u"D:(D;;0x2;;;IU)(A;;GA;;;WD)", SYNCHRONIZE, true},
      {"allowed before denied", u"D:(A;;GA;;;WD)(D;;GA;;;IU)", EVENT_ALL_ACCESS, true},
      {"not a member", u"D:(A;;GA;;;SY)", SYNCHRONIZE, false},
      {"inherit-only skipped", u"D:(A;OICIIO;GA;;;WD)", SYNCHRONIZE, false},
      {"owner may read and change the DACL", u"O:S-1-5-21-1-2-3-1000D:(D;;GA;;;WD)", READ_CONTROL | WRITE_DAC, true},
      {"owner may not do more", u"O:S-1-5-21-1-2-3-1000D:", WRITE_OWNER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSecurityDesc sd;
    ASSERT_TRUE(sd.FromString(c.sddl));
    EXPECT_EQ(c.granted, platform::security::CheckAccess(sd, user, c.desired, kMapping));
  }
}

TEST(SecurityAttributes, PointsAtItsOwnCopy) {
  // The lambda's result is a temporary that is gone after this statement, so lpSecurityDescriptor
  // must point at a copy inside `sa`.
  CSecurityAttributes sa([] {
    CSecurityDesc sd;
    sd.FromString(u"S:(ML;;NW;;;LW)");
    return sd;
  }());
  // On a 64-bit target: 4 bytes of length, 4 of padding, 8 of pointer, 4 of flag and 4 of tail
  // padding.
  EXPECT_EQ(24u, sa.nLength);
  EXPECT_EQ(FALSE, sa.bInheritHandle);
  CSecurityDesc back;
  ASSERT_TRUE(back.FromDescriptor(sa.lpSecurityDescriptor));
  // Passing null asks only whether a SACL is present.
  EXPECT_TRUE(back.GetSacl(nullptr));
}

}  // namespace
