// The account-SID rule for names below HKEY_USERS, and the writer of policy
// values into loaded hives.
#include "restrictions/user_hives.h"

#include <gtest/gtest.h>

#include "platform/com/com_error.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "tests/fixtures/temp_dir.h"

namespace Qub::Restrictions {
namespace {

TEST(UserHives, OnlyAccountSidTextsAreAccepted) {
  struct Case {
    const char16_t* text;
    bool accepted;
  };
  const Case cases[] = {
      {u"S-1-5-21-1111111111-2222222222-3333333333-1001", true},
      {u"S-1-5-21-1111111111-2222222222-3333333333-100048", true},  // 48 characters
      {u"S-1-5-21-4294967295-4294967295-4294967295-4294967295", true},
      {u"S-1-5-21-1-2-3", true},
      {u"S-1-5-18", false},
      {u".DEFAULT", false},
      {u"S-1-5-21-1-2-3-1001_Classes", false},
      {u"s-1-5-21-1-2-3-1001", false},
      {u"S-1-5-21-1-2-3-01001", false},  // not the SID's own text
      {u"S-1-5-21-1-2-3-4294967296", false},
      {u"S-1-5-21-1-2-3-1001\\Software", false},
      {u"S-1-5-21-", false},
      {u"S-1-5-21", false},
      {u"S-1-5-32-544", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.text));
    EXPECT_EQ(c.accepted, IsAccountSidText(c.text));
  }
}

TEST(UserHives, TheWriterSkipsUnloadedHivesAndClearsLoadedOnes) {
  kalvex::test::TempDir dir;
  kalvex::test::ScopedEnv registry("KALVEX_REGISTRY", dir.File("registry.db"));
  const std::u16string loaded = u"S-1-5-21-1-2-3-1001";
  const std::u16string unloaded = u"S-1-5-21-1-2-3-1002";
  ASSERT_EQ(ERROR_SUCCESS, platform::registry::LoadUserHive(loaded));
  EXPECT_EQ(std::vector<std::u16string>{loaded}, GetLoadedUserSids());

  UserHiveWriter writer;
  EXPECT_FALSE(writer.BeginUser(unloaded));
  ASSERT_TRUE(writer.BeginUser(loaded));
  for (const UserPolicyValue& value : kUserPolicyValues) writer.Write(value, true);
  // Clearing a hive without one of the keys creates it and deletes nothing.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_USERS, (loaded + u"\\Software\\Policies").c_str()));
  writer.ClearAll();
  EXPECT_EQ(ERROR_SUCCESS, writer.FirstError());
  EXPECT_NO_THROW(writer.ThrowIfFailed());
  for (const UserPolicyValue& value : kUserPolicyValues) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, UserPolicyKeyPath(loaded, value.key).c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, value.name, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
  }
  // A value written into a hive that is gone is a failure, and it is kept.
  ASSERT_EQ(ERROR_SUCCESS, platform::registry::UnloadUserHive(loaded));
  writer.Write(kUserPolicyValues[0], true);
  EXPECT_EQ(ERROR_ACCESS_DENIED, writer.FirstError());
  try {
    writer.ThrowIfFailed();
    ADD_FAILURE() << "no error thrown";
  } catch (const _com_error& e) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), e.Error());
  }
}

}  // namespace
}  // namespace Qub::Restrictions
