// The black and white URL lists of the current policy.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ListUrlsGetCountWhiteURLs(INT*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsGetCountBlackURLs(INT*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsGetWhiteURLs(INT*, LIST_URL*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsGetBlackURLs(INT*, LIST_URL*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsPutBlackURLs(INT, LIST_URL*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsPutWhiteURLs(INT, LIST_URL*) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsAddBlackURL(BSTR) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsAddWhiteURL(BSTR) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsRemoveBlackURL(BSTR) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsAddBlackTimeURL(BSTR, DATE, DATE) { return E_NOTIMPL; }
HRESULT CManager::ListUrlsAddWhiteTimeURL(BSTR, DATE, DATE) { return E_NOTIMPL; }

}  // namespace Qub::Manager
