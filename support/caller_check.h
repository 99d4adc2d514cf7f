// The check that an in-process server can make of who calls it: the
// account the process runs as.
#pragma once

namespace Qub {

// True when the current process token is local system (S-1-5-18) or a
// member of the administrators (S-1-5-32-544). The token is opened and read
// at each call, so a change of the process identity is seen at once. False
// when the token cannot be opened or read. Thread-safe.
bool ProcessIsSystemOrAdministrator();

// Throws _com_error(E_ACCESSDENIED) unless ProcessIsSystemOrAdministrator().
void RequireSystemOrAdministrator();

}  // namespace Qub
