// A database of the shipped schema for the settings, policy and string
// tests: a session and a cipher context on it, an event-log writer whose
// entries land in a file, and helpers that write and check rows directly
// through SQLite with values encrypted and decrypted by the cipher.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "schema/settings_row.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace kalvex::test {

class SettingsDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateEmptyDatabase(m_path);
    ASSERT_EQ(S_OK, m_source.Open(ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
    m_log.Open();
  }

  void Exec(const std::string& sql) { ExecDirect(m_path, sql); }
  std::string Query(const std::string& sql) { return QueryDirect(m_path, sql); }

  // Cipher texts, as 8-bit strings ready for SQL text.
  std::string EncInt(LONG value) {
    char buffer[45] = {};
    m_crypto.EncryptInt(&value, buffer, sizeof buffer);
    return buffer;
  }
  std::string EncShort(SHORT value) {
    char buffer[42] = {};
    m_crypto.EncryptShort(&value, buffer, sizeof buffer);
    return buffer;
  }
  std::string EncDouble(double value) {
    char buffer[52] = {};
    m_crypto.EncryptDouble(&value, buffer, sizeof buffer);
    return buffer;
  }
  std::string EncText(const std::u16string& text) {
    CStringW cipher;
    m_crypto.EncryptStr(text, cipher);
    return platform::com::Utf16ToUtf8(std::u16string_view(cipher));
  }
  template <class T>
  T Dec(const std::string& cipher) {
    T value{};
    m_crypto.Decrypt(cipher.c_str(), value);
    return value;
  }
  std::u16string DecText(const std::string& cipher) {
    CStringW text;
    m_crypto.DecryptStr(text, cipher.c_str());
    return text;
  }

  // The settings row of a new database, written by the whole-row view.
  void InsertSettingsRow(LONG locality = 2, LONG serverId = 1, LONG status = Stop, bool safeSearch = false,
                         SHORT mode = WindowsIdentification) {
    OLEDBCryptoRecordTable<CManagerVrelAccessor> table(m_session, &m_crypto);
    table.OpenDefault();
    ASSERT_FALSE(table.MoveFirst());
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetDefaults(serverId, status, locality, safeSearch, mode);
    table.CManagerVrelAccessor::InsertRow();
  }

  // The texts of the entries written to the event-log file so far.
  std::vector<std::string> Entries() const {
    std::ifstream in(m_events, std::ios::binary);
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
      size_t pos = 0;
      for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
        pos = line.find('\t', pos);
        if (pos != std::string::npos) ++pos;
      }
      texts.push_back(pos == std::string::npos ? line : line.substr(pos));
    }
    return texts;
  }

  TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  std::string m_events = m_dir.File("events.log");
  ScopedEnv m_env{"KALVEX_EVENTLOG", m_events};
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
  CColumnCrypto m_crypto;
  Qub::CEventLog m_log{u"Service content filtering"};
};

}  // namespace kalvex::test
