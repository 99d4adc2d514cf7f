#include "platform/com/atlcom.h"

CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() { _pAtlModule = this; }

CAtlModule::~CAtlModule() {
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

HRESULT CComObjectRootBase::InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid,
                                                   void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pThis == nullptr || entries == nullptr || entries[0].piid == nullptr) return E_NOINTERFACE;
  const _ATL_INTMAP_ENTRY* found = nullptr;
  if (iid == IID_IUnknown) {
    found = &entries[0];
  } else {
    for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid != nullptr; ++entry) {
      if (*entry->piid == iid) {
        found = entry;
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  IUnknown* itf = found->cast(pThis);
  itf->AddRef();
  *ppv = itf;
  return S_OK;
}
