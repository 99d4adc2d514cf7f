#include "platform/com/activation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/com/unicode.h"
#include "platform/registry/registry.h"

namespace {

using GetClassObjectFunction = HRESULT(REFCLSID, REFIID, void**);

// The InprocServer32 path of a class under one classes key; false when the
// class has none there.
bool ServerPath(HKEY root, const char16_t* classesPath, REFCLSID clsid, std::u16string& path) {
  const std::u16string keyPath = std::u16string(classesPath) + u"\\CLSID\\" + platform::com::GuidText(clsid) +
                                 u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  bool found = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
               (type == REG_SZ || type == REG_EXPAND_SZ);
  if (found) {
    // Rounded up, so that a value of an odd size still fits the buffer; its
    // last half character is dropped.
    std::u16string text((size + 1) / sizeof(char16_t), u'\0');
    size = static_cast<DWORD>(text.size() * sizeof(char16_t));
    found = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) ==
            ERROR_SUCCESS;
    text.resize(found ? size / sizeof(char16_t) : 0);
    while (!text.empty() && text.back() == 0) text.pop_back();
    path = text;
  }
  RegCloseKey(key);
  return found;
}

// The DllGetClassObject of a module, loading it the first time. Modules are
// never unloaded: objects and class factories handed out keep pointing into
// them.
HRESULT ClassObjectFunction(const std::u16string& path, GetClassObjectFunction** function) {
  static std::mutex lock;
  static std::map<std::u16string, GetClassObjectFunction*> loaded;
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = loaded.find(path); it != loaded.end()) {
    *function = it->second;
    return S_OK;
  }
  if (path.empty()) return CO_E_DLLNOTFOUND;
  void* module = dlopen(platform::com::Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return CO_E_DLLNOTFOUND;
  auto* entry = reinterpret_cast<GetClassObjectFunction*>(dlsym(module, "DllGetClassObject"));
  if (entry == nullptr) {
    dlclose(module);
    return CO_E_ERRORINDLL;
  }
  loaded.emplace(path, entry);
  *function = entry;
  return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* /*pServerInfo*/, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  if (!ServerPath(HKEY_CURRENT_USER, u"Software\\Classes", rclsid, path) &&
      !ServerPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes", rclsid, path)) {
    return REGDB_E_CLASSNOTREG;
  }
  GetClassObjectFunction* getClassObject = nullptr;
  if (const HRESULT hr = ClassObjectFunction(path, &getClassObject); FAILED(hr)) return hr;
  return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}
