// List entries whose time window has ended.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::UpdateDataRemoveEarlyTimeUrl() { return E_NOTIMPL; }
HRESULT CManager::UpdateDataGetEarlyTimeUrl(DATE*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
