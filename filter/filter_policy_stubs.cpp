// The methods of the policy information, the work-time and traffic checks
// and the process, device and standby queries, not served yet.
#include "filter/filter.h"

HRESULT CFilter::get_PolicyInfo(BSTR, IPolicyInfo**) { return E_NOTIMPL; }
HRESULT CFilter::CheckWorkTimes(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::CheckTrafficLimit(BSTR, _CHECK_TRAFFIC*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountAllProcesses(ProcessesAccess, int*, int*) { return E_NOTIMPL; }
HRESULT CFilter::GetAllProcesses(ProcessesAccess, int*, PROCESS*, int*, BSTR*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountAllDevices(int*) { return E_NOTIMPL; }
HRESULT CFilter::GetAllDevices(int*, DEVICE*) { return E_NOTIMPL; }
HRESULT CFilter::UpdateAllDevices() { return E_NOTIMPL; }
HRESULT CFilter::GetNearStandbyPC(EnumStandbyMode*, DATE*) { return E_NOTIMPL; }

HRESULT CFilter::get_GUID(GUID*) { return E_NOTIMPL; }
HRESULT CFilter::get_GUIDBase(GUID*) { return E_NOTIMPL; }
HRESULT CFilter::get_CountPorts(int*) { return E_NOTIMPL; }
HRESULT CFilter::GetPorts(int*, int*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountTerms(int*) { return E_NOTIMPL; }
HRESULT CFilter::GetTerms(int*, BSTR*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountExtensions(int*) { return E_NOTIMPL; }
HRESULT CFilter::GetExtensions(int*, BSTR*) { return E_NOTIMPL; }
HRESULT CFilter::get_ViewBanner(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_AllowCookies(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_ViewHtmlInfo(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_PostQuery(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_ProcessingURL(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_DynamicFiltration(long*) { return E_NOTIMPL; }
HRESULT CFilter::get_ContentFiltering(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::get_TextOnBlockPage(BSTR*) { return E_NOTIMPL; }
HRESULT CFilter::get_UrlRedirect(BSTR*) { return E_NOTIMPL; }
HRESULT CFilter::get_StealthMode(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountFileTypes(int*) { return E_NOTIMPL; }
HRESULT CFilter::GetFileTypes(int*, _FILE_TYPE*) { return E_NOTIMPL; }
HRESULT CFilter::GetCountProcesses(ProcessesAccess, int*) { return E_NOTIMPL; }
HRESULT CFilter::GetProcesses(ProcessesAccess, int*, BSTR*) { return E_NOTIMPL; }
