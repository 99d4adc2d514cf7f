#include "manager/module_ids.h"

#include "platform/com/com_error.h"
#include "support/database_settings.h"

namespace Qub::Manager {

namespace {
const ModuleIdSetting& SettingOf(ClientComponent component) {
  for (const ModuleIdSetting& setting : kModuleIdSettings) {
    if (setting.component == component) return setting;
  }
  return kModuleIdSettings[0];
}
}  // namespace

CStringW ModuleIdentifier(ClientComponent component) {
  const ModuleIdSetting& setting = SettingOf(component);
  bool busy = false;
  std::u16string value = ReadSettingsString(setting.valueName, &busy);
  // A busy registry is no missing setting: the default could let in a
  // module whose identifier was replaced.
  if (busy) throw _com_error(HRESULT_FROM_WIN32(ERROR_BUSY));
  return CStringW(value.empty() ? std::u16string(setting.defaultId) : value);
}

CStringW ComponentNameFromModuleId(const CStringW& moduleId) {
  try {
    for (const ModuleIdSetting& setting : kModuleIdSettings) {
      if (ModuleIdentifier(setting.component) == moduleId) return CStringW(setting.componentName);
    }
  } catch (const _com_error&) {
    // Busy: the name stays unknown; it is shown, never compared.
  }
  return moduleId;
}

CStringW MaskedModuleName(const CStringW& moduleId) {
  const CStringW name = ComponentNameFromModuleId(moduleId);
  if (name != moduleId || moduleId.empty()) return name;
  return CStringW(moduleId.substr(0, 8) + u"…");
}

}  // namespace Qub::Manager
