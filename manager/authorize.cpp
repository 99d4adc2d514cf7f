// Client authorisation and the loading of the settings it caches.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::Authorize(BSTR, BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::LoadSettings() { return E_NOTIMPL; }

}  // namespace Qub::Manager
