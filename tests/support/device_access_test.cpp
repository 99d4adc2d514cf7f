/*
 * Checks that ApplyDeviceRule and RemoveDeviceRule change the access list of a device object as a
 * rule asks and leave it alone when they fail. Security descriptors live in a store file inside a
 * temporary directory, so each test starts from default security. Tests apply or remove a rule,
 * then use Read to fetch owner, DACL and protection back through the system call and look up the
 * entries of one SID. Some tests first write a DACL of their own or take on the identity of an
 * ordinary user, which the fixture undoes afterwards.
 */
#include "support/device_access.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/com/com_error.h"
#include "platform/com/memory.h"
#include "platform/security/named_security.h"
#include "platform/security/token.h"
#include "tests/fixtures/temp_dir.h"

namespace Qub {
namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";
constexpr char16_t kDevice[] = u"\\Device\\CdRom0";

// The parts of a security descriptor that the tests compare.
struct Security {
  CSid owner;
  CDacl dacl;
  // Kept apart from an empty DACL, because the two mean opposite things: a null DACL lets everyone
  // in, an empty one nobody.
  bool nullDacl = false;
  bool isProtected = false;
};

Security Read(const char16_t* path) {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner and ACL pointers returned here lead into sd, so everything needed is taken out
  // before LocalFree releases it.
  const DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                            nullptr, &acl, nullptr, &sd);
  EXPECT_EQ(ERROR_SUCCESS, error);
  Security result;
  // The failure is already recorded by the EXPECT; returning defaults keeps the code below away
  // from an unset descriptor.
  if (error != ERROR_SUCCESS) return result;
  CSecurityDesc desc;
  EXPECT_TRUE(desc.FromDescriptor(sd));
  desc.GetOwner(&result.owner);
  if (acl != nullptr) {
    result.dacl = CDacl(*acl);
  } else {
    result.nullDacl = true;
  }
  result.isProtected = (desc.GetControl() & SE_DACL_PROTECTED) != 0;
  LocalFree(sd);
  return result;
}

// Keeps the order of the list, which the tests rely on when they pick an entry by index.
std::vector<AclEntry> EntriesOf(const CDacl& dacl, const CSid& sid) {
  std::vector<AclEntry> found;
  for (const AclEntry& entry : dacl.Entries()) {
    if (entry.sid == sid) found.push_back(entry);
  }
  return found;
}

// Explicit before inherited, and denied before allowed within each.
bool IsCanonical(const CDacl& dacl) {
  int last = 0;
  for (const AclEntry& entry : dacl.Entries()) {
    // Ranks run from 0 to 3: explicit deny, explicit allow, inherited deny, inherited allow. The
    // list is canonical if the rank never drops, so an explicit allow (1) followed by an explicit
    // deny (0) fails.
    const int rank = ((entry.flags & INHERITED_ACE) ? 2 : 0) + (entry.type == ACCESS_ALLOWED_ACE_TYPE ? 1 : 0);
    if (rank < last) return false;
    last = rank;
  }
  return true;
}

// Writes a DACL directly, without going through the rule functions, to prepare a state or to try
// what an identity may do.
DWORD WriteDacl(const char16_t* path, const CDacl& dacl, SECURITY_INFORMATION extra = 0) {
  // The API takes a pointer to non-const text, hence the local copy.
  std::u16string name = path;
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | extra, nullptr, nullptr,
                               const_cast<PACL>(dacl.GetPACL()), nullptr);
}

class DeviceAccessTest : public ::testing::Test {
 protected:
  // The identity applies to the whole process. Resetting it here also covers a test that stops at
  // a failed ASSERT while posing as a user.
  void TearDown() override { platform::security::testing::SetProcessTokenIdentity(std::nullopt); }

  TempDir m_dir;
  // Uses m_dir in its initialiser, so it has to be declared after it.
  ScopedEnv m_store{"KALVEX_SECURITY_STORE", m_dir.File("security.db")};
};

TEST_F(DeviceAccessTest, ApplyAndRemoveEachMode) {
  struct Case {
    const char* name;
    LONG mode;
    std::optional<BYTE> type;  // the user's entry, none for an unknown mode
    BYTE flags;
    ACCESS_MASK mask;
  };
  const Case cases[] = {
      {"allow", kDeviceAllow, ACCESS_ALLOWED_ACE_TYPE, 0, kDeviceUserAccess},
      {"deny inherited", kDeviceAllBlock, ACCESS_DENIED_ACE_TYPE, kDeviceInherit, kDeviceFullAccess},
      {"deny on the object alone", kOnlyOneBlock, ACCESS_DENIED_ACE_TYPE, 0, kDeviceFullAccess},
      {"unknown mode", 3, std::nullopt, 0, 0},
  };
  const CSid user = CSid::FromString(kUser);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an object of its own by adding its name to the device path, so no entries
    // carry over from the case before.
    const std::u16string path = std::u16string(kDevice) + platform::com::Utf8ToUtf16(c.name);
    const DeviceRule rule{kUser, path.c_str(), c.mode};

    ASSERT_TRUE(ApplyDeviceRule(rule));
    // Checked before Read, whose own calls could change the last error.
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    Security applied = Read(path.c_str());
    EXPECT_EQ(Sids::Admins(), applied.owner);
    EXPECT_TRUE(applied.isProtected);
    EXPECT_TRUE(IsCanonical(applied.dacl));
    const std::vector<AclEntry> system = EntriesOf(applied.dacl, Sids::System());
    ASSERT_EQ(2u, system.size());  // the object's own entry and the inheritable one
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, system[1].type);
    EXPECT_EQ(kDeviceInherit, system[1].flags);
    EXPECT_EQ(kDeviceFullAccess, system[1].mask);
    const std::vector<AclEntry> mine = EntriesOf(applied.dacl, user);
    if (c.type) {
      ASSERT_EQ(1u, mine.size());
      EXPECT_EQ(*c.type, mine[0].type);
      EXPECT_EQ(c.flags, mine[0].flags);
      EXPECT_EQ(c.mask, mine[0].mask);
    } else {
      // An unknown mode still succeeds and still sets owner, protection and the system entries; it
      // just adds nothing for the user.
      EXPECT_TRUE(mine.empty());
    }

    // Removal takes out the user's entry alone. The system entries, the protection and the owner
    // set by the apply stay.
    ASSERT_TRUE(RemoveDeviceRule(rule));
    Security removed = Read(path.c_str());
    EXPECT_TRUE(EntriesOf(removed.dacl, user).empty());
    EXPECT_EQ(2u, EntriesOf(removed.dacl, Sids::System()).size());
    EXPECT_TRUE(removed.isProtected);
    EXPECT_EQ(Sids::Admins(), removed.owner);
  }
}

TEST_F(DeviceAccessTest, AFullDaclIsNotWrittenAndTheApplyFails) {
  CDacl full;
  // Has no end condition because an ACL cannot grow without limit: its size field has 16 bits.
  // Each filler SID is different, so every round asks for a new entry until one is refused.
  for (DWORD i = 0;; ++i) {
    const CSid filler = CSid::FromString(u"S-1-5-21-9-9-9-" + platform::com::Utf8ToUtf16(std::to_string(i)));
    if (!full.AddAllowedAce(filler, kDeviceUserAccess, 0)) break;
  }
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(kDevice, full));
  const UINT before = Read(kDevice).dacl.GetAceCount();

  EXPECT_FALSE(ApplyDeviceRule(DeviceRule{kUser, kDevice, kDeviceAllBlock}));
  EXPECT_EQ(ERROR_ALLOCATED_SPACE_EXCEEDED, GetLastError());
  const Security after = Read(kDevice);
  // The count is that of the full list written above, so the failed apply did not store a
  // shortened or partly changed one.
  EXPECT_EQ(before, after.dacl.GetAceCount());
  EXPECT_TRUE(EntriesOf(after.dacl, CSid::FromString(kUser)).empty());
}

TEST_F(DeviceAccessTest, RepeatedAppliesKeepTheAclSize) {
  for (LONG mode : {kDeviceAllow, kDeviceAllBlock}) {
    SCOPED_TRACE(mode);
    const DeviceRule rule{kUser, kDevice, mode};
    ASSERT_TRUE(ApplyDeviceRule(rule));
    // The count after the first apply is the reference; two more must replace entries, not pile
    // them up.
    const UINT once = Read(kDevice).dacl.GetAceCount();
    ASSERT_TRUE(ApplyDeviceRule(rule));
    ASSERT_TRUE(ApplyDeviceRule(rule));
    const Security again = Read(kDevice);
    EXPECT_EQ(once, again.dacl.GetAceCount());
    EXPECT_EQ(1u, EntriesOf(again.dacl, CSid::FromString(kUser)).size());
  }
}

TEST_F(DeviceAccessTest, EmptySidStandsForInteractiveUsers) {
  ASSERT_TRUE(ApplyDeviceRule({u"", kDevice, kDeviceAllBlock}));
  const std::vector<AclEntry> interactive = EntriesOf(Read(kDevice).dacl, Sids::Interactive());
  ASSERT_EQ(1u, interactive.size());
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, interactive[0].type);
  EXPECT_EQ(kDeviceInherit, interactive[0].flags);
  ASSERT_TRUE(RemoveDeviceRule({u"", kDevice, kDeviceAllBlock}));
  EXPECT_TRUE(EntriesOf(Read(kDevice).dacl, Sids::Interactive()).empty());
}

TEST_F(DeviceAccessTest, MalformedSidIsAnErrorAndTouchesNothing) {
  for (const char16_t* text : {u"not a sid", u"S-1-5-", u"S-1-5-18x"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(text));
    for (bool apply : {true, false}) {
      try {
        apply ? ApplyDeviceRule({text, kDevice, kDeviceAllBlock}) : RemoveDeviceRule({text, kDevice, kDeviceAllBlock});
        // Reached only if the call returned without throwing.
        ADD_FAILURE() << "no error";
      } catch (const _com_error& e) {
        EXPECT_EQ(E_INVALIDARG, e.Error());
      }
    }
  }
  // The object still has its default security: nothing denies local system.
  const Security security = Read(kDevice);
  // A successful apply would have protected the DACL, so an unprotected one shows that nothing was
  // written.
  EXPECT_FALSE(security.isProtected);
  for (const AclEntry& entry : security.dacl.Entries()) EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, entry.type);
}

TEST_F(DeviceAccessTest, LocalSystemRuleReplacesTheKeptEntry) {
  ASSERT_TRUE(ApplyDeviceRule({u"S-1-5-18", kDevice, kOnlyOneBlock}));
  const std::vector<AclEntry> system = EntriesOf(Read(kDevice).dacl, Sids::System());
  // S-1-5-18 is the SID of local system. Other rules leave two allowing entries for it; here the
  // rule's single deny takes the place of both.
  ASSERT_EQ(1u, system.size());
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, system[0].type);
  EXPECT_EQ(0, system[0].flags);
}

TEST_F(DeviceAccessTest, AllowedUserCannotLiftALaterBlock) {
  const uid_t uid = 1001;
  const CSid user = platform::security::UserSid(uid);
  // Applied before the identity changes, because setting up the rule is not something the user
  // should be able to do.
  ASSERT_TRUE(ApplyDeviceRule({user.Sid().c_str(), kDevice, kDeviceAllow}));

  platform::security::testing::SetProcessTokenIdentity(platform::security::TokenIdentity{uid, uid, {}});
  CDacl open;
  open.AddAllowedAce(Sids::World(), GENERIC_ALL);
  // The access granted by the allow rule does not include rewriting the DACL, so the user cannot
  // open the object to everyone.
  EXPECT_EQ(ERROR_ACCESS_DENIED, WriteDacl(kDevice, open));
}

TEST_F(DeviceAccessTest, RemoveWithoutEntriesWritesNothing) {
  ASSERT_TRUE(RemoveDeviceRule({kUser, kDevice, kDeviceAllow}));
  EXPECT_FALSE(Read(kDevice).isProtected);  // still the default, unprotected DACL
}

TEST_F(DeviceAccessTest, UnreadableOrNullDaclFails) {
  const DeviceRule unnamed{kUser, u"", kDeviceAllBlock};
  EXPECT_FALSE(ApplyDeviceRule(unnamed));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
  EXPECT_FALSE(RemoveDeviceRule(unnamed));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());

  std::u16string name = kDevice;
  // A null ACL pointer together with the DACL flag stores a null DACL. Both functions must fail on
  // it rather than put a list of their own in its place.
  ASSERT_EQ(ERROR_SUCCESS, SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, nullptr, nullptr));
  EXPECT_FALSE(ApplyDeviceRule({kUser, kDevice, kDeviceAllBlock}));
  EXPECT_FALSE(RemoveDeviceRule({kUser, kDevice, kDeviceAllBlock}));
  EXPECT_TRUE(Read(kDevice).nullDacl);
}

TEST_F(DeviceAccessTest, OwnerChangeRefusedKeepsAdministratorsIn) {
  // A caller that may rewrite the DACL but may not give the object to the
  // administrators.
  const uid_t uid = 1002;
  const CSid caller = platform::security::UserSid(uid);
  CDacl dacl;
  // Full access includes the right to rewrite the DACL, which the applies below depend on.
  dacl.AddAllowedAce(caller, FILE_ALL_ACCESS);
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(kDevice, dacl));
  platform::security::testing::SetProcessTokenIdentity(platform::security::TokenIdentity{uid, uid, {}});

  ASSERT_TRUE(ApplyDeviceRule({kUser, kDevice, kDeviceAllBlock}));
  // The apply reports success although the owner could not be changed; the refusal shows only in
  // the last error.
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());  // the second owner change
  // Succeeds only if the first apply left the caller able to rewrite the DACL. It also gives the
  // entry counts below a chance to show duplicates.
  ASSERT_TRUE(ApplyDeviceRule({kUser, kDevice, kDeviceAllBlock}));

  // Drops the caller's identity, so that the final Read does not depend on that user's rights.
  platform::security::testing::SetProcessTokenIdentity(std::nullopt);
  const Security security = Read(kDevice);
  EXPECT_EQ(Sids::System(), security.owner);
  EXPECT_TRUE(security.isProtected);
  const std::vector<AclEntry> admins = EntriesOf(security.dacl, Sids::Admins());
  // With the owner still local system, the administrators get in through this entry of their own,
  // present once even after two applies.
  ASSERT_EQ(1u, admins.size());
  EXPECT_EQ(kDeviceInherit, admins[0].flags);
  EXPECT_EQ(kDeviceFullAccess, admins[0].mask);
  EXPECT_EQ(1u, EntriesOf(security.dacl, CSid::FromString(kUser)).size());
}

}  // namespace
}  // namespace Qub
