// The content sets of the current policy and the policy enumeration.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::PolicyAddCategory(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyRemoveCategory(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyAddServicePorts(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyRemoveServicePorts(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyAddExtension(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyRemoveExtension(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetTrafficLimit(ITrafficLimit**) { return E_NOTIMPL; }
HRESULT CManager::PolicyBlockFileType(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyUnblockFileType(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetActionFileType(LONG, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::PolicyEnumerateCategories(IEnumCategories**) { return E_NOTIMPL; }
HRESULT CManager::PolicyEnumerateServicePorts(IEnumServicePorts**) { return E_NOTIMPL; }
HRESULT CManager::PolicyEnumerateExtension(IEnumExtension**) { return E_NOTIMPL; }
HRESULT CManager::PolicyNext(IPolicy**) { return E_NOTIMPL; }
HRESULT CManager::PolicyReset() { return E_NOTIMPL; }
HRESULT CManager::PolicySkip(ULONG) { return E_NOTIMPL; }

}  // namespace Qub::Manager
