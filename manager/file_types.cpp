// File types, extensions and service ports: their facets and enumerations.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerEnumerateFileTypes(IEnumFileTypes**) { return E_NOTIMPL; }
HRESULT CManager::ManagerEnumerateServicePorts(IEnumServicePorts**) { return E_NOTIMPL; }
HRESULT CManager::FileTypesPutName(BSTR) { return E_NOTIMPL; }
HRESULT CManager::FileTypesGetContentType(INT*) { return E_NOTIMPL; }
HRESULT CManager::FileTypesEnumerateExtension(IEnumExtension**) { return E_NOTIMPL; }
HRESULT CManager::FileTypesAddExtension(BSTR, BSTR, IExtension**) { return E_NOTIMPL; }
HRESULT CManager::FileTypesRemoveExtension(LONG) { return E_NOTIMPL; }
HRESULT CManager::FileTypesNext(IFileTypes**) { return E_NOTIMPL; }
HRESULT CManager::FileTypesReset() { return E_NOTIMPL; }
HRESULT CManager::FileTypesSkip(ULONG) { return E_NOTIMPL; }
HRESULT CManager::ExtensionPutName(BSTR) { return E_NOTIMPL; }
HRESULT CManager::ExtensionPutDescription(BSTR) { return E_NOTIMPL; }
HRESULT CManager::ExtensionNext(IExtension**) { return E_NOTIMPL; }
HRESULT CManager::ExtensionReset() { return E_NOTIMPL; }
HRESULT CManager::ExtensionSkip(ULONG) { return E_NOTIMPL; }
HRESULT CManager::ServicePortsNext(IServicePorts**) { return E_NOTIMPL; }
HRESULT CManager::ServicePortsReset() { return E_NOTIMPL; }
HRESULT CManager::ServicePortsSkip(ULONG) { return E_NOTIMPL; }

}  // namespace Qub::Manager
