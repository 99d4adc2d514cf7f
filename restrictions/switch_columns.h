// The columns of a policy's switch row (USysTable33) by switch. Header
// only, so that every writer of switch rows takes the same mapping.
#pragma once

#include <cstddef>

#include "restrictions/user_policy_switches.h"
#include "schema/policy_children.h"

namespace Qub::Restrictions {

// The cipher text of `userSwitch`'s column in `row`.
inline const char* SwitchCipher(const CSystemPolicyAccessor& row, UserSwitch userSwitch) {
  switch (userSwitch) {
    case UserSwitch::kTaskManager:
      return row.m_taskManager.value;
    case UserSwitch::kRegistryEditor:
      return row.m_registryEditor.value;
    case UserSwitch::kControlPanel:
      return row.m_controlPanel.value;
    case UserSwitch::kRunProgram:
      return row.m_runProgram.value;
    case UserSwitch::kStartSearch:
      return row.m_startSearch.value;
    case UserSwitch::kNetwork:
      break;
  }
  return row.m_network.value;
}

// Encrypts `value` into the column of `userSwitch` (status DBSTATUS_S_OK)
// with the setter of Qub::Schema::SystemPolicyTable for that column, and
// returns `row`. Cipher failures are thrown as Qub::ExceptionCrypto.
inline Schema::RecordSet<CSystemPolicyAccessor>& SetSwitch(Schema::RecordSet<CSystemPolicyAccessor>& row,
                                                           UserSwitch userSwitch, LONG value) {
  using Setter = Schema::RecordSet<CSystemPolicyAccessor>& (*)(Schema::RecordSet<CSystemPolicyAccessor>&, LONG);
  // In the order of UserSwitch.
  static constexpr Setter kSetters[kUserSwitchCount] = {
      &Schema::SystemPolicyTable::SetBlockTaskManager, &Schema::SystemPolicyTable::SetBlockRegistryEditor,
      &Schema::SystemPolicyTable::SetBlockControlPanel, &Schema::SystemPolicyTable::SetBlockRunProgram,
      &Schema::SystemPolicyTable::SetBlockStartSearch, &Schema::SystemPolicyTable::SetBlockNetwork,
  };
  return kSetters[static_cast<std::size_t>(userSwitch)](row, value);
}

}  // namespace Qub::Restrictions
