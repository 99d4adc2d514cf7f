// The tray texts.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::TrayPolicyInfo(BSTR, BSTR*, BSTR*) { return E_NOTIMPL; }
HRESULT CManager::TrayStatInfo(BSTR, BSTR*, BSTR*) { return E_NOTIMPL; }
HRESULT CManager::TrayGetLocality(LONG*) { return E_NOTIMPL; }
HRESULT CManager::TrayGetDebugLog(VARIANT_BOOL*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
