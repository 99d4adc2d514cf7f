// The machine a SystemProperty test program runs on: one temporary
// directory with the registry, event log, device security store and named
// events of the program, a database from the shipped schema named by the
// server's registry settings, and the built module registered there.
//
// The module keeps the database settings it loaded for the life of the
// process, so a program builds this once (SystemWorld::Get) and its tests
// empty the tables and hives they use (Reset*).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "module/system_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "schema/schema_sql.h"
#include "support/column_crypto.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace kalvex::test {

// SIDs of the hives the tests load.
inline const std::u16string kUser1 = u"S-1-5-21-1111111111-2222222222-3333333333-1001";  // 46 characters
inline const std::u16string kUser2 = u"S-1-5-21-1111111111-2222222222-3333333333-1002";
inline const std::u16string kUser3 = u"S-1-5-21-1111111111-2222222222-3333333333-1003";

inline constexpr char16_t kSystemKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr char16_t kExplorerKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr char16_t kPolicySystemKey[] = u"Software\\Policies\\Microsoft\\Windows\\System";

struct HiveValue {
  const char16_t* key;
  const char16_t* name;
  DWORD data;
};
// The eleven values, in table order.
inline const std::vector<HiveValue> kAllValues = {
    {kSystemKey, u"DisableTaskMgr", 1},
    {kSystemKey, u"DisableRegistryTools", 2},
    {kExplorerKey, u"NoControlPanel", 1},
    {kExplorerKey, u"NoFind", 1},
    {kExplorerKey, u"NoSearchFilesInStartMenu", 1},
    {kExplorerKey, u"NoSearchProgramsInStartMenu", 1},
    {kExplorerKey, u"NoSearchInternetInStartMenu", 1},
    {kExplorerKey, u"NoStartMenuNetworkPlaces", 1},
    {kExplorerKey, u"NoNetworkConnections", 1},
    {kExplorerKey, u"NoRun", 1},
    {kPolicySystemKey, u"DisableCMD", 2},
};

class SystemWorld {
 public:
  // Built on first use, before any test creates an object.
  static SystemWorld& Get() {
    static SystemWorld world;
    return world;
  }

  const std::string& DatabasePath() const { return m_databasePath; }
  const std::string& EventLogPath() const { return m_eventLogPath; }

  // The key material and its settings text; `settingsText` replaces the
  // valid one (a damaged text for the tests of a failed re-key).
  void WriteSettings(const std::string& settingsText = "") {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const std::u16string path = platform::com::Utf8ToUtf16(m_databasePath);
    std::vector<BYTE> settings(m_settingsText.begin(), m_settingsText.end());
    if (!settingsText.empty()) settings.assign(settingsText.begin(), settingsText.end());
    settings.push_back(0);
    const std::vector<BYTE> blob(kAdminKey.rbegin(), kAdminKey.rend());  // stored reversed
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                            static_cast<DWORD>(2 * (path.size() + 1))));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Settings", 0, REG_BINARY, settings.data(),
                                            static_cast<DWORD>(settings.size())));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(),
                                            static_cast<DWORD>(blob.size())));
    RegCloseKey(key);
  }

  // The class identifier that the version-independent ProgID names.
  static CLSID ClassOfProgId(const char16_t* progId) {
    HKEY key = nullptr;
    CLSID clsid = GUID_NULL;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::u16string(progId) + u"\\CLSID").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return clsid;
    }
    char16_t text[64] = {};
    DWORD size = sizeof text - 2;
    if (RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS) {
      CLSIDFromString(text, &clsid);
    }
    RegCloseKey(key);
    return clsid;
  }

  // Creates an object through "zedidororud.system".
  static HRESULT Create(ISystemProperty** object) {
    return CoCreateInstance(ClassOfProgId(u"zedidororud.system"), nullptr, CLSCTX_INPROC_SERVER, object);
  }

  // The entries written so far, one line each ("source\ttype\t...").
  std::vector<std::string> Entries() const {
    std::ifstream in(m_eventLogPath, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearEntries() const { std::ofstream(m_eventLogPath, std::ios::binary | std::ios::trunc); }

  // The test's own cipher, keyed as the server's objects are.
  CColumnCrypto& Crypto() { return m_crypto; }

 private:
  static inline const std::vector<BYTE> kAdminKey = {0x5A, 0x13, 0xC7, 0x02, 0x9E, 0x41, 0xB8, 0x66,
                                                     0x0D, 0xF1, 0x27, 0x83, 0x3C, 0xA4, 0x58, 0xE9};

  SystemWorld() {
    const std::u16string password = u"Пароль-система";
    CColumnCrypto writer;
    writer.DeriveKeys(kAdminKey.data(), static_cast<DWORD>(kAdminKey.size()));
    char settings[1024] = {};
    writer.EncryptBytes(password.c_str(), settings, static_cast<DWORD>(2 * (password.size() + 1)), sizeof settings);
    m_settingsText = settings;
    m_crypto.SetPassword(settings, kAdminKey.data(), static_cast<DWORD>(kAdminKey.size()));

    CreateEmptyDatabase(m_databasePath);
    WriteSettings();
    m_module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (m_module != nullptr) {
      auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
      m_registered = registerServer != nullptr ? registerServer() : E_FAIL;
    }
  }

 public:
  HRESULT Registered() const { return m_module == nullptr ? E_FAIL : m_registered; }

 private:
  TempDir m_dir;
  ScopedEnv m_registry{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  ScopedEnv m_eventLog{"KALVEX_EVENTLOG", m_dir.File("events.log")};
  ScopedEnv m_security{"KALVEX_SECURITY_STORE", m_dir.File("security.db")};
  ScopedEnv m_kernel{"KALVEX_KERNEL_DIR", m_dir.File("kernel")};
  std::string m_databasePath = m_dir.File("kalvex.db");
  std::string m_eventLogPath = m_dir.File("events.log");
  std::string m_settingsText;
  CColumnCrypto m_crypto;
  void* m_module = nullptr;
  HRESULT m_registered = E_FAIL;
};

}  // namespace kalvex::test
