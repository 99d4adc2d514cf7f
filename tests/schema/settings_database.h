// A database of the shipped schema for the settings, policy and string
// tests (CipherDatabase), with an event-log writer whose entries land in a
// file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "schema/settings_row.h"
#include "support/event_log.h"
#include "tests/schema/cipher_database.h"

namespace kalvex::test {

class SettingsDatabase : public CipherDatabase {
 protected:
  void SetUp() override {
    CipherDatabase::SetUp();
    if (HasFatalFailure()) return;
    m_log.Open();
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
  std::vector<std::string> Entries() const { return EventLogTexts(m_events); }

  std::string m_events = m_dir.File("events.log");
  ScopedEnv m_env{"KALVEX_EVENTLOG", m_events};
  Qub::CEventLog m_log{u"Service content filtering"};
};

}  // namespace kalvex::test
