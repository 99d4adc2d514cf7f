#include "filter/filter.h"

HRESULT CFilter::CheckURL(BSTR, BSTR, _CHECK_PARAMS*) { return E_NOTIMPL; }
