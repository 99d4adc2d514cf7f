// The settings methods of IManager2: version, debug log, locality, ports,
// identification mode, safe-search redirect, and the administrator test.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerGetVersionCF(LONG*, INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetDebugLog(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutDebugLog(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetListUrls(IListUrls**) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutPorts(INT*, INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetLocality(LONG*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutLocality(LONG) { return E_NOTIMPL; }
HRESULT CManager::ManagerIsAdmin(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetIdentificationMode(UserIdentificationModes*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutIdentificationMode(UserIdentificationModes) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetSafeSearchRedirect(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutSafeSearchRedirect(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::TrayIsAdmin(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
