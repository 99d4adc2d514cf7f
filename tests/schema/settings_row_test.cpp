/*
 * Checks how the settings row of USysTable1 is written, updated and read, and what the
 * ReadSettings functions answer when the row is good, missing or damaged. InsertSettingsRow writes
 * the first row; tests then change columns by plain SQL or through CManagerVrel_Data_Accessor.
 * Field9 is a plain integer, while encrypted columns are compared by decrypting them or by
 * encrypting the expected value with the fixture's helpers. Failing readers also write to the
 * event log, whose entries add up within a test, so their order follows the order of the calls.
 */
#include "schema/settings_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/com/unicode.h"
#include "tests/schema/settings_database.h"

namespace {

using kalvex::test::SettingsDatabase;
using platform::com::Utf16ToUtf8;
using DataTable = OLEDBCryptoRecordTable<CManagerVrel_Data_Accessor>;

// A DATE counts in days, so a second is one 86400th.
constexpr double kSecond = 1.0 / 86400.0;

class SettingsRow : public SettingsDatabase {
 protected:
  // There is no WHERE, so the table has to hold a single row. The name may be any SQL expression,
  // such as typeof(Field9).
  std::string Column(const char* name) { return Query(std::string("SELECT ") + name + " FROM USysTable1"); }
};

TEST_F(SettingsRow, RowOfNewDatabaseReadsBack) {
  struct Case {
    const char* name;
    bool safeSearch;
    SHORT mode;
    VARIANT_BOOL expectedSafeSearch;
  };
  const Case kCases[] = {
      {"switch on, IP identification", true, IPIdentification, VARIANT_TRUE},
      {"switch off, Windows identification", false, WindowsIdentification, VARIANT_FALSE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // InsertSettingsRow asserts that the table is empty, so the row of the previous case has to go
    // first.
    Exec("DELETE FROM USysTable1");
    // The insert stamps the row with the current time, which the test cannot choose; it takes the
    // clock before and after and expects Field15 in between.
    const DATE before = Qub::Schema::LocalNowInSeconds();
    InsertSettingsRow(2, 7, Stop, c.safeSearch, c.mode);
    const DATE after = Qub::Schema::LocalNowInSeconds();

    // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a reader that returns S_OK without
    // writing its output is caught. The starting values of status and period serve the same
    // purpose.
    VARIANT_BOOL debugLog = 5;
    EXPECT_EQ(S_OK, ReadSettingsDebugLog(&debugLog, m_session, &m_crypto, &m_log));
    EXPECT_EQ(VARIANT_FALSE, debugLog);
    StatusFilter status = Active;
    double period = -1;
    EXPECT_EQ(S_OK, ReadSettingsStatusFilter(&status, &period, m_session, &m_crypto, &m_log));
    EXPECT_EQ(Stop, status);
    EXPECT_EQ(0.0, period);
    VARIANT_BOOL safeSearch = 5;
    EXPECT_EQ(S_OK, ReadSettingsSafeSearchRedirect(&safeSearch, m_session, &m_crypto, &m_log));
    EXPECT_EQ(c.expectedSafeSearch, safeSearch);
    UserIdentificationModes mode{};
    EXPECT_EQ(S_OK, ReadSettingsIdentificationMode(&mode, m_session, &m_crypto, &m_log));
    EXPECT_EQ(c.mode, mode);

    // The stored texts themselves, decrypted.
    EXPECT_EQ("", Column("Field3"));
    EXPECT_EQ(0x2000003, Dec<LONG>(Column("Field5")));
    EXPECT_EQ(2, Dec<LONG>(Column("Field6")));
    EXPECT_EQ("7", Column("Field9"));
    EXPECT_EQ("integer", Column("typeof(Field9)"));
    EXPECT_EQ(Stop, Dec<LONG>(Column("Field13")));
    // Compared without decrypting, which relies on equal values giving equal cipher text. The zero
    // is stored as an encrypted integer, and the status reader above still returns it as the
    // period 0.0.
    EXPECT_EQ(EncInt(0), Column("Field14"));
    const DATE set = Dec<double>(Column("Field15"));
    EXPECT_LE(before, set);
    EXPECT_GE(after, set);
    // Turning days into seconds leaves a rounding error: near 3.9e9 seconds a double is exact to
    // about a millionth. The tolerance is far above that and far below a real fraction of a
    // second.
    EXPECT_NEAR(std::round(set * 86400), set * 86400, 1e-3) << "whole seconds";
    // The switch is stored as 1, whereas the reader hands it out as VARIANT_TRUE, which is -1.
    EXPECT_EQ(c.safeSearch ? 1 : 0, Dec<BYTE>(Column("Field16")));
    EXPECT_EQ("", Column("Field19"));
    EXPECT_EQ(0, Dec<LONG>(Column("Field20")));
    EXPECT_EQ("", Column("Field21"));
    EXPECT_EQ(0, Dec<LONG>(Column("Field22")));
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SettingsRow, EachDataColumnIsWrittenAloneAndReadBack) {
  InsertSettingsRow();
  struct Case {
    const char* column;
    // Has to set the status to DBSTATUS_S_OK besides the value, since the loop marks every column
    // as ignored just before calling it.
    std::function<void(CManagerVrel_Data_Accessor&, CColumnCrypto&)> set;
    // Receives a row read anew from the database, not the object that set was given.
    std::function<void(CManagerVrel_Data_Accessor&, CColumnCrypto&)> check;
  };
  // The encrypting call returns the length of the cipher text, and sizeof tells it how much the
  // column can hold. The status is what brings the column into the UPDATE.
  auto encInt = [](auto& col, LONG v, CColumnCrypto& c) {
    col.length = c.EncryptInt(&v, col.value, sizeof col.value);
    col.status = DBSTATUS_S_OK;
  };
  auto decInt = [](auto& col, CColumnCrypto& c) {
    LONG v = 0;
    c.Decrypt(col.value, v);
    return v;
  };
  auto encText = [](auto& col, const std::u16string& text, CColumnCrypto& c) {
    // The terminator is encrypted along with the text, and the size is in bytes: the 13 characters
    // of "proxy.example" make (13 + 1) * 2 = 28. The last argument is the room in the column.
    col.length = c.EncryptBytes(text.c_str(), col.value, static_cast<DWORD>((text.size() + 1) * 2), sizeof col.value);
    col.status = DBSTATUS_S_OK;
  };
  auto decText = [](auto& col, CColumnCrypto& c) {
    CStringW t;
    c.DecryptStr(t, col.value);
    return std::u16string(t);
  };
  const Case kCases[] = {
      {"Field3",
       [&](auto& r, auto& c) {
         // A block of fixed size, encrypted whole: 400 bytes have to come back although only the
         // first is not zero.
         BYTE ports[400] = {};
         ports[0] = 80;
         r.m_field3.length = c.EncryptBytes(ports, r.m_field3.value, sizeof ports, sizeof r.m_field3.value);
         r.m_field3.status = DBSTATUS_S_OK;
       },
       [&](auto& r, auto& c) {
         // As large as the cipher text buffer, which leaves room for the 400 decrypted bytes.
         BYTE work[sizeof r.m_field3.value] = {};
         const std::string text = r.m_field3.value;
         ASSERT_EQ(400, c.DecryptBytes(text.c_str(), static_cast<DWORD>(text.size()), work));
         EXPECT_EQ(80, work[0]);
       }},
      {"Field4", [&](auto& r, auto& c) { encInt(r.m_field4, 1, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(1, decInt(r.m_field4, c)); }},
      {"Field5", [&](auto& r, auto& c) { encInt(r.m_field5, 77, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(77, decInt(r.m_field5, c)); }},
      {"Field6", [&](auto& r, auto& c) { encInt(r.m_field6, 1, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(1, decInt(r.m_field6, c)); }},
      {"Field9",
       [](auto& r, auto&) {
         // The one column of these cases that is not encrypted, so value and status are enough.
         r.m_field9.value = 42;
         r.m_field9.status = DBSTATUS_S_OK;
       },
       [](auto& r, auto&) { EXPECT_EQ(42, r.m_field9.value); }},
      {"Field13", [&](auto& r, auto& c) { encInt(r.m_field13, Pause, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(Pause, decInt(r.m_field13, c)); }},
      {"Field14",
       [](auto& r, auto& c) {
         const double v = 90.0;
         r.m_field14.length = c.EncryptDouble(&v, r.m_field14.value, sizeof r.m_field14.value);
         r.m_field14.status = DBSTATUS_S_OK;
       },
       [](auto& r, auto& c) {
         double v = 0;
         c.Decrypt(r.m_field14.value, v);
         EXPECT_EQ(90.0, v);
       }},
      {"Field15",
       [](auto& r, auto& c) {
         // A half is exact in binary, so the value can be compared for equality after the round
         // trip.
         const DATE v = 45000.5;
         r.m_field15.length = c.EncryptDouble(&v, r.m_field15.value, sizeof r.m_field15.value);
         r.m_field15.status = DBSTATUS_S_OK;
       },
       [](auto& r, auto& c) {
         DATE v = 0;
         c.Decrypt(r.m_field15.value, v);
         EXPECT_EQ(45000.5, v);
       }},
      {"Field16", [&](auto& r, auto& c) { encInt(r.m_field16, 1, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(1, decInt(r.m_field16, c)); }},
      {"Field17",
       [](auto& r, auto& c) {
         // Encrypted as a SHORT and decrypted into one, unlike the LONG columns that encInt and
         // decInt handle.
         const SHORT v = IPIdentification;
         r.m_field17.length = c.EncryptShort(&v, r.m_field17.value, sizeof r.m_field17.value);
         r.m_field17.status = DBSTATUS_S_OK;
       },
       [](auto& r, auto& c) {
         SHORT v = 0;
         c.Decrypt(r.m_field17.value, v);
         EXPECT_EQ(IPIdentification, v);
       }},
      {"Field19", [&](auto& r, auto& c) { encText(r.m_field19, u"proxy.example", c); },
       [&](auto& r, auto& c) { EXPECT_EQ(u"proxy.example", decText(r.m_field19, c)); }},
      {"Field20", [&](auto& r, auto& c) { encInt(r.m_field20, 3128, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(3128, decInt(r.m_field20, c)); }},
      {"Field21", [&](auto& r, auto& c) { encText(r.m_field21, u"секретный.прокси", c); },
       [&](auto& r, auto& c) { EXPECT_EQ(u"секретный.прокси", decText(r.m_field21, c)); }},
      {"Field22", [&](auto& r, auto& c) { encInt(r.m_field22, 8443, c); },
       [&](auto& r, auto& c) { EXPECT_EQ(8443, decInt(r.m_field22, c)); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.column);
    // The whole row as one text, to be compared after the case. Joining with NULL gives NULL, so
    // quote() keeps a NULL Field3 from wiping out the rest.
    const std::string before = Query(
        "SELECT quote(Field3)||Field4||Field5||Field6||Field9||Field13||Field14||Field15||"
        "Field16||Field17||Field19||Field20||Field21||Field22 FROM USysTable1");
    const std::string columnBefore = Column(c.column);
    {
      // The block ends the life of this table before the row is read back, so the check sees
      // stored data and not the buffers that were just filled.
      DataTable table(m_session, &m_crypto);
      table.OpenDefault();
      ASSERT_TRUE(table.MoveFirst());
      // MoveFirst leaves the columns it read marked as present. Without this reset the UPDATE
      // would carry them along with the one under test.
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      c.set(table, m_crypto);
      table.CManagerVrel_Data_Accessor::UpdateRow();
    }
    // Guards against an update that did nothing; each case therefore needs a value that differs
    // from the one InsertSettingsRow wrote.
    EXPECT_NE(columnBefore, Column(c.column));
    OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(m_session, &m_crypto);
    ASSERT_TRUE(row.MoveFirst());
    c.check(row, m_crypto);
    // Restore, so that each case changes exactly its own column.
    Exec(std::string("UPDATE USysTable1 SET ") + c.column + "=" +
         (columnBefore.empty() ? "''" : "'" + columnBefore + "'"));
    // With its own column put back, a difference can only come from another column that the update
    // touched. Field9 is restored as a quoted numeral, which its INTEGER column turns back into a
    // number.
    EXPECT_EQ(before, Query("SELECT quote(Field3)||Field4||Field5||Field6||Field9||Field13||Field14||Field15||"
                            "Field16||Field17||Field19||Field20||Field21||Field22 FROM USysTable1"));
  }
}

TEST_F(SettingsRow, UpdateTextListsOnlyMarkedColumns) {
  InsertSettingsRow();
  DataTable table(m_session, &m_crypto);
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());
  // Taken from the row as read, still encrypted, because that is the text the statement has to
  // repeat.
  const std::string field4 = table.m_field4.value;

  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.m_field9.value = 12;
  table.m_field9.status = DBSTATUS_S_OK;
  // The statement has no WHERE and so applies to whatever rows the table holds; it depends on
  // there being one.
  EXPECT_EQ(u"UPDATE USysTable1 SET Field9=12", table.GetUpdateSql());

  table.m_field4.status = DBSTATUS_S_OK;
  // Field4 was marked after Field9 but is listed first: the order is that of the columns. Cipher
  // text is put in quotes, the integer is not.
  EXPECT_EQ(u"UPDATE USysTable1 SET Field4='" + platform::com::Utf8ToUtf16(field4) + u"',Field9=12",
            table.GetUpdateSql());

  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // With nothing marked the text ends after SET. It is still sent, and the database rejects it as
  // a syntax error, so a caller has to mark at least one column.
  EXPECT_EQ(u"UPDATE USysTable1 SET ", table.GetUpdateSql());
  EXPECT_THROW(table.CManagerVrel_Data_Accessor::UpdateRow(), Qub::OLEDB::ExceptionDB);
}

TEST_F(SettingsRow, TextThatIsNotCipherTextNeverReachesTheStatement) {
  InsertSettingsRow();
  // Doubled quotes stand for single ones, so Field19 now holds x',Field4='1. Pasted between quotes
  // into an UPDATE it would read Field19='x',Field4='1' and overwrite a second column.
  Exec("UPDATE USysTable1 SET Field19='x'',Field4=''1'");
  const std::string stored = Column("Field4");
  DataTable table(m_session, &m_crypto);
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());
  // A writer that forgets to reset the statuses would paste the row back.
  EXPECT_THROW(table.CManagerVrel_Data_Accessor::UpdateRow(), Qub::ExceptionCrypto);
  // The exception is the crypto one, not that of the database, and Field4 is as before: the text
  // was refused before a statement ran.
  EXPECT_EQ(stored, Column("Field4"));
}

TEST_F(SettingsRow, ReadersOnStoredValues) {
  InsertSettingsRow();
  struct Case {
    const char* name;
    std::string sql;
    VARIANT_BOOL debugLog;
    // Wider than the stored SHORT, so that a value read without its sign, 65535, would differ from
    // the expected -1.
    LONG mode;
    VARIANT_BOOL safeSearch = VARIANT_FALSE;
  };
  // The switches are on for a stored value above 0 only.
  const Case kCases[] = {
      {"debug log 2 reads true", "Field4='" + EncInt(2) + "'", VARIANT_TRUE, WindowsIdentification},
      {"debug log 1 reads true", "Field4='" + EncInt(1) + "'", VARIANT_TRUE, WindowsIdentification},
      {"debug log -1 reads false", "Field4='" + EncInt(-1) + "'", VARIANT_FALSE, WindowsIdentification},
      {"mode 0xFFFF reads -1", "Field17='" + EncShort(-1) + "'", VARIANT_FALSE, -1},
      {"safe search 2 reads true", "Field16='" + EncInt(2) + "'", VARIANT_FALSE, WindowsIdentification, VARIANT_TRUE},
      {"safe search -1 reads false", "Field16='" + EncInt(-1) + "'", VARIANT_FALSE, WindowsIdentification,
       VARIANT_FALSE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts the three columns back to off, off and Windows identification, so that a case differs
    // from this state in just the column its SQL sets.
    Exec("UPDATE USysTable1 SET Field4='" + EncInt(0) + "',Field16='" + EncInt(0) + "',Field17='" +
         EncShort(WindowsIdentification) + "'");
    Exec("UPDATE USysTable1 SET " + c.sql);
    VARIANT_BOOL debugLog = 7;
    EXPECT_EQ(S_OK, ReadSettingsDebugLog(&debugLog, m_session, &m_crypto, &m_log));
    EXPECT_EQ(c.debugLog, debugLog);
    VARIANT_BOOL safeSearch = 7;
    EXPECT_EQ(S_OK, ReadSettingsSafeSearchRedirect(&safeSearch, m_session, &m_crypto, &m_log));
    EXPECT_EQ(c.safeSearch, safeSearch);
    UserIdentificationModes mode{};
    EXPECT_EQ(S_OK, ReadSettingsIdentificationMode(&mode, m_session, &m_crypto, &m_log));
    EXPECT_EQ(c.mode, static_cast<LONG>(mode));
  }
}

TEST(RemainingPeriod, CountsWholeMinutesRoundedByHalfASecond) {
  // A fixed time, noon of its day, keeps the results independent of the clock.
  const DATE now = 46000.5;
  struct Case {
    const char* name;
    double period;
    DATE set;
    double expected;
  };
  // 29 min 59.6 s is 1799.6 s; half a second more passes 1800, so 30 minutes are gone and 90 - 30
  // = 60 remain. 1799.4 s stays below and leaves 61. Two hours exceed the period and give 0, not
  // -30. A set time ten minutes ahead adds to the period, so the result can be larger than the
  // period itself.
  const Case kCases[] = {
      {"29 min 59.6 s ago counts 30", 90, now - (29 * 60 + 59.6) * kSecond, 60},
      {"29 min 59.4 s ago counts 29", 90, now - (29 * 60 + 59.4) * kSecond, 61},
      {"two hours ago", 90, now - 2.0 / 24, 0},
      {"ten minutes ahead", 90, now + 10 * 60 * kSecond, 100},
      {"just now", 90, now, 90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Qub::Schema::RemainingPeriod(c.period, c.set, now));
  }
  // Before 1899-12-30 the fraction counts forwards: -1.25 is 06:00 of the
  // day before, 18 hours before 0.0.
  EXPECT_EQ(1440 - 18 * 60, Qub::Schema::RemainingPeriod(1440, -1.25, 0.0));
}

TEST_F(SettingsRow, StatusFilterReturnsTheMinutesLeft) {
  InsertSettingsRow();
  struct Case {
    const char* name;
    std::string period;
    std::string set;
    double expected;
  };
  // The reader looks at the clock itself, a little later than this. The first case can bear that:
  // 1799.6 s keeps counting as 30 minutes until 1859.5 s, almost a minute on.
  const DATE now = Qub::Schema::LocalNowInSeconds();
  // An empty text does not decrypt, so S_OK in the last two cases shows that the set time is left
  // alone unless the period is above zero. A negative period comes back unchanged.
  const Case kCases[] = {
      {"90 minutes set 29 min 59.6 s ago", EncDouble(90), EncDouble(now - (29 * 60 + 59.6) * kSecond), 60},
      {"set two hours ago", EncDouble(90), EncDouble(now - 2.0 / 24), 0},
      {"negative period, set time not read", EncDouble(-5), "", -5},
      {"no period", EncInt(0), "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE USysTable1 SET Field13='" + EncInt(Pause) + "',Field14='" + c.period + "',Field15='" + c.set + "'");
    // Status and period start from values that no case expects, so both must really be written.
    StatusFilter status = Disable;
    double period = 1234;
    EXPECT_EQ(S_OK, ReadSettingsStatusFilter(&status, &period, m_session, &m_crypto, &m_log));
    EXPECT_EQ(Pause, status);
    EXPECT_EQ(c.expected, period);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SettingsRow, NoRowIsDistinctFromSuccess) {
  VARIANT_BOOL debugLog = 7;
  // The debug log switch has a default: without a row it is set to false, the result is S_FALSE
  // and nothing is logged. The three readers after it return E_FAIL, leave their output as it was
  // and log one entry.
  EXPECT_EQ(S_FALSE, ReadSettingsDebugLog(&debugLog, m_session, &m_crypto, &m_log));
  EXPECT_EQ(VARIANT_FALSE, debugLog);
  EXPECT_TRUE(Entries().empty());

  StatusFilter status = Active;
  double period = 12;
  EXPECT_EQ(E_FAIL, ReadSettingsStatusFilter(&status, &period, m_session, &m_crypto, &m_log));
  // A caller that ignores the result keeps the status it had before.
  EXPECT_EQ(Active, status) << "never Disable for a missing row";
  EXPECT_EQ(12, period);
  UserIdentificationModes mode = IPIdentification;
  EXPECT_EQ(E_FAIL, ReadSettingsIdentificationMode(&mode, m_session, &m_crypto, &m_log));
  EXPECT_EQ(IPIdentification, mode);
  VARIANT_BOOL safeSearch = 7;
  EXPECT_EQ(E_FAIL, ReadSettingsSafeSearchRedirect(&safeSearch, m_session, &m_crypto, &m_log));
  EXPECT_EQ(7, safeSearch);
  // Three entries for four reads, in the order of the calls, since the debug log read added none.
  EXPECT_EQ(
      (std::vector<std::string>{"Статус фильтра прочитать не возможно", "Режим идентификации прочитать не возможно",
                                "GetSafeSearchRedirect прочитать не возможно"}),
      Entries());
}

TEST_F(SettingsRow, ErrorsGiveTheirResultAndOneEntryAndLeaveTheOutputs) {
  InsertSettingsRow();
  // The row exists but these columns hold no cipher text, so the failure comes from decrypting and
  // not from a missing row.
  Exec("UPDATE USysTable1 SET Field4='',Field13='',Field16='',Field17=''");
  VARIANT_BOOL debugLog = 7;
  EXPECT_EQ(E_FAIL, ReadSettingsDebugLog(&debugLog, m_session, &m_crypto, &m_log));
  EXPECT_EQ(7, debugLog);
  StatusFilter status = Active;
  double period = 12;
  EXPECT_EQ(E_FAIL, ReadSettingsStatusFilter(&status, &period, m_session, &m_crypto, &m_log));
  EXPECT_EQ(Active, status);
  EXPECT_EQ(12, period);
  // The status decrypts, the period does not: neither output changes.
  Exec("UPDATE USysTable1 SET Field13='" + EncInt(Disable) + "',Field14='AAAA'");
  // Outputs are written only after both values have been decrypted; a status stored right away
  // would show up here as Disable.
  EXPECT_EQ(E_FAIL, ReadSettingsStatusFilter(&status, &period, m_session, &m_crypto, &m_log));
  EXPECT_EQ(Active, status);
  // One entry for each failed read. The filter reader uses the same wording whether the status or
  // the period is at fault.
  EXPECT_EQ((std::vector<std::string>{
                "Криптографическая ошибка чтения параметров ведения системного журнала событий: Decrypt Error",
                "Ошибка при получении статуса фильтра: Decrypt Error",
                "Ошибка при получении статуса фильтра: Decrypt Error"}),
            Entries());

  // Now the query itself fails, and the reader passes on the database's error code where the
  // decrypting failures gave E_FAIL.
  Exec("DROP TABLE USysTable1");
  UserIdentificationModes mode = IPIdentification;
  const HRESULT hr = ReadSettingsIdentificationMode(&mode, m_session, &m_crypto, &m_log);
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, hr);
  EXPECT_EQ(IPIdentification, mode);
  const auto entries = Entries();
  // The three earlier entries are still there, so the new one has index 3; the assertion also
  // protects that access.
  ASSERT_EQ(4u, entries.size());
  // Position 0 means that the entry begins with this text; the database's own message follows it.
  EXPECT_EQ(0u, entries[3].find("Ошибка получения режима идентификации: "));
  EXPECT_NE(std::string::npos, entries[3].find("no such table: USysTable1")) << entries[3];
}

// No row is inserted here. Had the filter reader gone on to its query, it would have found none
// and logged an entry, so the empty log shows that the pointer is tested first.
TEST_F(SettingsRow, NullOutputIsRefusedBeforeAnythingRuns) {
  EXPECT_EQ(E_POINTER, ReadSettingsDebugLog(nullptr, m_session, &m_crypto, &m_log));
  double period = 0;
  EXPECT_EQ(E_POINTER, ReadSettingsStatusFilter(nullptr, &period, m_session, &m_crypto, &m_log));
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
