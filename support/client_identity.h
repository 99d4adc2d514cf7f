// The identity that the Logs, Manager and SystemProperty objects each carry:
// the user SID as text and as a SID, and the identifier of the client module
// that opened the object.
#pragma once

#include <string>

#include "platform/security/sid.h"

namespace Qub {

// Plain record; filled by its owner (the Logs and SystemProperty objects
// with the process user, the Manager by its authorisation). Members are
// destroyed in reverse order: m_sid, then m_strModule, then m_strSid.
struct CClientIdentity {
  std::u16string m_strSid;     // the SID text, as its owner was given it
  std::u16string m_strModule;  // the client module's identifier; empty unless authorised
  CSid m_sid;                  // the same SID as a SID structure

  // Sets the identity to `sid` with its own text form; the module stays.
  void SetUser(const CSid& sid) {
    m_sid = sid;
    m_strSid = sid.Sid();
  }
};

}  // namespace Qub
