// The built server module with a Logs class behind a temporary registry: the
// database settings of an installation (path, settings text and key
// material), a database of the shipped schema with its settings row, the
// event-log file and the folder of the named events, all set up once per
// test process (the module keeps its settings for the process's life).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "module/logs_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "schema/settings_row.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "tests/fixtures/cipher_text.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/module_sandbox.h"

namespace kalvex::test {

// The administrator key material and the settings text that it decrypts to
// the password "Secret1" (the known answers of the cipher tests).
inline constexpr BYTE kAdminKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr char kSettingsText[] = "WkFMGEJ6X7ajZcaeEG8RQNHAKEQHcd1ZAfOMNucIWBAR6pp+AKT5kw==";

// One logged event-log entry.
struct LoggedEntry {
  std::string source;
  std::string type;
  std::string text;
};

class LogsModule : public CipherText<LogsModule>, public ModuleSandbox {
 public:
  // `settingsText` replaces the registry's settings text (damaged key
  // material); `createDatabase` false leaves the database file missing.
  explicit LogsModule(const char* settingsText = kSettingsText, bool createDatabase = true) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const std::u16string path = platform::com::Utf8ToUtf16(m_path);
    std::vector<BYTE> blob(std::rbegin(kAdminKey), std::rend(kAdminKey));  // the registry holds it reversed
    std::vector<BYTE> settings(settingsText, settingsText + std::strlen(settingsText) + 1);
    RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(2 * (path.size() + 1)));
    RegSetValueExW(key, u"Settings", 0, REG_BINARY, settings.data(), static_cast<DWORD>(settings.size()));
    RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
    EXPECT_EQ(1, m_crypto.SetPassword(kSettingsText, kAdminKey, sizeof kAdminKey));

    m_module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, m_module) << dlerror();
    if (m_module != nullptr) {
      auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer"));
      EXPECT_EQ(S_OK, registerServer());
    }
    if (createDatabase) CreateDatabase();
  }
  ~LogsModule() {
    if (m_module != nullptr) dlclose(m_module);
  }

  // The database of the shipped schema with a settings row whose DebugLog
  // is `debugLog`.
  void CreateDatabase(LONG debugLog = 1) {
    CreateEmptyDatabase(m_path);
    Qub::OLEDB::OLEDBDataSource source;
    ASSERT_EQ(S_OK, source.Open(ConnectionStringFor(m_path)));
    Qub::OLEDB::OLEDBSession session;
    source.OpenSession(session);
    OLEDBCryptoRecordTable<CManagerVrelAccessor> table(session, &m_crypto);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetDefaults(1, Active, 1, false, WindowsIdentification);
    table.CManagerVrelAccessor::InsertRow();
    SetDebugLog(debugLog);
  }
  // Creates the database unless it exists.
  void EnsureDatabase() {
    if (access(m_path.c_str(), F_OK) != 0) CreateDatabase();
  }
  void SetDebugLog(LONG value) { Exec("UPDATE USysTable1 SET Field4='" + EncInt(value) + "'"); }

  // A new Logs object through the registry, as a client creates it.
  template <class Q>
  HRESULT Create(Q** object) {
    return CoCreateInstance(CLSID_Logs, nullptr, CLSCTX_INPROC_SERVER, object);
  }

  void Exec(const std::string& sql) { ExecDirect(m_path, sql); }
  std::string Query(const std::string& sql) { return QueryDirect(m_path, sql); }
  long long Count(const std::string& tableAndCondition) {
    return std::stoll(Query("SELECT COUNT(*) FROM " + tableAndCondition));
  }
  std::u16string DecText(const std::string& cipher) {
    CStringW text;
    m_crypto.DecryptStr(text, cipher.c_str());
    return text;
  }

  // The entries written to the event-log file so far.
  std::vector<LoggedEntry> Entries() const {
    std::ifstream in(m_events, std::ios::binary);
    std::vector<LoggedEntry> entries;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 5; ++i) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      if (fields.size() == 5) entries.push_back({fields[0], fields[1], line.substr(start)});
    }
    return entries;
  }
  // The texts of the entries after the first `skip`.
  std::vector<std::string> TextsSince(std::size_t skip) const {
    std::vector<std::string> texts;
    const std::vector<LoggedEntry> all = Entries();
    for (std::size_t i = skip; i < all.size(); ++i) texts.push_back(all[i].text);
    return texts;
  }

  std::string m_path = m_dir.File("kalvex.db");
  ScopedEnv m_defaultKey{kColumnKeyVariable, ""};
  CColumnCrypto m_crypto;
  void* m_module = nullptr;
};

// The one setup of a test process: the module keeps the settings it loaded
// first for the process's life. Built on first use with the arguments of
// that use.
inline LogsModule& SharedLogsModule(const char* settingsText = kSettingsText, bool createDatabase = true) {
  static LogsModule module(settingsText, createDatabase);
  return module;
}

}  // namespace kalvex::test
