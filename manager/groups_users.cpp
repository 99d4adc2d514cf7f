// Groups and their users: the group facet and the group methods of IManager2.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerGetGroup(LONG, IGroup**) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetUserGroup(LONG, IGroup**) { return E_NOTIMPL; }
HRESULT CManager::ManagerCreateGroup(IGroup**) { return E_NOTIMPL; }
HRESULT CManager::ManagerRemoveGroup(LONG) { return E_NOTIMPL; }
HRESULT CManager::ManagerEnumerateGroups(IEnumGroups**) { return E_NOTIMPL; }
HRESULT CManager::GroupPutName(BSTR) { return E_NOTIMPL; }
HRESULT CManager::GroupGetPolicy(IPolicy**) { return E_NOTIMPL; }
HRESULT CManager::GroupSetPolicy(GUID) { return E_NOTIMPL; }
HRESULT CManager::GroupAddUser(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CManager::GroupRemoveUser(LONG) { return E_NOTIMPL; }
HRESULT CManager::GroupEnumerateUsers(IEnumUsers**) { return E_NOTIMPL; }
HRESULT CManager::GroupNext(IGroup**) { return E_NOTIMPL; }
HRESULT CManager::GroupReset() { return E_NOTIMPL; }
HRESULT CManager::GroupSkip(ULONG) { return E_NOTIMPL; }

}  // namespace Qub::Manager
