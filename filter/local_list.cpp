#include "filter/filter.h"

HRESULT CFilter::CheckLocalList(BSTR, BSTR, _CHECK_PARAMS*) { return E_NOTIMPL; }
