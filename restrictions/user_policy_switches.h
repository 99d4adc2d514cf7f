// The Windows restriction switches of a policy and the policy values that
// put each one into effect in a user's hive.
//
// A policy stores six switches (USysTable33.Field3 to Field8, in the order
// of UserSwitch). A switch that is on writes its values, REG_DWORD, into the
// user's hive below HKEY_USERS\<SID>\<key>; a switch that is off has no value
// at all (its values are deleted, never written as 0). These names, keys and
// data are what the Windows shell reads and what installed machines hold:
// they are fixed.
//
// Header only, constant data: safe from any thread.
#pragma once

#include <cstddef>

#include "platform/com/types.h"

namespace Qub::Restrictions {

// The six switches in the order of their columns (Field3 + the value).
enum class UserSwitch : int {
  kTaskManager = 0,     // Field3
  kRegistryEditor = 1,  // Field4
  kControlPanel = 2,    // Field5
  kRunProgram = 3,      // Field6
  kStartSearch = 4,     // Field7
  kNetwork = 5,         // Field8
};
inline constexpr std::size_t kUserSwitchCount = 6;

// The three keys below a user's hive.
inline constexpr const char16_t kSystemPoliciesKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char16_t kExplorerPoliciesKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr const char16_t kSystemPolicyKey[] = u"Software\\Policies\\Microsoft\\Windows\\System";

// One policy value: the switch it belongs to, its key below the hive, its
// name and the data a switch that is on writes.
struct UserPolicyValue {
  UserSwitch userSwitch;
  const char16_t* key;
  const char16_t* name;
  DWORD data;
};

// The eleven values in table order: the order in which a user's values are
// all cleared and in which a whole switch row is applied to a user.
inline constexpr std::size_t kUserPolicyValueCount = 11;
inline constexpr UserPolicyValue kUserPolicyValues[kUserPolicyValueCount] = {
    {UserSwitch::kTaskManager, kSystemPoliciesKey, u"DisableTaskMgr", 1},
    {UserSwitch::kRegistryEditor, kSystemPoliciesKey, u"DisableRegistryTools", 2},
    {UserSwitch::kControlPanel, kExplorerPoliciesKey, u"NoControlPanel", 1},
    {UserSwitch::kStartSearch, kExplorerPoliciesKey, u"NoFind", 1},
    {UserSwitch::kStartSearch, kExplorerPoliciesKey, u"NoSearchFilesInStartMenu", 1},
    {UserSwitch::kStartSearch, kExplorerPoliciesKey, u"NoSearchProgramsInStartMenu", 1},
    {UserSwitch::kStartSearch, kExplorerPoliciesKey, u"NoSearchInternetInStartMenu", 1},
    {UserSwitch::kNetwork, kExplorerPoliciesKey, u"NoStartMenuNetworkPlaces", 1},
    {UserSwitch::kNetwork, kExplorerPoliciesKey, u"NoNetworkConnections", 1},
    {UserSwitch::kRunProgram, kExplorerPoliciesKey, u"NoRun", 1},
    {UserSwitch::kRunProgram, kSystemPolicyKey, u"DisableCMD", 2},
};

// The values of one switch in the order in which its block method writes
// and deletes them. The first one is the switch's own: a hive that holds it
// with its data has the switch on (the value a new database's switch row
// is read from). The run-program pair comes here "DisableCMD" first, the
// reverse of the table order.
struct UserSwitchValues {
  const UserPolicyValue* values[4];
  std::size_t count;
};
inline constexpr UserSwitchValues kUserSwitchValues[kUserSwitchCount] = {
    {{&kUserPolicyValues[0]}, 1},
    {{&kUserPolicyValues[1]}, 1},
    {{&kUserPolicyValues[2]}, 1},
    {{&kUserPolicyValues[10], &kUserPolicyValues[9]}, 2},
    {{&kUserPolicyValues[3], &kUserPolicyValues[4], &kUserPolicyValues[5], &kUserPolicyValues[6]}, 4},
    {{&kUserPolicyValues[7], &kUserPolicyValues[8]}, 2},
};

constexpr const UserSwitchValues& ValuesOf(UserSwitch userSwitch) {
  return kUserSwitchValues[static_cast<std::size_t>(userSwitch)];
}

}  // namespace Qub::Restrictions
