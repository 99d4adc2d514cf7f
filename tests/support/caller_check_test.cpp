/*
 * Checks, against a table of SIDs, that the local system and root's own account pass as system or
 * administrator, while an ordinary account, an unknown one, a group and an empty SID do not.
 */
#include "support/caller_check.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include "platform/com/unicode.h"
#include "platform/security/token.h"

namespace {

TEST(AccountIsSystemOrAdministrator, ByTheAccountTheSidNames) {
  // The test needs a daemon account on the host, whose id must not be 0.
  passwd* daemon = getpwnam("daemon");
  ASSERT_NE(nullptr, daemon);
  struct Case {
    const char* name;
    CSid sid;
    bool admin;
  };
  const Case cases[] = {
      {"local system", Sids::System(), true},
      {"root's SID", platform::security::UserSid(0), true},
      {"an ordinary account", platform::security::UserSid(daemon->pw_uid), false},
      {"no account of this system", CSid::FromString(u"S-1-5-21-1-2-3-4242"), false},
      {"the administrators group itself", Sids::Admins(), false},
      {"no SID", CSid(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.admin, Qub::AccountIsSystemOrAdministrator(c.sid));
  }
}

}  // namespace
