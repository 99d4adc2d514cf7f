// The setting of the database initialisation tests: one per test program,
// since the server module keeps its state for the life of the process. A
// temporary directory holds the registry, the event-log file, the kernel
// objects, the security store and the databases; each test points the
// registry value "DB" at a new database made from the shipped schema (a
// filled database refuses a second initialisation). Readers of the product
// key's values in both views, of table rows and of whole databases check
// what the installer left. Header only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "module/manager_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "support/column_crypto.h"
#include "tests/fixtures/cipher_text.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace kalvex::test {

// The built-in identifiers of the installer and of the administration
// client (no module settings in the registry, so the defaults hold).
inline constexpr char16_t kInstallerId[] = u"C3B05E79-4D1A-4e28-B6F3-0A9C27D5E184";
inline constexpr char16_t kGuiId[] = u"7A172EF4-3613-4F17-A896-3EB9E921D553";
inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";
inline constexpr GUID kBuiltInGuid = MakeGuid("25D8A183-6F75-4F9E-9611-9D212E910A70");

// A cipher context keyed from a password, as the installer keys the
// columns of its database.
class PasswordCipher : public CipherText<PasswordCipher> {
 public:
  explicit PasswordCipher(const std::u16string& password) {
    m_crypto.DeriveKeys(reinterpret_cast<const BYTE*>(password.data()), static_cast<DWORD>(2 * password.size()));
  }
  std::u16string DecText(const std::string& cipher) {
    CStringW text;
    m_crypto.DecryptStr(text, cipher.c_str());
    return std::u16string(text);
  }
  CColumnCrypto m_crypto;
};

class ProvisioningWorld {
 public:
  static ProvisioningWorld& Get() {
    static ProvisioningWorld* world = new ProvisioningWorld();
    return *world;
  }

  // Loads the built module and registers its classes (once).
  void RegisterModule(const char* path) {
    if (m_module != nullptr) return;
    m_module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_module) << dlerror();
    auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer());
  }

  // A new database from the shipped schema, named by "DB" from now on.
  std::string NewDatabase() {
    const std::string path = m_dir.File("kalvex" + std::to_string(++m_databases) + ".db");
    CreateEmptyDatabase(path);
    PointAt(path);
    return path;
  }
  // Writes "DB" = `path` in the 64-bit view.
  void PointAt(const std::string& path) {
    const std::u16string text = platform::com::Utf8ToUtf16(path);
    SetValue(u"DB", REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 2 * (text.size() + 1));
  }
  std::string File(const std::string& name) const { return m_dir.File(name); }

  void SetValue(const char16_t* name, DWORD type, const BYTE* data, size_t size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0,
                                                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                                                nullptr)));
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueExW(key, name, 0, type, data, static_cast<DWORD>(size))));
    RegCloseKey(key);
  }
  void DeleteValue(const char16_t* name, REGSAM view = KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, name);
      RegCloseKey(key);
    }
  }
  // The bytes of a value of the product key, none when it is missing.
  std::optional<std::vector<BYTE>> Value(const char16_t* name, REGSAM view = KEY_WOW64_64KEY) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::vector<BYTE>> result;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      result.emplace(size);
      if (RegQueryValueExW(key, name, nullptr, &type, result->data(), &size) != ERROR_SUCCESS) result.reset();
    }
    RegCloseKey(key);
    return result;
  }
  // The key material values in both views.
  std::vector<std::optional<std::vector<BYTE>>> KeyMaterial() const {
    return {Value(u"Vrel Administrator"), Value(u"Vrel Administrator", KEY_WOW64_32KEY), Value(u"Settings"),
            Value(u"Settings", KEY_WOW64_32KEY)};
  }

  // The texts of the event-log entries written so far, and those after
  // the first `from`.
  std::vector<std::string> Entries() const { return EventLogTexts(m_events); }
  std::vector<std::string> EntriesSince(size_t from) const {
    std::vector<std::string> all = Entries();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

 private:
  ProvisioningWorld() = default;

  TempDir m_dir;
  ScopedEnv m_registry{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  std::string m_events = m_dir.File("events.log");
  ScopedEnv m_eventLog{"KALVEX_EVENTLOG", m_events};
  ScopedEnv m_kernel{"KALVEX_KERNEL_DIR", m_dir.File("kernel")};
  ScopedEnv m_security{"KALVEX_SECURITY_STORE", m_dir.File("security.db")};
  int m_databases = 0;
  void* m_module = nullptr;
};

// Every row of every table of the database at `path`, as text, in table and
// row-id order: equal dumps mean equal contents.
inline std::string DumpDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  std::string dump;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  for (const std::string& table : tables) {
    dump += "[" + table + "]\n";
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\" ORDER BY rowid").c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        dump += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        dump += "|";
      }
      dump += "\n";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return dump;
}

// The rows of `sql` on the database at `path`, each row its columns as text.
inline std::vector<std::vector<std::string>> Rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
        }
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

inline LONG Count(const std::string& path, const std::string& table) {
  return std::stol(QueryDirect(path, "SELECT COUNT(*) FROM " + table));
}

// A new Manager authorised as the administration client (an account SID,
// kGuiId), asked for its facet `Facet`; null when a step failed (which fails
// the test).
template <class Facet>
CComPtr<Facet> NewAdministrator() {
  CComPtr<IAuthorize> authorize;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &authorize));
  CComPtr<Facet> facet;
  if (!authorize) return facet;
  CComBSTR sid(u"S-1-5-21-1-2-3-1000");
  CComBSTR module(kGuiId);
  VARIANT_BOOL accepted = VARIANT_FALSE;
  EXPECT_EQ(S_OK, authorize->Authorize(sid, module, &accepted));
  EXPECT_EQ(VARIANT_TRUE, accepted);
  EXPECT_EQ(S_OK, authorize->QueryInterface(&facet));
  return facet;
}

// Calls IDBInit::Init on `init` with the texts as BSTRs (null for null).
inline HRESULT CallInit(IDBInit* init, const char16_t* progID, LONG locality, const char16_t* password,
                        const char16_t* server, INT port, VARIANT_BOOL safeSearch, const char16_t* usid = nullptr) {
  const auto make = [](const char16_t* text) { return text != nullptr ? SysAllocString(text) : nullptr; };
  BSTR sid = make(usid);
  BSTR module = make(progID);
  BSTR secret = make(password);
  BSTR address = make(server);
  const HRESULT hr = init->Init(sid, module, locality, secret, address, port, safeSearch);
  SysFreeString(sid);
  SysFreeString(module);
  SysFreeString(secret);
  SysFreeString(address);
  return hr;
}

}  // namespace kalvex::test
