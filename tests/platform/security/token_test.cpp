/*
 * The process token is queried here under substitute identities, and accounts are mapped between
 * names, numeric ids and SIDs. The usual path is to set an identity, open the token, read its
 * information with a size probe followed by a fill, and compare the SIDs found. The account tests
 * use the machine's real user database instead. The substitutes are shared by the whole process,
 * so the fixture clears them after each test.
 */
#include "platform/security/token.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/com/unicode.h"

namespace {

using platform::security::TokenIdentity;
namespace testing_seam = platform::security::testing;

// TearDown also runs after a failed assertion, so an identity or an unreadable token set by one
// test cannot leak into the next, whatever order they run in.
class TokenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_seam::SetProcessTokenUnreadable(false);
    testing_seam::SetProcessTokenIdentity(std::nullopt);
  }
};

// Reads one class the way callers do: probe for the size, then fill.
std::vector<BYTE> ReadInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, cls, nullptr, 0, &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  std::vector<BYTE> buffer(needed);
  DWORD again = 0;
  // One byte too few must fail like the empty probe and report the same size, so a caller can rely
  // on the first answer.
  EXPECT_FALSE(GetTokenInformation(token, cls, buffer.data(), needed - 1, &again));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(needed, again);
  EXPECT_TRUE(GetTokenInformation(token, cls, buffer.data(), needed, &again));
  // Returning the vector keeps its storage in place, so a SID pointer that leads into the buffer
  // still holds for the caller.
  return buffer;
}

TEST_F(TokenTest, ReportsUserOwnerAndPrimaryGroupOfTheIdentity) {
  struct Case {
    const char* name;
    TokenIdentity identity;
    bool system;
  };
  // An identity starts with the user number and the group number. User 0 is reported as local
  // system, for the group as well as for the user.
  const Case cases[] = {{"root", {0, 0, {}}, true}, {"ordinary user", {1000, 100, {}}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_seam::SetProcessTokenIdentity(c.identity);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The buffers stay in named variables because the structures read below hold pointers, not the
    // SIDs themselves.
    const auto user = ReadInfo(token, TokenUser);
    const auto owner = ReadInfo(token, TokenOwner);
    const auto group = ReadInfo(token, TokenPrimaryGroup);
    const CSid userSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    const CSid ownerSid(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
    const CSid groupSid(reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup);
    EXPECT_EQ(userSid, ownerSid);
    if (c.system) {
      EXPECT_EQ(u"S-1-5-18", userSid.Sid());
      EXPECT_EQ(u"S-1-5-18", groupSid.Sid());
    } else {
      // The middle of the SID is not fixed by the test, so only the start "S-1-5-21-" (9
      // characters) and the final number are compared as text; UserSid then settles the whole
      // value.
      const std::u16string text = userSid.Sid();
      EXPECT_EQ(u"S-1-5-21-", text.substr(0, 9));
      EXPECT_EQ(u"-1000", text.substr(text.size() - 5));
      EXPECT_EQ(platform::security::UserSid(1000), userSid);
      EXPECT_EQ(platform::security::GroupSid(100), groupSid);
    }
    EXPECT_TRUE(CloseHandle(token));
    // A closed handle must be refused and not closed a second time.
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  }
}

TEST_F(TokenTest, UserAndGroupOfTheSameNumberDiffer) {
  EXPECT_NE(platform::security::UserSid(1000), platform::security::GroupSid(1000));
  // Root's token reports S-1-5-18 for both user and group, yet the mapping functions still keep
  // user 0 and group 0 apart.
  EXPECT_NE(platform::security::UserSid(0), platform::security::GroupSid(0));
  EXPECT_EQ(platform::security::UserSid(1234), platform::security::UserSid(1234));
}

TEST_F(TokenTest, UnreadableTokenFailsToOpen) {
  testing_seam::SetProcessTokenUnreadable(true);
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  testing_seam::SetProcessTokenUnreadable(false);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(TokenTest, BadHandlesAndClasses) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(reinterpret_cast<HANDLE>(0x1234), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The handle is valid here, so the error must come from the class, which is none of the three
  // read above.
  EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(2), nullptr, 0, &needed));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(TokenTest, AccountNamesRoundTripThroughTheUserDatabase) {
  // root is always in the user database; it maps to local system.
  CSid sid;
  ASSERT_TRUE(sid.LoadAccount(u"root"));
  EXPECT_EQ(u"S-1-5-18", sid.Sid());
  EXPECT_EQ(u"root", Sids::System().AccountName());
  // The current account, whatever it is.
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  // The name is copied at once because getpwuid returns static storage that a later lookup in the
  // user database may overwrite.
  const std::u16string myName = platform::com::Utf8ToUtf16(me->pw_name);
  ASSERT_TRUE(sid.LoadAccount(myName.c_str()));
  EXPECT_EQ(platform::security::UserSid(geteuid()), sid);
  EXPECT_EQ(myName, sid.AccountName());

  // A failed lookup must leave the earlier SID in place, so a copy is kept for comparison.
  const CSid before = sid;
  EXPECT_FALSE(sid.LoadAccount(u"no-such-account-kalvex"));
  EXPECT_EQ(ERROR_NONE_MAPPED, GetLastError());
  EXPECT_EQ(before, sid);
  // This SID stands for a group of logons and has no account, which gives an empty name and not an
  // error.
  EXPECT_EQ(u"", Sids::AuthenticatedUsers().AccountName());
}

TEST_F(TokenTest, LookupAccountNameReportsSizes) {
  DWORD sidSize = 0, domainCount = 0;
  SID_NAME_USE use;
  // The probe passes no buffers and gets both sizes from one call; 12 bytes is the length of
  // S-1-5-18.
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"root", nullptr, &sidSize, nullptr, &domainCount, &use));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(12u, sidSize);
  std::vector<BYTE> sid(sidSize);
  std::u16string domain(domainCount, u'\0');
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"root", sid.data(), &sidSize, domain.data(), &domainCount, &use));
  EXPECT_EQ(SidTypeUser, use);
  // The count includes the terminator when it reports the needed size but not after success.
  // Without this resize a zero character would stay between the host name and the backslash added
  // next.
  domain.resize(domainCount);
  // "HOST\root" names the same account.
  const std::u16string qualified = domain + u"\\root";
  DWORD size2 = SECURITY_MAX_SID_SIZE, count2 = 256;
  BYTE sid2[SECURITY_MAX_SID_SIZE];
  WCHAR domain2[256];
  ASSERT_TRUE(LookupAccountNameW(nullptr, qualified.c_str(), sid2, &size2, domain2, &count2, &use));
  EXPECT_TRUE(EqualSid(sid.data(), sid2));
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"OTHERHOST\\root", sid2, &size2, domain2, &count2, &use));
  EXPECT_EQ(ERROR_NONE_MAPPED, GetLastError());
  // Lookups on another machine are refused as a bad argument, unlike an unknown host in the
  // account name, which is merely not mapped.
  EXPECT_FALSE(LookupAccountNameW(u"remote", u"root", sid2, &size2, domain2, &count2, &use));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
