// Import and export of URL lists and policies.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::SettingsImportFromFile(BSTR, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::SettingsImportListsFromFile(GUID, BSTR) { return E_NOTIMPL; }
HRESULT CManager::SettingsExportListsToFile(GUID, BSTR) { return E_NOTIMPL; }
HRESULT CManager::SettingsImportPolicyFromFile(BSTR, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::SettingsImportPolicyFromString(BSTR, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::SettingsExportPolicyToString(GUID, BSTR*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
