#include "support/device_access.h"

#include <utility>

#include "platform/com/memory.h"
#include "platform/security/named_security.h"
#include "support/conversions.h"

namespace Qub {
namespace {

// The SID a rule acts for. A text that is no SID is an error, never another
// account.
CSid RuleSid(const DeviceRule& rule) {
  if (rule.userSid.IsEmpty()) return Sids::Interactive();
  return CSidFromString(rule.userSid);
}

// Reads the DACL of `path` into `dacl`. False when the call fails (its error
// stays the last error) or the object has a null DACL.
bool ReadDacl(const CStringW& path, CDacl& dacl) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, &acl, nullptr, &descriptor);
  SetLastError(error);
  if (error != ERROR_SUCCESS) return false;
  const bool present = acl != nullptr;
  if (present) dacl = CDacl(*acl);
  LocalFree(descriptor);
  return present;
}

bool HasExplicitAllow(const CDacl& dacl, const CSid& sid, ACCESS_MASK mask, BYTE flags) {
  for (const AclEntry& entry : dacl.Entries()) {
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE && entry.flags == flags && entry.mask == mask && entry.sid == sid) {
      return true;
    }
  }
  return false;
}

// Adds the inheritable full-access allow entry of `sid` unless it is there
// already, so that applying rules again and again does not grow the DACL.
// False when the DACL has no room for it (the last error says why).
bool KeepFullAccess(CDacl& dacl, const CSid& sid) {
  return HasExplicitAllow(dacl, sid, kDeviceFullAccess, kDeviceInherit) ||
         dacl.AddAllowedAce(sid, kDeviceFullAccess, kDeviceInherit);
}

DWORD WriteSecurity(const CStringW& path, SECURITY_INFORMATION info, PSID owner, const CDacl* dacl) {
  CStringW name = path;
  const DWORD error =
      SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, nullptr,
                            dacl != nullptr ? const_cast<PACL>(dacl->GetPACL()) : nullptr, nullptr);
  SetLastError(error);
  return error;
}

constexpr SECURITY_INFORMATION kProtectedDacl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace

void LoadDeviceRules(DeviceRuleList& rules, OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  rules.clear();
  if (crypto == nullptr) throw ExceptionCrypto(u"DecryptStr Error", 0);
  OLEDBCryptoRecordSet<CAllDevicesAccessor> recordSet(session, crypto);
  for (bool row = recordSet.MoveFirst(); row;) {
    DeviceRule rule;
    crypto->DecryptStr(rule.devicePath, recordSet.m_device.value);
    crypto->DecryptStr(rule.userSid, recordSet.m_sid.value);
    LONG mode = 0;
    crypto->Decrypt(recordSet.m_access.value, mode);
    rule.mode = mode;
    rules.push_back(std::move(rule));
    const HRESULT hr = recordSet.MoveNext();
    if (hr == DB_S_ENDOFROWSET) break;
    if (hr != S_OK) throw OLEDB::ExceptionDB(hr, recordSet.m_spRowset, IID_IRowset);
  }
}

bool ApplyDeviceRule(const DeviceRule& rule) {
  const CSid user = RuleSid(rule);
  CDacl dacl;
  if (!ReadDacl(rule.devicePath, dacl)) return false;

  // A DACL with no room for an entry is not written: a block that could not
  // be added must not be reported as applied.
  if (!KeepFullAccess(dacl, Sids::System())) return false;
  // Also drops the local-system entry just kept when the rule is for local
  // system itself.
  dacl.RemoveAces(user);
  bool added = true;
  switch (rule.mode) {
    case kDeviceAllow:
      added = dacl.AddAllowedAce(user, kDeviceUserAccess, 0);
      break;
    case kDeviceAllBlock:
      added = dacl.AddDeniedAce(user, kDeviceFullAccess, kDeviceInherit);
      break;
    case kOnlyOneBlock:
      added = dacl.AddDeniedAce(user, kDeviceFullAccess, 0);
      break;
    default:
      break;
  }
  if (!added) return false;

  const CSid admins = Sids::Admins();
  PSID owner = const_cast<SID*>(admins.GetPSID());
  if (WriteSecurity(rule.devicePath, OWNER_SECURITY_INFORMATION, owner, nullptr) == ERROR_SUCCESS) {
    return WriteSecurity(rule.devicePath, kProtectedDacl, nullptr, &dacl) == ERROR_SUCCESS;
  }
  if (!KeepFullAccess(dacl, admins)) return false;
  if (WriteSecurity(rule.devicePath, kProtectedDacl, nullptr, &dacl) != ERROR_SUCCESS) return false;
  WriteSecurity(rule.devicePath, OWNER_SECURITY_INFORMATION, owner, nullptr);
  return true;
}

bool RemoveDeviceRule(const DeviceRule& rule) {
  const CSid user = RuleSid(rule);
  CDacl dacl;
  if (!ReadDacl(rule.devicePath, dacl)) return false;
  if (!dacl.RemoveAces(user)) return true;
  return WriteSecurity(rule.devicePath, kProtectedDacl, nullptr, &dacl) == ERROR_SUCCESS;
}

}  // namespace Qub
