// The user hives under HKEY_USERS that the restriction switches reach: which
// hives are loaded, which names are account SIDs, and the writes of policy
// values into a hive.
//
// Every access uses the 64-bit view. Hives are never loaded or unloaded
// here. All functions are thread-safe (the registry's own calls are) and
// throw nothing unless they say so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/winerror.h"
#include "restrictions/user_policy_switches.h"

namespace Qub::Restrictions {

// True for the SID text of an account: "S-1-5-21-" (exactly so, upper case)
// followed by decimal sub-authorities, a valid SID that prints back as this
// very text (no leading zeros, no sign, no suffix). This is the one rule for
// every name that becomes a registry path below HKEY_USERS: it leaves out
// the service accounts ("S-1-5-18"), the default hive (".DEFAULT"), the
// classes companions ("..._Classes") and any text with a backslash.
bool IsAccountSidText(std::u16string_view text);

// The names of all subkeys of HKEY_USERS, in the registry's order. Empty
// when HKEY_USERS cannot be opened; a subkey that cannot be read is left out.
std::vector<std::u16string> EnumUserHiveKeys();

// The names of EnumUserHiveKeys that pass IsAccountSidText, in that order.
std::vector<std::u16string> GetLoadedUserSids();

// "<sid>\<key>": the path below HKEY_USERS of `key` in the hive of `sid`.
std::u16string UserPolicyKeyPath(std::u16string_view sid, const char16_t* key);

// Opens `keyPath` below HKEY_USERS with create semantics (KEY_WRITE, created
// when missing) and sets `name` to `data` as REG_DWORD; closes the key.
// Returns ERROR_SUCCESS or the Win32 code of the step that failed.
LONG SetUserPolicyValue(const std::u16string& keyPath, const char16_t* name, DWORD data);
// The same open, then deletes `name`. A value that is not there is no
// failure. Keys are never deleted.
LONG DeleteUserPolicyValue(const std::u16string& keyPath, const char16_t* name);
// Deletes the eleven values of `sid`'s hive in table order, each with its
// own open. Every value is tried; returns the first failure or
// ERROR_SUCCESS.
LONG ClearUserPolicyValues(const std::u16string& sid);

// Writes the policy values of several users and keeps the first failure,
// so that one user's failure neither stops the others nor passes for
// success. One thread at a time.
class UserHiveWriter {
 public:
  // Makes `sid` the user of the next writes. False when its hive is not
  // loaded: the user is skipped, which is no failure. A hive whose state
  // cannot be read is a failure (kept) and false as well.
  bool BeginUser(const std::u16string& sid);
  // Sets the value (`on`) with its data, or deletes it, in the current
  // user's hive.
  void Write(const UserPolicyValue& value, bool on);
  // ClearUserPolicyValues for the current user.
  void ClearAll();

  LONG FirstError() const { return m_firstError; }
  // Throws _com_error(HRESULT_FROM_WIN32(FirstError())) when a write failed.
  void ThrowIfFailed() const;

 private:
  void Keep(LONG error) {
    if (m_firstError == ERROR_SUCCESS) m_firstError = error;
  }

  std::u16string m_sid;
  LONG m_firstError = ERROR_SUCCESS;
};

}  // namespace Qub::Restrictions
