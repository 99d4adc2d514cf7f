// Categories and terms: the category facet and its enumeration.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerEnumerateCategories(IEnumCategories**) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetStandartCategories(_StandartCategories, ICategory**) { return E_NOTIMPL; }
HRESULT CManager::CategoryGetGUID(BSTR*) { return E_NOTIMPL; }
HRESULT CManager::CategoryGetCountTerms(INT*) { return E_NOTIMPL; }
HRESULT CManager::CategoryGetTerms(INT*, BSTR*) { return E_NOTIMPL; }
HRESULT CManager::CategoryPutTerms(INT, BSTR*) { return E_NOTIMPL; }
HRESULT CManager::CategoryNext(ICategory**) { return E_NOTIMPL; }
HRESULT CManager::CategoryReset() { return E_NOTIMPL; }
HRESULT CManager::CategorySkip(ULONG) { return E_NOTIMPL; }

}  // namespace Qub::Manager
