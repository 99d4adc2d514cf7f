// The in-process server module: its object map and the five exported entry
// points over it (class objects, unloading, registration).
//
// The server declares
//   BEGIN_OBJECT_MAP(ObjectMap)
//     OBJECT_ENTRY(CLSID_Thing, CThing)
//   END_OBJECT_MAP()
//   CAtlDllModule _AtlModule(ObjectMap, LIBID_Things, APPID_Things);
// and its exported functions hand on to _AtlModule.
#pragma once

#include "platform/com/class_factory.h"

// One class of the module: its identifier, its registration and its creator.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnCreateInstance;
};

#define BEGIN_OBJECT_MAP(x) const _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, class) {&(clsid), &class ::UpdateRegistry, &class ::_CreatorClass::CreateInstance},
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr}};

class CAtlDllModule : public CAtlModule {
 public:
  // `objectMap` ends with a null entry and outlives the module object.
  CAtlDllModule(const _ATL_OBJMAP_ENTRY* objectMap, const GUID& libid, const GUID& appid);

  // S_OK when no object lives and no lock is held, else S_FALSE.
  HRESULT DllCanUnloadNow();
  // A class factory of the class `clsid`, queried for `riid`. E_POINTER for
  // a null `ppv`; CLASS_E_CLASSNOTAVAILABLE (*ppv null) for a class that the
  // object map does not hold; E_NOINTERFACE for an interface the factory
  // does not have.
  HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  // Writes (removes) the keys of every class of the object map, under the
  // machine's classes key, or the user's while DllInstall asks for a
  // per-user registration. Stops at the first failure and returns it.
  HRESULT DllRegisterServer();
  HRESULT DllUnregisterServer();
  // Registers (`install` TRUE; a failed registration is undone) or
  // unregisters. A command line of "user" (any case) makes this one call
  // work on the current user's classes key.
  HRESULT DllInstall(BOOL install, LPCWSTR commandLine);

  const GUID& GetLibid() const { return m_libid; }
  const GUID& GetAppid() const { return m_appid; }
  // True while DllInstall runs a per-user registration.
  bool PerUserRegistration() const { return m_perUser; }

 private:
  HRESULT UpdateAll(BOOL reg);

  const _ATL_OBJMAP_ENTRY* m_objectMap;
  GUID m_libid;
  GUID m_appid;
  bool m_perUser = false;
};
