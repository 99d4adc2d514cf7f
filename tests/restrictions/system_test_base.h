// The fixture of the SystemProperty tests that go through the built module:
// rows written directly into the world's database with the world's cipher,
// hives loaded and read through the registry, and the event-log entries.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "tests/restrictions/system_world.h"

namespace kalvex::test {

// Puts the shared world back to a known state before each test, then lets a test arrange input and
// inspect results without going through the code under test. A test builds its rows from the top
// down, since a policy's id goes into the group, switch and default rows and a group's id into the
// user row. Registry helpers need the hive loaded first and work on paths below HKEY_USERS. The
// expected lists and log lines are built in the same form as the actual ones, so that they compare
// directly.
class SystemTestBase : public ::testing::Test {
 protected:
  // Every hive a test of the program may load.
  static inline const std::vector<std::u16string> kAllHives = {
      kUser1,
      kUser2,
      kUser3,
      u"S-1-5-18",
      u".DEFAULT",
      u"S-1-5-21-1111111111-2222222222-3333333333-1001_Classes",
      u"S-1-5-21-1111111111-2222222222-3333333333-10047",
      u"S-1-5-21-1111111111-2222222222-3333333333-100048",
      u"s-1-5-21-1111111111-2222222222-3333333333-1009",
  };

  void SetUp() override {
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body.
    ASSERT_EQ(S_OK, m_world.Registered());
    Exec(
        "DELETE FROM USysTable1; DELETE FROM USysTable3; DELETE FROM USysTable4; DELETE FROM USysTable9; "
        "DELETE FROM USysTable10; DELETE FROM USysTable33; DELETE FROM USysTable34; DELETE FROM USysTable35;");
    // A hive must be loaded before its subtree can be reached. The results are ignored because a
    // hive without a Software key is a normal starting point. Values a test writes to a hive
    // outside this list would survive into the next test.
    for (const std::u16string& sid : kAllHives) {
      platform::registry::LoadUserHive(sid);
      RegDeleteTreeW(HKEY_USERS, (sid + u"\\Software").c_str());
      platform::registry::UnloadUserHive(sid);
    }
    // Has to follow the deletes above, which also empty USysTable1. Entries are cleared last, so
    // that nothing logged during the reset counts in the test.
    SetSettings(1, 0);
    m_world.ClearEntries();
  }

  // ---- Rows ----

  void Exec(const std::string& sql) { ExecDirect(m_world.DatabasePath(), sql); }
  std::string Query(const std::string& sql) { return QueryDirect(m_world.DatabasePath(), sql); }
  LONG Count(const std::string& tableAndCondition) {
    return std::stol(Query("SELECT COUNT(*) FROM " + tableAndCondition));
  }
  std::string EncInt(LONG value) {
    // Zero-filled, so the text ends at the first unwritten byte and is empty if nothing is
    // written.
    char buffer[45] = {};
    m_world.Crypto().EncryptInt(&value, buffer, sizeof buffer);
    return buffer;
  }
  std::string EncShort(SHORT value) {
    char buffer[42] = {};
    m_world.Crypto().EncryptShort(&value, buffer, sizeof buffer);
    return buffer;
  }
  std::string EncText(const std::u16string& text) {
    CStringW cipher;
    m_world.Crypto().EncryptStr(text, cipher);
    return platform::com::Utf16ToUtf8(std::u16string_view(cipher));
  }
  LONG DecInt(const std::string& cipher) {
    LONG value = 0;
    m_world.Crypto().Decrypt(cipher.c_str(), value);
    return value;
  }
  std::u16string DecText(const std::string& cipher) {
    CStringW text;
    m_world.Crypto().DecryptStr(text, cipher.c_str());
    return text;
  }

  // The settings row with the filter status and the debug-log flag.
  void SetSettings(LONG status, LONG debugLog) {
    // The arguments land in reverse order: debugLog goes to Field4, status to Field13. Deleting
    // first keeps the table at one row.
    Exec("DELETE FROM USysTable1; INSERT INTO USysTable1 (Field4,Field13) VALUES('" + EncInt(debugLog) + "','" +
         EncInt(status) + "')");
  }
  // Relies on the newest row having the highest Field1. Call it only after an insert: on an empty
  // table MAX gives NULL, not a number.
  LONG LastId(const std::string& table) { return std::stol(Query("SELECT MAX(Field1) FROM " + table)); }
  LONG AddPolicy(const GUID& guid) {
    Exec("INSERT INTO USysTable4 (Field18) VALUES('" + EncText(platform::com::GuidText(guid)) + "')");
    return LastId("USysTable4");
  }
  void SetDefaultPolicy(LONG policy) {
    Exec("DELETE FROM USysTable9; INSERT INTO USysTable9 (Field1) VALUES(" + std::to_string(policy) + ")");
  }
  LONG AddGroup(LONG policy) {
    Exec("INSERT INTO USysTable3 (Field2) VALUES(" + std::to_string(policy) + ")");
    return LastId("USysTable3");
  }
  void AddUser(const std::u16string& sid, LONG group) {
    // Only the SID is encrypted; the group id stays plain.
    Exec("INSERT INTO USysTable10 (Field2,Field3) VALUES('" + EncText(sid) + "'," + std::to_string(group) + ")");
  }
  // A switch row with the six values in column order.
  void AddSwitchRow(LONG policy, const std::vector<LONG>& switches) {
    std::string sql = "INSERT INTO USysTable33 (Field2,Field3,Field4,Field5,Field6,Field7,Field8) VALUES(" +
                      std::to_string(policy);
    // Policy 7 with switches 1,0,0,0,0,1 gives 7 followed by six quoted ciphers, for Field2 to
    // Field8. Any other number of switches no longer matches the column list, and the insert is
    // rejected.
    for (LONG value : switches) sql += ",'" + EncInt(value) + "'";
    Exec(sql + ")");
  }
  // The decrypted switches of the policy's rows, row by row.
  std::vector<std::vector<LONG>> SwitchRows(LONG policy) {
    std::vector<std::vector<LONG>> rows;
    const LONG count = Count("USysTable33 WHERE Field2=" + std::to_string(policy));
    for (LONG i = 0; i < count; ++i) {
      std::vector<LONG> row;
      for (int field = 3; field <= 8; ++field) {
        // Each cell is a query of its own, so the fixed order by Field1 is what keeps the six
        // fields of one pass on the same row. Index 0 of a row is Field3, index 5 is Field8. Two
        // rows take twelve of these queries; a policy without rows gives an empty list.
        row.push_back(DecInt(Query("SELECT Field" + std::to_string(field) + " FROM USysTable33 WHERE Field2=" +
                                   std::to_string(policy) + " ORDER BY Field1 LIMIT 1 OFFSET " + std::to_string(i))));
      }
      rows.push_back(row);
    }
    return rows;
  }

  // ---- Hives ----

  static void Load(const std::u16string& sid) { ASSERT_EQ(ERROR_SUCCESS, platform::registry::LoadUserHive(sid)); }
  // ASSERT macros need a void function and leave only this helper, so the calling test runs on
  // after a failure.
  static void Unload(const std::u16string& sid) {
    ASSERT_EQ(ERROR_SUCCESS, platform::registry::UnloadUserHive(sid));
  }
  static std::optional<DWORD> Value(const std::u16string& sid, const char16_t* key, const char16_t* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, (sid + u"\\" + key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD data = 0;
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG error = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(handle);
    // A missing value, another type and data of another length all read as absent, just like a key
    // that cannot be opened. Data too long for the buffer already fails in the query.
    if (error != ERROR_SUCCESS || type != REG_DWORD || size != 4) return std::nullopt;
    return data;
  }
  static void SetValue(const std::u16string& sid, const HiveValue& value) {
    HKEY handle = nullptr;
    // Creates the missing keys along the path, so a test need not prepare them.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_USERS, (sid + u"\\" + value.key).c_str(), 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &handle, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, value.name, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value.data), sizeof value.data));
    RegCloseKey(handle);
  }
  // Which of the eleven values the hive holds with their data ("name=data").
  static std::vector<std::string> Held(const std::u16string& sid) {
    std::vector<std::string> held;
    for (const HiveValue& value : kAllValues) {
      // Absent values are left out, while a value with different data still appears with what it
      // holds. The order is that of kAllValues, so a hive holding everything as listed equals
      // AllHeld().
      if (const std::optional<DWORD> data = Value(sid, value.key, value.name)) {
        held.push_back(platform::com::Utf16ToUtf8(value.name) + "=" + std::to_string(*data));
      }
    }
    return held;
  }
  static std::vector<std::string> AllHeld() {
    std::vector<std::string> all;
    for (const HiveValue& value : kAllValues) {
      all.push_back(platform::com::Utf16ToUtf8(value.name) + "=" + std::to_string(value.data));
    }
    return all;
  }

  // ---- Entries ----

  // An error entry of the process user (local system) as the event-log file
  // holds it: backslash, tab, CR and LF of the text escaped.
  static std::string Entry(const std::string& text) {
    std::string escaped;
    // One pass over the input, so the added backslashes are not escaped again: a, backslash, b,
    // tab becomes a, two backslashes, b, backslash, t.
    for (char c : text) {
      switch (c) {
        case '\\':
          escaped += "\\\\";
          break;
        case '\t':
          escaped += "\\t";
          break;
        case '\r':
          escaped += "\\r";
          break;
        case '\n':
          escaped += "\\n";
          break;
        default:
          escaped += c;
      }
    }
    // Tabs separate the six fields, which is why a tab inside the text must not stay as it is.
    return "Logining\terror\t0\t0xC0001000\tS-1-5-18\t" + escaped;
  }

  // Only a reference: the database, hives and entries outlive the fixture, so SetUp has to clear
  // them.
  SystemWorld& m_world = SystemWorld::Get();
};

}  // namespace kalvex::test
