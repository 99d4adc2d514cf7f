// The categorisation server address of the manager and its update check.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerGetUpdateVrel(INT*, VARIANT_BOOL*, BSTR*) { return E_NOTIMPL; }
HRESULT CManager::ManagerSelectNextTarn() { return E_NOTIMPL; }
HRESULT CManager::ManagerGetServerURL(BSTR*, INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutServerURL(BSTR, INT) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataGetServerURL(BSTR*, INT*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
