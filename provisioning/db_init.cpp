// Initialisation of a new database.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::DBInitInit(BSTR, BSTR, LONG, BSTR, BSTR, INT, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::DBInitInitGroup() { return E_NOTIMPL; }
HRESULT CManager::DBInitUninstall() { return E_NOTIMPL; }

}  // namespace Qub::Manager
