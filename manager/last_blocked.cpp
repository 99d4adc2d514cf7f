// The last blocked URL: the newest unblock request.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerGetLastBlockedURL(BSTR*, BSTR*, INT*, INT*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
