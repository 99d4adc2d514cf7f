// The one setup of a filter test program: a temporary registry, event-log
// file, kernel-object folder and security store; a database from the
// shipped schema with a settings row (debug log on, so unforced entries are
// written), named in the registry with key material; and helpers that
// write the policy tables directly through SQLite, values encrypted with
// the keys the server derives from that material. Module and settings
// state persist per process, so every test program builds this once
// (FilterDatabase::Get) and each test clears the policy tables it uses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "support/column_crypto.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace kalvex::test {

inline constexpr BYTE kFilterAdminKey[] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                           0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
inline constexpr char16_t kFilterPassword[] = u"filter-test-password";

// One event-log entry: the user SID field and the text.
struct LogEntry {
  std::string sid;
  std::string text;
};

class FilterDatabase {
 public:
  // The setup of this program, built by the first call.
  static FilterDatabase& Get() {
    static FilterDatabase instance;
    return instance;
  }

  const std::string& path() const { return m_path; }
  void Exec(const std::string& sql) { ExecDirect(m_path, sql); }
  std::string Query(const std::string& sql) { return QueryDirect(m_path, sql); }

  // Deletes every row of the tables the filter tests write, the settings
  // row excepted, and the event-log entries so far.
  void Clear() {
    std::string sql = "BEGIN;";
    for (int table : {2, 3, 4, 6, 8, 9, 10, 19, 20, 21, 22, 23, 27, 28, 31, 34, 35}) {
      sql += "DELETE FROM USysTable" + std::to_string(table) + ";";
    }
    Exec(sql + "COMMIT;");
    std::ofstream(m_events, std::ios::trunc);
  }

  // Cipher texts, as 8-bit strings ready for SQL text ('...' included).
  std::string Int(LONG value) {
    char buffer[45] = {};
    m_crypto.EncryptInt(&value, buffer, sizeof buffer);
    return Quoted(buffer);
  }
  std::string Short(SHORT value) {
    char buffer[42] = {};
    m_crypto.EncryptShort(&value, buffer, sizeof buffer);
    return Quoted(buffer);
  }
  std::string Date(DATE value) {
    char buffer[52] = {};
    m_crypto.EncryptDouble(&value, buffer, sizeof buffer);
    return Quoted(buffer);
  }
  std::string Text(const std::u16string& text) {
    CStringW cipher;
    m_crypto.EncryptStr(text, cipher);
    return Quoted(platform::com::Utf16ToUtf8(std::u16string_view(cipher)));
  }

  // The flags and texts of a policy row; every integer column gets a value.
  struct Policy {
    LONG id;
    const char16_t* guid = u"{00000000-0000-0000-0000-000000000000}";
    const char16_t* baseGuid = u"{00000000-0000-0000-0000-000000000000}";
    LONG denyBanner = 0, allowCookies = 0, viewHtmlInfo = 0, postQuery = 0, processingUrl = 0;
    LONG dynamicFiltration = 0, contentFiltering = 0, stealthMode = 0;
    const char16_t* textOnBlockPage = u"";
    const char16_t* urlRedirect = u"";
    SHORT standbyMode = 0;
    DATE standbyTime = 0.0;
  };
  void AddPolicy(const Policy& p) {
    Exec("INSERT INTO USysTable4 (Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,"
         "Field12,Field13,Field14,Field15,Field16,Field17,Field18,Field19,Field20,Field21) VALUES (" +
         std::to_string(p.id) + ",0,0,0,0," + Int(p.denyBanner) + "," + Int(p.allowCookies) + "," + Int(0) + ",0," +
         Int(p.viewHtmlInfo) + "," + Int(p.postQuery) + "," + Int(p.processingUrl) + "," + Int(p.dynamicFiltration) +
         "," + Int(p.contentFiltering) + "," + Text(p.textOnBlockPage) + "," + Text(p.urlRedirect) + "," +
         Int(p.stealthMode) + "," + Text(p.guid) + "," + Text(p.baseGuid) + "," + Short(p.standbyMode) + "," +
         Date(p.standbyTime) + ");");
  }
  void SetDefaultPolicy(LONG policy) {
    Exec("INSERT INTO USysTable9 (Field1) VALUES (" + std::to_string(policy) + ");");
  }
  void AddGroup(LONG id, LONG policy) {
    Exec("INSERT INTO USysTable3 (Field1,Field2,Field3) VALUES (" + std::to_string(id) + "," + std::to_string(policy) +
         "," + Text(u"group") + ");");
  }
  // A user row; group 0 names no group row.
  void AddUser(const std::u16string& sid, LONG group) {
    Exec("INSERT INTO USysTable10 (Field2,Field3,Field4) VALUES (" + Text(sid) + "," + std::to_string(group) + "," +
         Text(u"user") + ");");
  }
  void AddProcess(LONG policy, const std::u16string& name, SHORT access) {
    Exec("INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES (" + std::to_string(policy) + "," + Text(name) + "," +
         Short(access) + ");");
  }
  void AddDevice(LONG policy, const std::u16string& name, SHORT access) {
    Exec("INSERT INTO USysTable35 (Field2,Field3,Field4) VALUES (" + std::to_string(policy) + "," + Text(name) + "," +
         Short(access) + ");");
  }

  // The entries written to the event-log file since the last Clear.
  std::vector<LogEntry> Entries() const {
    std::ifstream in(m_events, std::ios::binary);
    std::vector<LogEntry> entries;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      if (fields.size() >= 6) entries.push_back({fields[4], Unescape(fields[5])});
    }
    return entries;
  }

  CColumnCrypto& crypto() { return m_crypto; }
  const std::string& EventsPath() const { return m_events; }

 private:
  FilterDatabase() {
    setenv("TZ", "UTC", 1);
    tzset();
    CreateEmptyDatabase(m_path);
    WriteSettings();
    // The settings row: debug log 1, no proxies.
    Exec("INSERT INTO USysTable1 (Field4,Field19,Field20,Field21,Field22) VALUES (" + Int(1) + ",''," + Int(0) +
         ",''," + Int(0) + ");");
  }

  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  // A field of the event-log file as it was written (\\, \t, \r, \n undone).
  static std::string Unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] != '\\' || i + 1 == field.size()) {
        text += field[i];
        continue;
      }
      const char next = field[++i];
      text += next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next;
    }
    return text;
  }

  // "DB", "Settings" (the password encrypted with the administrator key)
  // and "Vrel Administrator" (that key, stored reversed); keys m_crypto as
  // the server keys its contexts from them.
  void WriteSettings() {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const std::u16string db = platform::com::Utf8ToUtf16(m_path);
    CColumnCrypto admin;
    ASSERT_EQ(1, admin.DeriveKeys(kFilterAdminKey, sizeof kFilterAdminKey));
    char settings[1024] = {};
    const std::u16string password = kFilterPassword;
    ASSERT_GT(admin.EncryptBytes(password.c_str(), settings, static_cast<DWORD>(2 * (password.size() + 1)),
                                 sizeof settings),
              0);
    const std::vector<BYTE> blob(std::rbegin(kFilterAdminKey), std::rend(kFilterAdminKey));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(db.c_str()),
                                            static_cast<DWORD>(2 * (db.size() + 1))));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(settings),
                                            static_cast<DWORD>(std::strlen(settings) + 1)));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(),
                                            static_cast<DWORD>(blob.size())));
    RegCloseKey(key);
    ASSERT_EQ(1, m_crypto.SetPassword(settings, kFilterAdminKey, sizeof kFilterAdminKey));
  }

  TempDir m_dir;
  ScopedEnv m_registry{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  std::string m_events = m_dir.File("events.log");
  ScopedEnv m_eventLog{"KALVEX_EVENTLOG", m_events};
  ScopedEnv m_kernel{"KALVEX_KERNEL_DIR", m_dir.File("kernel")};
  ScopedEnv m_security{"KALVEX_SECURITY_STORE", m_dir.File("security.db")};
  std::string m_path = m_dir.File("kalvex.db");
  CColumnCrypto m_crypto;
};

}  // namespace kalvex::test
