// The filter status: its change against the filter-time schedule, its
// reading, and the filter-time hooks that the schedule is read through.
#include "manager/manager.h"

namespace Qub::Manager {

HRESULT CManager::ManagerChangeStatusFilter(StatusFilter, DOUBLE) { return E_NOTIMPL; }
HRESULT CManager::ManagerGetStatusFilter(StatusFilter*, DOUBLE*) { return E_NOTIMPL; }
HRESULT CManager::UpdateDataChangeStatusFilter(StatusFilter s, DOUBLE p) { return ManagerChangeStatusFilter(s, p); }
HRESULT CManager::UpdateDataGetStatusFilter(StatusFilter* s, DOUBLE* p) { return ManagerGetStatusFilter(s, p); }
HRESULT CManager::FilterTimesGetCountTimeParts(INT*) { return E_NOTIMPL; }
HRESULT CManager::FilterTimesGetWorkTimes(INT*, WORKTIME*) { return E_NOTIMPL; }
void CManager::NextFilterTimeBoundary(StatusFilter*, double*) {}

}  // namespace Qub::Manager
