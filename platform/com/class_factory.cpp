/*
 * Creates COM objects through a stored creator function and builds the class factory that carries
 * it. CreateClassFactory makes the factory and sets its creator before the interface query, since
 * CreateInstance answers E_UNEXPECTED while the creator is null.
 */
#include "platform/com/class_factory.h"

HRESULT CComClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
  return m_pfnCreateInstance(pUnkOuter, riid, ppvObject);
}

HRESULT CComClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    platform::com::LockModule();
  } else {
    // Each unlock must pair with an earlier lock, as both change the module's one count.
    platform::com::UnlockModule();
  }
  return S_OK;
}

namespace platform::com {

HRESULT CreateClassFactory(_ATL_CREATORFUNC* create, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  auto* factory = internal::NewObject<CComObjectNoLock<CComClassFactory>>();
  if (factory == nullptr) return E_OUTOFMEMORY;
  factory->m_pfnCreateInstance = create;
  return internal::FinishCreation(factory, riid, ppv);
}

}  // namespace platform::com
