// Checks of the categorisation servers.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::CheckServerCheckStandartDNSServer() { return E_NOTIMPL; }
HRESULT CManager::CheckServerCheckStandartTarnServer() { return E_NOTIMPL; }

}  // namespace Qub::Manager
