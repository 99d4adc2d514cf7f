// The security descriptor that the server's named events share, and the
// one-shot signaller of such an event.
#pragma once

#include <memory>

#include "platform/com/types.h"
#include "platform/security/security_descriptor.h"

namespace Qub {

// The rights of the shared descriptor's entries.
// Local system and principal self: everything on the event.
inline constexpr ACCESS_MASK kEventFullAccess = GENERIC_ALL | STANDARD_RIGHTS_ALL | EVENT_MODIFY_STATE;  // 0x101F0002
// Every other account: wait on the event and set or reset it, no more (in
// particular not change its DACL or owner).
inline constexpr ACCESS_MASK kEventSignalAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;  // 0x00100002

// Fills `sd` with the shared descriptor: no owner or group (an event
// created with it gets the creating token's), a DACL allowing, in this
// order, principal self (full), authenticated users, local system (full),
// interactive users, network service and network logons, and the
// low-integrity no-write-up label "S:(ML;;NW;;;LW)". Reads the process
// token's owner and primary group first. False when any step failed; `sd`
// is then not to be used. Never throws.
bool BuildGlobalEventSecurity(CSecurityDesc& sd);

// Security attributes (not inheritable) over `sd` filled with the shared
// descriptor; null when the descriptor cannot be built, for default
// security. `sd` must outlive the attributes' use. Never throws.
std::unique_ptr<CSecurityAttributes> MakeGlobalEventAttributes(CSecurityDesc& sd);

// Creates or opens the manual-reset event `name`, initially not signalled,
// with the shared descriptor (default security when it cannot be built).
// Null when it can be neither created nor opened. Never throws.
HANDLE CreateGlobalEvent(LPCWSTR name);

// Creates or opens the manual-reset event `name` with the shared descriptor
// (default security when it cannot be built), sets it and closes the
// handle. Failures are silent. When no other process holds the event open
// the signal is lost with it.
void SignalGlobalEvent(LPCWSTR name);

}  // namespace Qub
