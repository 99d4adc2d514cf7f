// Policies of the manager: selecting, creating, copying, removing and listing policies, and the actions.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerGetSizeListAction(INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetListAction(INT*, _ACTION_INFO*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetSizeListPolicyAction(INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetListPolicyAction(INT*, _ACTION_INFO*) { return E_NOTIMPL; }
HRESULT CManager::ManagerCreatePolicy(IPolicy**) { return E_NOTIMPL; }
HRESULT CManager::ManagerEnumeratePolicy(IEnumPolicy**) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetPolicy(GUID, IPolicy**) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetPolicyDefault(GUID*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutPolicyDefault(GUID) { return E_NOTIMPL; }
HRESULT CManager::ManagerCreatePolicyOnBase(GUID, GUID, IPolicy**) { return E_NOTIMPL; }
HRESULT CManager::ManagerRemovePolicy(GUID) { return E_NOTIMPL; }

}  // namespace Qub::Manager
