// The parameters of the current policy.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::PolicyGetParams(_POLICY_INFO*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutParams(_POLICY_INFO) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutViewHtmlInfo(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetPostQuery(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutPostQuery(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetProcessingURL(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutProcessingURL(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetDynamicFiltration(LONG*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutDynamicFiltration(LONG) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetContentFiltering(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutContentFiltering(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetTextOnBlockPage(BSTR*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutTextOnBlockPage(BSTR) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetUrlRedirect(BSTR*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutUrlRedirect(BSTR) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetStealthMode(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutStealthMode(VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetStandbyMode(EnumStandbyMode*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutStandbyMode(EnumStandbyMode) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetStandbyTime(DATE*) { return E_NOTIMPL; }
HRESULT CManager::PolicyPutStandbyTime(DATE) { return E_NOTIMPL; }
HRESULT CManager::PolicyGetViewHtmlInfo(VARIANT_BOOL*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
