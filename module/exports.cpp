// The exported entry points of the in-process server.
#include "module/module.h"

extern "C" {

// Like the other entry points, passes the call on to the single _AtlModule object and returns its
// HRESULT unchanged, so behaviour changes belong there.
HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return _AtlModule.DllGetClassObject(clsid, iid, object);
}

HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(); }

HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }

HRESULT DllInstall(BOOL install, LPCWSTR commandLine) { return _AtlModule.DllInstall(install, commandLine); }

}  // extern "C"
