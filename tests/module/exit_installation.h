// A new installation in a folder of its own, for the programs that end the
// process with objects of the module alive (exit_with_globals.cpp,
// exit_from_thread.cpp): the registry, event log, named events and device
// security store in the folder, a database made from the shipped schema and
// initialised by a Manager, the categorisation servers on the loopback
// address (nothing answers, so no name is looked up), the module registered
// and the debug log switched on, so that releases write their entries.
// A failed step ends the program with exit code 1.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "module/filter_interfaces.h"
#include "module/logs_interfaces.h"
#include "module/manager_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "tests/fixtures/database.h"

namespace kalvex::test {

inline void Check(HRESULT hr, const char* step) {
  if (SUCCEEDED(hr)) return;
  std::fprintf(stderr, "%s failed: 0x%08X\n", step, static_cast<unsigned>(hr));
  std::fflush(stderr);
  _Exit(1);
}

// The user of the installation's calls: the process user.
inline std::u16string InstallationUser() { return platform::registry::ProcessUserSid(); }

inline void WriteProductValue(const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  const LONG opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                      nullptr);
  Check(HRESULT_FROM_WIN32(static_cast<DWORD>(opened)), "opening the product key");
  const LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  Check(HRESULT_FROM_WIN32(static_cast<DWORD>(rc)), "writing a product value");
}

// A Manager authorised as the administration client.
inline CComPtr<IAuthorize> AuthorisedManager() {
  CComPtr<IAuthorize> manager;
  Check(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &manager), "creating a Manager");
  VARIANT_BOOL accepted = VARIANT_FALSE;
  Check(manager->Authorize(CComBSTR(InstallationUser().c_str()), CComBSTR(u"7A172EF4-3613-4F17-A896-3EB9E921D553"),
                           &accepted),
        "IAuthorize::Authorize");
  if (accepted != VARIANT_TRUE) Check(E_ACCESSDENIED, "accepting the administration client");
  return manager;
}

// Makes `folder` anew (what a previous run left is removed) and installs
// into it.
inline void Install(const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  setenv("KALVEX_REGISTRY", (folder + "/registry.db").c_str(), 1);
  setenv("KALVEX_EVENTLOG", (folder + "/events.log").c_str(), 1);
  setenv("KALVEX_KERNEL_DIR", (folder + "/kernel").c_str(), 1);
  setenv("KALVEX_SECURITY_STORE", (folder + "/security.db").c_str(), 1);
  const std::string database = folder + "/kalvex.db";
  CreateEmptyDatabase(database);
  WriteProductValue(u"DB", platform::com::Utf8ToUtf16(database));
  WriteProductValue(u"AddressDNS", u"127.0.0.1");

  void* module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) Check(E_FAIL, dlerror());
  auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  Check(registerServer != nullptr ? registerServer() : E_FAIL, "DllRegisterServer");

  CComPtr<IDBInit> installer;
  Check(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &installer), "creating the installer");
  Check(installer->Init(CComBSTR(InstallationUser().c_str()), CComBSTR(u"C3B05E79-4D1A-4e28-B6F3-0A9C27D5E184"), 2,
                        CComBSTR(u"exit test password"), CComBSTR(u"127.0.0.1"), 1, VARIANT_FALSE),
        "IDBInit::Init");
  Check(installer->InitGroup(), "IDBInit::InitGroup");
  CComPtr<IManager2> manager;
  Check(AuthorisedManager()->QueryInterface(&manager), "IManager2");
  Check(manager->put_DebugLog(VARIANT_TRUE), "IManager2::put_DebugLog");
}

// Installs into the one folder the program is given; a wrong command line
// ends it with exit code 2.
inline void InstallFromArguments(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    _Exit(2);
  }
  Install(argv[1]);
}

}  // namespace kalvex::test
