#include "support/caller_check.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

#include "platform/com/com_error.h"
#include "platform/com/unicode.h"
#include "platform/security/handle.h"
#include "platform/security/token.h"

namespace Qub {

namespace {

// True when a token of `identity` is a member of local system or of the
// administrators.
bool IdentityIsSystemOrAdministrator(const platform::security::TokenIdentity& identity) {
  const CSid system = Sids::System();
  const CSid admins = Sids::Admins();
  for (const CSid& member : platform::security::TokenMembership(identity)) {
    if (member == system || member == admins) return true;
  }
  return false;
}

// The identity that a logon of the account `sid` would get: its uid, its
// primary group and its supplementary groups. nullopt when the SID names no
// account of this system.
std::optional<platform::security::TokenIdentity> AccountIdentity(const CSid& sid) {
  const std::u16string name = sid.AccountName();
  if (name.empty()) return std::nullopt;
  const std::string account = platform::com::Utf16ToUtf8(name);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The account must be the one the SID names, not only share its name.
  if (platform::security::UserSid(found->pw_uid) != sid) return std::nullopt;
  platform::security::TokenIdentity identity;
  identity.uid = found->pw_uid;
  identity.gid = found->pw_gid;
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(account.c_str(), found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  identity.groups = std::move(groups);
  return identity;
}

}  // namespace

bool ProcessIsSystemOrAdministrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::optional<platform::security::TokenIdentity> identity = platform::security::TokenIdentityOf(token);
  CloseHandle(token);
  return identity && IdentityIsSystemOrAdministrator(*identity);
}

void RequireSystemOrAdministrator() {
  if (!ProcessIsSystemOrAdministrator()) throw _com_error(E_ACCESSDENIED);
}

bool AccountIsSystemOrAdministrator(const CSid& sid) {
  if (!sid.IsValid()) return false;
  if (sid == Sids::System()) return true;
  const std::optional<platform::security::TokenIdentity> identity = AccountIdentity(sid);
  return identity && IdentityIsSystemOrAdministrator(*identity);
}

}  // namespace Qub
