/*
 * Maps the uid of the current identity to a SID in UTF-16 text.
 */
#include <unistd.h>

#include "platform/registry/registry.h"
#include "platform/security/token.h"

namespace platform::registry {

std::u16string ProcessUserSid() { return platform::security::UserSid(platform::security::CurrentIdentity().uid).Sid(); }

}  // namespace platform::registry
