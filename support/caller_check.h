// The check that an in-process server can make of who calls it: the
// account the process runs as.
#pragma once

#include "platform/security/sid.h"

namespace Qub {

// True when the current process token is local system (S-1-5-18) or a
// member of the administrators (S-1-5-32-544). The token is opened and read
// at each call, so a change of the process identity is seen at once. False
// when the token cannot be opened or read. Thread-safe.
bool ProcessIsSystemOrAdministrator();

// Throws _com_error(E_ACCESSDENIED) unless ProcessIsSystemOrAdministrator().
void RequireSystemOrAdministrator();

// True when `sid` is local system (S-1-5-18), or names an account of this
// system whose logon would be a member of the administrators (S-1-5-32-544):
// the same membership test as the process check, on the account's uid, its
// primary group and its supplementary groups as the system's user database
// lists them now. False for an invalid SID and for one that names no
// account here. Thread-safe.
bool AccountIsSystemOrAdministrator(const CSid& sid);

}  // namespace Qub
