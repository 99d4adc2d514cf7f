// The exported entry points of the in-process server.
#include "platform/com/com.h"

extern "C" {

HRESULT DllCanUnloadNow() { return S_OK; }

HRESULT DllGetClassObject(REFCLSID /*clsid*/, REFIID /*iid*/, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllRegisterServer() { return S_OK; }

HRESULT DllUnregisterServer() { return S_OK; }

HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
  (void)commandLine;
  return install ? DllRegisterServer() : DllUnregisterServer();
}

}  // extern "C"
