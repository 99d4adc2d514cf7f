/*
 * Checks access control lists built in memory: where added entries land, which ones are refused,
 * and how the binary form is laid out and validated. The tests add entries through CDacl or CSacl,
 * take the raw ACL from GetPACL, and then inspect its bytes or build a second CDacl from it.
 * EntriesOf flattens a list into plain values so that two lists can be compared entry by entry.
 * Each test builds its own lists, so the tests do not depend on one another's order.
 */
#include "platform/security/acl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/unicode.h"

namespace {

struct Entry {
  BYTE type;
  BYTE flags;
  std::u16string sid;
};

// Passes null for the access mask because the comparison needs only type, flags and SID.
std::vector<Entry> EntriesOf(const CDacl& dacl) {
  std::vector<Entry> out;
  for (UINT i = 0; i < dacl.GetAceCount(); ++i) {
    CSid sid;
    BYTE type, flags;
    dacl.GetAclEntry(i, &sid, nullptr, &type, &flags);
    out.push_back({type, flags, sid.Sid()});
  }
  return out;
}

TEST(Dacl, KeepsTheCanonicalOrder) {
  // Added in a scrambled order; read back explicit denied, explicit allowed,
  // inherited denied, inherited allowed, each group in the order added.
  CDacl dacl;
  ASSERT_TRUE(dacl.AddAllowedAce(Sids::System(), GENERIC_ALL, INHERITED_ACE));
  ASSERT_TRUE(dacl.AddAllowedAce(Sids::Admins(), GENERIC_ALL));
  ASSERT_TRUE(dacl.AddDeniedAce(Sids::Interactive(), GENERIC_ALL, INHERITED_ACE | OBJECT_INHERIT_ACE));
  ASSERT_TRUE(dacl.AddDeniedAce(Sids::Network(), GENERIC_ALL, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
  ASSERT_TRUE(dacl.AddAllowedAce(Sids::World(), GENERIC_READ));
  ASSERT_TRUE(dacl.AddDeniedAce(Sids::AuthenticatedUsers(), GENERIC_ALL));
  ASSERT_TRUE(dacl.AddAllowedAce(Sids::Self(), GENERIC_ALL, INHERITED_ACE));
  // Flags show which group an entry belongs to: Interactive went in third with 0x10 | 0x01 = 0x11,
  // yet reads back fifth, because inherited denials follow the explicit allowed entries.
  const Entry expected[] = {
      {ACCESS_DENIED_ACE_TYPE, 3, u"S-1-5-2"},
      {ACCESS_DENIED_ACE_TYPE, 0, u"S-1-5-11"},
      {ACCESS_ALLOWED_ACE_TYPE, 0, u"S-1-5-32-544"},
      {ACCESS_ALLOWED_ACE_TYPE, 0, u"S-1-1-0"},
      {ACCESS_DENIED_ACE_TYPE, 0x11, u"S-1-5-4"},
      {ACCESS_ALLOWED_ACE_TYPE, 0x10, u"S-1-5-18"},
      {ACCESS_ALLOWED_ACE_TYPE, 0x10, u"S-1-5-10"},
  };
  // The binary ACL holds the same order.
  const CDacl reread(*dacl.GetPACL());
  // The cast gives both list elements the type const CDacl*; with mixed pointer types the loop's
  // list could not be deduced.
  for (const CDacl* d : {static_cast<const CDacl*>(&dacl), &reread}) {
    const auto got = EntriesOf(*d);
    // Must stop the test on a mismatch, since the loop below indexes expected by the size of got.
    ASSERT_EQ(std::size(expected), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(expected[i].type, got[i].type);
      EXPECT_EQ(expected[i].flags, got[i].flags);
      EXPECT_EQ(expected[i].sid, got[i].sid);
    }
  }
}

TEST(Dacl, RemoveAcesTakesEveryEntryOfTheSid) {
  CDacl dacl;
  dacl.AddAllowedAce(Sids::System(), GENERIC_ALL, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  dacl.AddAllowedAce(Sids::Interactive(), GENERIC_ALL);
  dacl.AddDeniedAce(Sids::Interactive(), GENERIC_ALL, 3);
  dacl.AddAllowedAce(Sids::Interactive(), GENERIC_READ, INHERITED_ACE);
  dacl.AddAllowedAce(Sids::System(), GENERIC_ALL, 3);
  // Three of the five entries go, whether allowed, denied or inherited. The result tells whether
  // anything was removed, so the same call repeated below returns false.
  EXPECT_TRUE(dacl.RemoveAces(Sids::Interactive()));
  EXPECT_EQ(2u, dacl.GetAceCount());
  EXPECT_FALSE(dacl.RemoveAces(Sids::Interactive()));
  EXPECT_FALSE(dacl.RemoveAces(Sids::Admins()));
  EXPECT_TRUE(dacl.RemoveAces(Sids::System()));
  EXPECT_EQ(0u, dacl.GetAceCount());
  EXPECT_TRUE(dacl.IsEmpty());
  EXPECT_NE(nullptr, dacl.GetPACL());  // an empty ACL is an ACL
}

TEST(Dacl, RejectsBadEntriesAndReadsOnlySoundAcls) {
  CDacl dacl;
  EXPECT_FALSE(dacl.AddAllowedAce(CSid(), GENERIC_ALL));
  EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
  EXPECT_FALSE(dacl.AddDeniedAce(Sids::System(), GENERIC_ALL, 0x40));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(0u, dacl.GetAceCount());

  dacl.SetNull();
  EXPECT_TRUE(dacl.IsNull());
  EXPECT_EQ(nullptr, dacl.GetPACL());
  // Adding to a null DACL turns it into a real list with one entry, so index 1 below is already
  // out of range.
  EXPECT_TRUE(dacl.AddAllowedAce(Sids::System(), GENERIC_ALL));
  EXPECT_FALSE(dacl.IsNull());
  EXPECT_FALSE(dacl.GetAclEntry(1, nullptr));

  dacl.AddDeniedAce(Sids::Admins(), 0x1F01FF);
  // The denied Admins entry sorts first, so the ACL is 8 header bytes, a 24-byte ACE at offset 8
  // and a 20-byte ACE at 32, 52 in total. In the first ACE the type is at 8, the size at 10 and
  // the SID at 16.
  const ACL* acl = dacl.GetPACL();
  std::vector<BYTE> good(reinterpret_cast<const BYTE*>(acl), reinterpret_cast<const BYTE*>(acl) + acl->AclSize);
  ASSERT_TRUE(IsValidAclBytes(good.data(), good.size()));
  struct Damage {
    const char* name;
    std::size_t offset;
    BYTE value;
    bool selfContained;  // wrong whatever buffer holds it
  };
  // Each row changes one byte. For example, 9 at offset 17 claims a SID of 8 + 4 * 9 = 44 bytes
  // where the ACE has room for 16.
  const Damage damages[] = {
      {"revision", 0, 9, true},
      {"size past the buffer", 2, 0xFF, false},
      {"more ACEs than there are", 4, 3, true},
      {"unknown ACE type", 8, 0x05, true},
      {"ACE past the ACL", 10, 0xF0, true},
      {"SID revision", 16, 2, true},
      {"SID longer than its ACE", 17, 9, true},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<BYTE> bad = good;
    bad[d.offset] = d.value;
    EXPECT_FALSE(IsValidAclBytes(bad.data(), bad.size()));
    // CDacl receives no buffer length, so an overlarge AclSize can be noticed only by the check
    // that is given one.
    if (d.selfContained) {
      EXPECT_EQ(0u, CDacl(*reinterpret_cast<const ACL*>(bad.data())).GetAceCount());
    }
  }
  EXPECT_FALSE(IsValidAclBytes(good.data(), good.size() - 1));
  EXPECT_EQ(2u, CDacl(*reinterpret_cast<const ACL*>(good.data())).GetAceCount());
}

// An ACL's size is a 16-bit field: an entry that would take it past 65535
// bytes is refused, and the ACL stays whole.
TEST(Dacl, RefusesAnEntryPastTheSizeLimit) {
  CDacl dacl;
  // Each entry is 8 bytes of header and mask and a SID of 8 + 4 * 5 bytes.
  constexpr UINT kFit = (65535 - 8) / 36;
  // kFit is 65527 / 36 = 1820, which makes 8 + 36 * 1820 = 65528 bytes; one more entry would need
  // 65564.
  for (UINT i = 0; i < kFit; ++i) {
    const CSid sid = CSid::FromString(u"S-1-5-21-1-2-3-" + platform::com::Utf8ToUtf16(std::to_string(i)));
    ASSERT_TRUE(dacl.AddDeniedAce(sid, GENERIC_ALL)) << i;
  }
  // Clears the error left by earlier calls, so the code checked below comes from the refused add.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(dacl.AddAllowedAce(CSid::FromString(u"S-1-5-21-1-2-3-99999"), GENERIC_ALL));
  EXPECT_EQ(ERROR_ALLOCATED_SPACE_EXCEEDED, GetLastError());
  EXPECT_EQ(kFit, dacl.GetAceCount());
  const ACL* acl = dacl.GetPACL();
  EXPECT_EQ(8 + 36 * kFit, acl->AclSize);
  EXPECT_TRUE(IsValidAcl(const_cast<ACL*>(acl)));
}

TEST(Sacl, HoldsTheMandatoryLabel) {
  CSacl sacl;
  ASSERT_TRUE(sacl.AddMandatoryAce(Sids::LowIntegrity(), 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  const ACL* acl = sacl.GetPACL();
  ASSERT_EQ(1, acl->AceCount);
  // ACL header, then ACE header with mask, then a SID with one subauthority (8 + 4 bytes).
  EXPECT_EQ(8 + 8 + 12, acl->AclSize);
  ACE_HEADER header;
  std::memcpy(&header, reinterpret_cast<const BYTE*>(acl) + 8, sizeof header);
  EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, header.AceType);
  EXPECT_EQ(20, header.AceSize);
}

}  // namespace
