#include "manager/module_ids.h"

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
  std::u16string value = ReadSettingsString(setting.valueName);
  return CStringW(value.empty() ? std::u16string(setting.defaultId) : value);
}

CStringW ComponentNameFromModuleId(const CStringW& moduleId) {
  for (const ModuleIdSetting& setting : kModuleIdSettings) {
    if (ModuleIdentifier(setting.component) == moduleId) return CStringW(setting.componentName);
  }
  return moduleId;
}

CStringW MaskedModuleName(const CStringW& moduleId) {
  const CStringW name = ComponentNameFromModuleId(moduleId);
  if (name != moduleId || moduleId.empty()) return name;
  return CStringW(moduleId.substr(0, 8) + u"…");
}

}  // namespace Qub::Manager
