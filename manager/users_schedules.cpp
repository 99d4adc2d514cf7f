// Users, the work times of a policy and the filter times.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::UserGetSID(BSTR*) { return E_NOTIMPL; }
HRESULT CManager::UserNext(IUser**) { return E_NOTIMPL; }
HRESULT CManager::UserReset() { return E_NOTIMPL; }
HRESULT CManager::UserSkip(ULONG) { return E_NOTIMPL; }
HRESULT CManager::WorkTimesGetCountTimeParts(INT*) { return E_NOTIMPL; }
HRESULT CManager::WorkTimesGetWorkTimes(INT*, WORKTIME*) { return E_NOTIMPL; }
HRESULT CManager::WorkTimesSetWorkTimes(INT, WORKTIME*) { return E_NOTIMPL; }
HRESULT CManager::FilterTimesSetWorkTimes(INT, WORKTIME*) { return E_NOTIMPL; }

}  // namespace Qub::Manager
