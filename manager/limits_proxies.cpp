// Traffic limits of a policy, file-type creation and the proxy settings.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerCreateFileTypes(IFileTypes**) { return E_NOTIMPL; }
HRESULT CManager::ManagerRemoveFileTypes(LONG) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetHttpProxy(BSTR*, INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetHttpsProxy(BSTR*, INT*) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutHttpProxy(BSTR, INT) { return E_NOTIMPL; }
HRESULT CManager::ManagerPutHttpsProxy(BSTR, INT) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataGetHttpProxy(BSTR*, INT*) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataGetHttpsProxy(BSTR*, INT*) { return E_NOTIMPL; }
HRESULT CManager::TrafficLimitPutLimit(LimitsType, ULONG, ULONG) { return E_NOTIMPL; }
HRESULT CManager::TrafficLimitGetLimit(LimitsType, ULONG*, ULONG*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
