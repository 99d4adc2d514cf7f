// IClassFactory and the class library's class factory over a creator
// function.
#pragma once

#include "platform/com/atlcom.h"

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};
KALVEX_DECLARE_UUID(IClassFactory, "00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = uuidof<IClassFactory>();

// A class's creator: the _CreatorClass::CreateInstance of the class.
using _ATL_CREATORFUNC = HRESULT(void* outer, REFIID riid, void** ppv);

// Creates objects of one class through its creator. The factory itself holds
// no module lock; LockServer raises and lowers the module's lock count.
class CComClassFactory : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  // E_POINTER for a null `ppvObject`; otherwise what the creator answers:
  // CLASS_E_NOAGGREGATION with *ppvObject null for an outer object,
  // E_OUTOFMEMORY, or the error of the object's construction or query.
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

namespace platform::com {
// A new class factory over `create`, queried for `riid`. E_POINTER for a
// null `ppv`, E_OUTOFMEMORY, E_NOINTERFACE (with *ppv null).
HRESULT CreateClassFactory(_ATL_CREATORFUNC* create, REFIID riid, void** ppv);
}  // namespace platform::com
