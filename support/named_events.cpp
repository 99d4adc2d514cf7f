/*
 * Creates named events under one shared security descriptor and signals them. SignalGlobalEvent
 * goes through CreateGlobalEvent, which asks MakeGlobalEventAttributes for attributes over a
 * descriptor filled by BuildGlobalEventSecurity. A failure while building the descriptor turns
 * into null attributes, so the event is still created, with default security.
 */
#include "support/named_events.h"

#include <memory>
#include <vector>

#include "platform/com/memory.h"
#include "platform/kernel/event.h"
#include "platform/security/token.h"

namespace Qub {

namespace {

struct TokenCloser {
  void operator()(void* token) const { CloseHandle(token); }
};
using TokenHolder = std::unique_ptr<void, TokenCloser>;

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// Reads one token class, asking for the size first; that probe must fail
// with ERROR_INSUFFICIENT_BUFFER.
bool ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out) {
  DWORD needed = 0;
  // A probe that succeeds with no buffer counts as a failure too, since it gives no size to
  // allocate.
  if (GetTokenInformation(token, cls, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  out.assign(needed, 0);
  return GetTokenInformation(token, cls, out.data(), needed, &needed) != FALSE;
}

// Holds the function that makes the SID, not the SID itself, so the SIDs are made only when the
// DACL is built.
struct EventAce {
  CSid (*sid)();
  ACCESS_MASK mask;
};

// The entries of the shared DACL, in their order.
const EventAce kEventAces[] = {
    {&Sids::Self, kEventFullAccess},
    {&Sids::AuthenticatedUsers, kEventSignalAccess},
    {&Sids::System, kEventFullAccess},
    {&Sids::Interactive, kEventSignalAccess},
    {&Sids::NetworkService, kEventSignalAccess},
    {&Sids::Network, kEventSignalAccess},
};

}  // namespace

bool BuildGlobalEventSecurity(CSecurityDesc& sd) {
  try {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const TokenHolder token(raw);
    std::vector<BYTE> owner, group;
    if (!ReadTokenInformation(raw, TokenOwner, owner) || !ReadTokenInformation(raw, TokenPrimaryGroup, group)) {
      return false;
    }
    CDacl dacl;
    for (const EventAce& ace : kEventAces) {
      // One entry that cannot be added fails the whole build, so a partial DACL is never put on an
      // event.
      if (!dacl.AddAllowedAce(ace.sid(), ace.mask)) return false;
    }
    PSECURITY_DESCRIPTOR label = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &label,
                                                              nullptr)) {
      return false;
    }
    // The conversion allocates the descriptor with LocalAlloc; the holder frees it on each way
    // out, exceptions included.
    const std::unique_ptr<void, LocalDeleter> labelHolder(label);
    if (!sd.FromDescriptor(label)) return false;
    // The converted descriptor carries only the label, so the DACL is set after `sd` has been
    // filled from it.
    sd.SetDacl(dacl);
    return true;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<CSecurityAttributes> MakeGlobalEventAttributes(CSecurityDesc& sd) {
  try {
    if (BuildGlobalEventSecurity(sd)) return std::make_unique<CSecurityAttributes>(sd);
  } catch (...) {
  }
  return nullptr;
}

HANDLE CreateGlobalEvent(LPCWSTR name) {
  // Declared before the attributes that refer to it, so it is destroyed after them.
  CSecurityDesc sd;
  const std::unique_ptr<CSecurityAttributes> attributes = MakeGlobalEventAttributes(sd);
  // For an event that exists already, the manual-reset and initial-state arguments are ignored, so
  // opening it does not clear a signal.
  return CreateEventW(attributes.get(), TRUE, FALSE, name);
}

void SignalGlobalEvent(LPCWSTR name) {
  HANDLE event = CreateGlobalEvent(name);
  if (event != nullptr) {
    // The event is manual-reset, so it releases all current waiters and stays set until it is
    // reset or its last handle closes.
    SetEvent(event);
    CloseHandle(event);
  }
}

}  // namespace Qub
