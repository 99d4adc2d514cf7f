#include "support/caller_check.h"

#include "platform/com/com_error.h"
#include "platform/security/handle.h"
#include "platform/security/token.h"

namespace Qub {

bool ProcessIsSystemOrAdministrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::optional<platform::security::TokenIdentity> identity = platform::security::TokenIdentityOf(token);
  CloseHandle(token);
  if (!identity) return false;
  const CSid system = Sids::System();
  const CSid admins = Sids::Admins();
  for (const CSid& member : platform::security::TokenMembership(*identity)) {
    if (member == system || member == admins) return true;
  }
  return false;
}

void RequireSystemOrAdministrator() {
  if (!ProcessIsSystemOrAdministrator()) throw _com_error(E_ACCESSDENIED);
}

}  // namespace Qub
