// The switch to the next categorisation server through the Manager object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provisioning/feed_rows.h"

namespace {

using kalvex::test::FeedTest;

constexpr char kPrefix[] = "Ошибка переключения адреса ТАРН: ";
// The doubled backslashes put a backslash and an n into the expected entry, not a line break. Code
// 80004005 is E_FAIL, the result both missing-row cases expect.
constexpr char kOwnFailure[] =
    "Ошибка переключения адреса ТАРН: Cause an error!\\nCode = 80004005\\nCode meaning = Unspecified error\\n"
    "Source = null\\nDescription = null\\n";

class ServerSwitch : public FeedTest {
 protected:
  // Servers of orders 1, 2 and 3, inserted out of order; the one of order
  // 2 current.
  void SetUp() override {
    FeedTest::SetUp();
    Exec("DELETE FROM USysTable14");
    Exec("INSERT INTO USysTable14(Field1,Field2,Field3,Field4) VALUES(12,'srv-c',83,3),(10,'srv-a',81,1),"
         "(11,'srv-b',82,2)");
    SetCurrent(11);
  }
  // Makes `id` current in the row and authorises again so that the Manager works from it. The
  // entry count is taken last, so NewEntries leaves out whatever the set-up and the authorisation
  // logged.
  void SetCurrent(LONG id) {
    Exec("UPDATE USysTable1 SET Field9=" + std::to_string(id));
    Reauthorize();
    m_entries = m_setup.Entries().size();
  }
  // Reads the row directly instead of asking the Manager, so the tests see what was really stored.
  std::string Current() { return Query("SELECT Field9 FROM USysTable1"); }
  // The settings row without Field9.
  std::vector<std::string> SettingsBesideField9() {
    return Rows("SELECT Field1,Field3,Field4,Field5,Field6,Field13,Field14,Field15,Field16,Field17,Field19,Field20,"
                "Field21,Field22 FROM USysTable1");
  }
  // The CComBSTR frees the text handed out by GetServerURL, and a null text reads as empty.
  std::u16string ServerUrl(INT* port) {
    CComBSTR address;
    EXPECT_EQ(S_OK, Update()->GetServerURL(&address, port));
    return address.m_str == nullptr ? u"" : std::u16string(address.m_str);
  }
};

TEST_F(ServerSwitch, WalksTheListInOrderAndWrapsAround) {
  const std::vector<std::string> settings = SettingsBesideField9();
  // Server 11 has place 2, so the switch goes to 12 at place 3. The next one wraps to 10 at place
  // 1 and the third returns to 11.
  EXPECT_EQ(S_OK, Update()->SelectNextTarn());
  EXPECT_EQ("12", Current());
  EXPECT_EQ(settings, SettingsBesideField9());
  INT port = 0;
  EXPECT_EQ(u"srv-c", ServerUrl(&port));
  EXPECT_EQ(83, port);

  // The two Manager interfaces run the same switch.
  EXPECT_EQ(S_OK, m_manager->SelectNextTarn());
  EXPECT_EQ("10", Current());
  EXPECT_EQ(S_OK, As<IManager>()->SelectNextTarn());
  EXPECT_EQ("11", Current());
  EXPECT_EQ((std::vector<std::string>{"Произошло переключение на другой адрес сервера ТАРН: srv-c:83",
                                      "Произошло переключение на другой адрес сервера ТАРН: srv-a:81",
                                      "Произошло переключение на другой адрес сервера ТАРН: srv-b:82"}),
            NewEntries());
  EXPECT_EQ((std::vector<std::string>{"success", "success", "success"}), NewEntryTypes());
}

TEST_F(ServerSwitch, EqualPlacesGoByTheirIds) {
  Exec("DELETE FROM USysTable14");
  // Server 6 has place 0, while 5 and 7 share place 1 and are inserted with 7 first. The walk 6,
  // 5, 7, 6 therefore shows that the id, not the insertion order, decides between equal places.
  Exec("INSERT INTO USysTable14(Field1,Field2,Field3,Field4) VALUES(7,'srv-7',80,1),(5,'srv-5',80,1),"
       "(6,'srv-6',80,0)");
  SetCurrent(6);
  for (const char* expected : {"5", "7", "6", "5"}) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(S_OK, Update()->SelectNextTarn());
    EXPECT_EQ(expected, Current());
  }
}

TEST_F(ServerSwitch, OneServerStaysCurrentWithoutAWrite) {
  Exec("DELETE FROM USysTable14 WHERE Field1<>11");
  // A write of the settings row would fail the call.
  Exec("CREATE TRIGGER NoWrite BEFORE UPDATE ON USysTable1 BEGIN SELECT RAISE(ABORT, 'written'); END");
  // The single server is its own successor. The call still succeeds and logs the switch entry
  // although nothing is written.
  EXPECT_EQ(S_OK, Update()->SelectNextTarn());
  Exec("DROP TRIGGER NoWrite");
  EXPECT_EQ("11", Current());
  EXPECT_EQ(std::vector<std::string>{"Произошло переключение на другой адрес сервера ТАРН: srv-b:82"}, NewEntries());
}

TEST_F(ServerSwitch, CurrentIdNamingNoServerMakesTheFirstCurrent) {
  // The Manager was authorised while 11 was current. That the switch ends at 10, and not at 12,
  // shows that it reads the current id from the row.
  Exec("UPDATE USysTable1 SET Field9=77");
  EXPECT_EQ(S_OK, Update()->SelectNextTarn());
  EXPECT_EQ("10", Current());
  EXPECT_EQ(std::vector<std::string>{"Произошло переключение на другой адрес сервера ТАРН: srv-a:81"}, NewEntries());
  // The settings load again.
  Reauthorize();
  EXPECT_EQ(VARIANT_TRUE, m_accepted);
}

TEST_F(ServerSwitch, MissingRowsFailWithTwoEntries) {
  Exec("DELETE FROM USysTable14");
  // Each missing row gives two entries: first what could not be read, then the general failure
  // with its code.
  EXPECT_EQ(E_FAIL, Update()->SelectNextTarn());
  EXPECT_EQ((std::vector<std::string>{"Ошибка чтения адреса сервера ТАРН", kOwnFailure}), NewEntries());
  EXPECT_EQ((std::vector<std::string>{"error", "error"}), NewEntryTypes());

  // Moves the baseline, so the second half sees just its own entries.
  m_entries = m_setup.Entries().size();
  Exec("DELETE FROM USysTable1");
  EXPECT_EQ(E_FAIL, m_manager->SelectNextTarn());
  EXPECT_EQ((std::vector<std::string>{"Ошибка чтения идентификатора адреса сервера ТАРН", kOwnFailure}),
            NewEntries());
  m_setup.ResetSettingsRow(true);
}

TEST_F(ServerSwitch, FailedWriteLeavesTheCurrentServer) {
  // The trigger aborts updates of the settings row. SQLite reports that as a constraint failure,
  // which arrives here as DB_E_INTEGRITYVIOLATION, 0x80040e2f, with the trigger's text as the
  // description.
  Exec("CREATE TRIGGER NoWrite BEFORE UPDATE ON USysTable1 BEGIN SELECT RAISE(ABORT, 'written'); END");
  const HRESULT hr = Update()->SelectNextTarn();
  // The trigger has to go before the last switch of this test, which must be able to write.
  Exec("DROP TRIGGER NoWrite");
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, hr);
  EXPECT_EQ("11", Current());
  EXPECT_EQ(std::vector<std::string>{std::string(kPrefix) +
                                     "OLE DB Error Record dump for hr = 0x80040e2f\\nRow #:    0 Source: \"Kalvex "
                                     "SQLite provider\"\\nDescription: \"written\"\\nHelp File: \"(null)\" Help "
                                     "Context:    0 GUID: {00000000-0000-0000-0000-000000000000}\\nOLE DB Error "
                                     "Record dump end\\n"},
            NewEntries());
  // The next switch starts from the same server.
  EXPECT_EQ(S_OK, Update()->SelectNextTarn());
  // The failed attempt did not advance the position: 12 follows 11, where a switch counted from 12
  // would have given 10.
  EXPECT_EQ("12", Current());
}

TEST_F(ServerSwitch, RefusedBeforeAuthorisation) {
  // This Manager is new and Authorize is not called on it, so the switch is refused and the
  // current server stays.
  CComPtr<IUpdateData> update;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &update));
  EXPECT_EQ(E_ACCESSDENIED, update->SelectNextTarn());
  EXPECT_EQ("11", Current());
}

}  // namespace
