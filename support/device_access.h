// Device rules of the policies and the access-control entries they put on
// device objects. A rule names a device object (a name the named-object
// security functions accept for SE_FILE_OBJECT), a user SID and an access
// mode; applying it rewrites the object's DACL so that the user is allowed
// or denied, removing it deletes the user's entries again.
#pragma once

#include <vector>

#include "platform/com/atlstr.h"
#include "platform/security/acl.h"
#include "support/column_crypto.h"
#include "support/record_set.h"

namespace Qub {

// The DevicesAccess values of a rule.
enum DeviceAccessMode : LONG {
  kDeviceAllow = 0,     // the user may use the device
  kDeviceAllBlock = 1,  // denied, with entries that child objects inherit
  kOnlyOneBlock = 2,    // denied on the object alone
};

struct DeviceRule {
  CStringW userSid;     // SID text; empty means the interactive users (S-1-5-4)
  CStringW devicePath;  // the device object's name
  LONG mode = kDeviceAllow;
};

using DeviceRuleList = std::vector<DeviceRule>;

}  // namespace Qub

// Every device rule of every policy, once for each user of the policy
// (USysView1): encrypted user SID, device name and 2-byte access mode.
class CAllDevicesAccessor : public CCryptoViewAccessor<CAllDevicesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT USysView1.Field2,USysTable35.Field3,USysTable35.Field4 FROM USysTable35,USysView1 WHERE "
      u"USysTable35.Field2=USysView1.Field1";
  CAllDevicesAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable35") {}

  Qub::OLEDB::StrColumn<6593> m_sid;
  Qub::OLEDB::StrColumn<6593> m_device;
  Qub::OLEDB::StrColumn<42> m_access;

  BEGIN_COLUMN_MAP(CAllDevicesAccessor)
    COLUMN_ENTRY(1, m_sid)
    COLUMN_ENTRY(2, m_device)
    COLUMN_ENTRY(3, m_access)
  END_COLUMN_MAP()
};

namespace Qub {

// Replaces `rules` by the device rules of all users, in the order of the
// rows. Throws Qub::OLEDB::ExceptionDB or Qub::ExceptionCrypto; `rules` is
// then left with the rules read before the failure.
void LoadDeviceRules(DeviceRuleList& rules, OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// The rights of the entries written for local system, administrators and
// denied users: GENERIC_ALL, STANDARD_RIGHTS_ALL and the object right 0x2.
inline constexpr ACCESS_MASK kDeviceFullAccess = 0x101F0002;
// The rights of an allowed user: the same without the rights to change the
// object's security (WRITE_DAC, WRITE_OWNER and GENERIC_ALL, which implies
// them), so that the user cannot lift a later block.
inline constexpr ACCESS_MASK kDeviceUserAccess =
    GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE | READ_CONTROL | SYNCHRONIZE | 0x0002;
// The inheritance flags of inheritable entries.
inline constexpr BYTE kDeviceInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Rewrites the DACL of rule.devicePath: keeps one inheritable allow entry
// for local system (added when missing), replaces every entry of the user
// by the one of the rule's mode (mode 0 allow, 1 inheritable deny, 2 deny on
// the object alone, any other value none), makes administrators the owner
// and writes the DACL protected. When the owner cannot be changed, an
// inheritable allow entry for administrators (added when missing) keeps them
// in, the DACL is written and the owner change is tried once more.
// True when the DACL was written. False when the object's security cannot
// be read, the object has a null DACL, or a write fails; the DACL is then
// unchanged (a DACL write that fails after the owner change leaves
// administrators the owner). The thread's last error is that of the last
// security call.
// Throws _com_error(E_INVALIDARG) for a userSid that is not a SID text,
// before anything is read or written.
bool ApplyDeviceRule(const DeviceRule& rule);

// Removes every entry of the rule's user from the DACL of rule.devicePath
// and writes it protected; the owner stays. True when the DACL was written
// or held no entry of the user (then nothing is written). False when the
// security cannot be read, the DACL is null or the write fails. Last error
// and the malformed-SID error as for ApplyDeviceRule.
bool RemoveDeviceRule(const DeviceRule& rule);

}  // namespace Qub
