/*
 * Answers a COM server's exported calls from an object map that ends at a null class identifier. A
 * class request finds its entry there and wraps the entry's creator in a class factory;
 * registration walks the same map and calls each entry's update function. UpdateClassRegistry
 * takes the identifiers and the per-user flag from the global module object, so a flag raised by
 * DllInstall is seen there without being passed along.
 */
#include "platform/com/atlmodule.h"

#include "platform/com/registration.h"

CAtlDllModule::CAtlDllModule(const _ATL_OBJMAP_ENTRY* objectMap, const GUID& libid, const GUID& appid)
    : m_objectMap(objectMap), m_libid(libid), m_appid(appid) {}

HRESULT CAtlDllModule::DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT CAtlDllModule::DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (const _ATL_OBJMAP_ENTRY* entry = m_objectMap; entry != nullptr && entry->pclsid != nullptr; ++entry) {
    if (*entry->pclsid == clsid) return platform::com::CreateClassFactory(entry->pfnCreateInstance, riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CAtlDllModule::UpdateAll(BOOL reg) {
  for (const _ATL_OBJMAP_ENTRY* entry = m_objectMap; entry != nullptr && entry->pclsid != nullptr; ++entry) {
    if (const HRESULT hr = entry->pfnUpdateRegistry(reg); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CAtlDllModule::DllRegisterServer() { return UpdateAll(TRUE); }

HRESULT CAtlDllModule::DllUnregisterServer() { return UpdateAll(FALSE); }

namespace {

bool IsUserSwitch(LPCWSTR text) {
  static constexpr char16_t kUser[] = u"user";
  if (text == nullptr) return false;
  for (int i = 0;; ++i) {
    const char16_t c = text[i];
    const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    // The terminator is compared too: "USER" matches, "users" fails at index 4, and "us" fails at
    // index 2, before anything past its end is read.
    if (lower != kUser[i]) return false;
    if (c == 0) return true;
  }
}

}  // namespace

HRESULT CAtlDllModule::DllInstall(BOOL install, LPCWSTR commandLine) {
  // The per-user switch holds for this call only, so that a later
  // DllRegisterServer of the same process registers for the machine again.
  const bool wasPerUser = m_perUser;
  if (IsUserSwitch(commandLine)) m_perUser = true;
  HRESULT hr;
  if (install) {
    hr = DllRegisterServer();
    // Runs over the whole map again; its own result is dropped, so the caller gets the
    // registration's error.
    if (FAILED(hr)) DllUnregisterServer();
  } else {
    hr = DllUnregisterServer();
  }
  m_perUser = wasPerUser;
  return hr;
}

namespace platform::com {

HRESULT UpdateClassRegistry(const ClassRegistration& registration, BOOL reg) {
  // A null module pointer and a module of another type both give null here.
  const auto* module = dynamic_cast<const CAtlDllModule*>(_pAtlModule);
  if (module == nullptr) return E_UNEXPECTED;
  const RegistrationTarget target{ModulePath(), module->GetLibid(), module->GetAppid(),
                                  module->PerUserRegistration()};
  return reg ? RegisterClassKeys(registration, target) : UnregisterClassKeys(registration, target);
}

}  // namespace platform::com
