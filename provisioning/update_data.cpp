// The update feed: server switch, categories and terms, URL cache maintenance.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::UpdateDataSelectNextTarn() { return E_NOTIMPL; }
HRESULT CManager::UpdateDataPutTerms(INT, _TERM_INFO*) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataClearAllTerms() { return E_NOTIMPL; }
HRESULT CManager::UpdateDataClearCacheURL(DATE, INT) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataActualizeCacheURL(DATE, INT) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataPutCategories(INT, _CATEGORY_INFO*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
