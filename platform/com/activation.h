// Activation for clients: finding a class in the registry, loading its
// in-process server and creating objects through its class factory.
#pragma once

#include "platform/com/class_factory.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Remote activation does not exist here; the server information is ignored.
struct COSERVERINFO;

// The class object of `rclsid`, queried for `riid`. The class's
// InprocServer32 is looked up under HKEY_CURRENT_USER\Software\Classes
// first, then under the machine's classes (its default value, REG_SZ or
// REG_EXPAND_SZ, taken as it is); its module is loaded (once per process; it
// stays loaded) and its DllGetClassObject answers.
// E_POINTER for a null `ppv` (otherwise *ppv is null unless it succeeds);
// REGDB_E_CLASSNOTREG for a class registered in neither place or a context
// without CLSCTX_INPROC_SERVER; CO_E_DLLNOTFOUND for a module that does not
// load; CO_E_ERRORINDLL for one without DllGetClassObject; else what
// DllGetClassObject answers (CLASS_E_CLASSNOTAVAILABLE, E_NOINTERFACE).
// Thread-safe.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, void** ppv);

// A new object of `rclsid` through its class factory, queried for `riid`.
// The errors of CoGetClassObject, then those of IClassFactory::CreateInstance
// (CLASS_E_NOAGGREGATION, E_NOINTERFACE, E_OUTOFMEMORY, ...).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

template <class Q>
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, Q** pp) {
  return CoCreateInstance(rclsid, pUnkOuter, dwClsContext, uuidof<Q>(), reinterpret_cast<void**>(pp));
}
