// The categorisation server address and the update check through the
// Manager object.
#include <gtest/gtest.h>

#include <string>

#include "tests/manager/entity_rows.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/private_network.h"

// Checks how the Manager object stores, switches and reports the current server address and port,
// and what its update check answers with and without a peer. The ServerUrl fixture writes two
// known servers, makes the first one current and authorises again; its tests then put a pair and
// compare the raw rows, the current id and the pair read back. The update tests need a private
// network, where a local peer can answer on port 80, and are skipped without one.
KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {

using kalvex::test::EntityTest;
using kalvex::test::HttpPeer;
using kalvex::test::HttpRequest;
using kalvex::test::HttpResponse;

class ServerUrl : public EntityTest {
 protected:
  void SetUp() override {
    EntityTest::SetUp();
    // A (order 1, current) and B (order 2).
    Exec("DELETE FROM USysTable14");
    Exec("INSERT INTO USysTable14(Field1,Field2,Field3,Field4) VALUES(1,'srv-a',80,1),(2,'srv-b',81,2)");
    m_setup.Exec("UPDATE USysTable1 SET Field9=1");
    // Comes after the rows are written, so authorisation already finds srv-a:80 as the current
    // pair.
    Reauthorize();
    // Taken last, so that log entries written during the setup lie before the mark.
    m_entries = m_setup.Entries().size();
  }
  HRESULT Put(const char16_t* address, INT port) {
    CComBSTR text(address);
    return m_manager->PutServerURL(text, port);
  }
  std::string Servers() {
    // Gives one id:address:port:order group per row, at first "1:srv-a:80:1 2:srv-b:81:2"; the
    // inner query fixes the order of the groups.
    return Query("SELECT group_concat(Field1||':'||Field2||':'||Field3||':'||Field4, ' ') FROM "
                 "(SELECT * FROM USysTable14 ORDER BY Field1)");
  }
  std::string Current() { return Query("SELECT Field9 FROM USysTable1"); }
  std::u16string CurrentServer(INT* port) {
    CComBSTR address;
    EXPECT_EQ(S_OK, m_manager->GetServerURL(&address, port));
    return address.m_str == nullptr ? u"" : std::u16string(address.m_str);
  }
};

TEST_F(ServerUrl, CurrentPairDoesNoDatabaseWork) {
  INT port = 0;
  EXPECT_EQ(u"srv-a", CurrentServer(&port));
  EXPECT_EQ(80, port);
  // Were the list read, its emptiness would fail the call.
  Exec("DELETE FROM USysTable14");
  EXPECT_EQ(S_OK, Put(u"srv-a", 80));
  // Only the port differs from the current pair, which is enough to make the call turn to the
  // list, now empty.
  EXPECT_EQ(E_FAIL, Put(u"srv-a", 82));
  EXPECT_EQ(std::vector<std::string>{"Отсутствует список адресов ТАРН"}, NewEntries());
}

TEST_F(ServerUrl, ListedPairChangesTheCurrentIdOnly) {
  const std::string before = Servers();
  // Both address and port match row 2, so Field9 goes from 1 to 2 and no server row is touched.
  EXPECT_EQ(S_OK, Put(u"srv-b", 81));
  EXPECT_EQ("2", Current());
  EXPECT_EQ(before, Servers());
  INT port = 0;
  EXPECT_EQ(u"srv-b", CurrentServer(&port));
  EXPECT_EQ(81, port);
}

TEST_F(ServerUrl, NewAddressTakesOverTheCurrentRow) {
  EXPECT_EQ(S_OK, Put(u"SRV-B", 81));  // letter case counts
  EXPECT_EQ("1", Current());
  // Row 1 keeps its id and order but now holds the new pair, while the displaced srv-a:80 is added
  // again under a new id, also with order 1.
  EXPECT_EQ("1:SRV-B:81:1 2:srv-b:81:2 " + Query("SELECT MAX(Field1) FROM USysTable14") + ":srv-a:80:1", Servers());
  INT port = 0;
  EXPECT_EQ(u"SRV-B", CurrentServer(&port));
  EXPECT_EQ(81, port);
}

TEST_F(ServerUrl, NoCurrentRowAddsTheServerAndMakesItCurrent) {
  // Field9 still names row 1, so there is no current row to overwrite and the new pair must get a
  // row of its own.
  Exec("DELETE FROM USysTable14 WHERE Field1=1");
  EXPECT_EQ(S_OK, Put(u"srv-c", 90));
  const std::string id = Query("SELECT MAX(Field1) FROM USysTable14");
  EXPECT_EQ(id, Current());
  EXPECT_EQ("2:srv-b:81:2 " + id + ":srv-c:90:1", Servers());
  INT port = 0;
  EXPECT_EQ(u"srv-c", CurrentServer(&port));
}

TEST_F(ServerUrl, BadInput) {
  const std::string before = Servers();
  EXPECT_EQ(E_INVALIDARG, Put(u"srv-c", -1));
  // One above the highest accepted port; 65535 itself passes below.
  EXPECT_EQ(E_INVALIDARG, Put(u"srv-c", 65536));
  EXPECT_EQ(E_INVALIDARG, Put(std::u16string(512, u'a').c_str(), 80));
  EXPECT_EQ(before, Servers());
  EXPECT_EQ(S_OK, Put(u"srv-c", 65535));
  BSTR address = nullptr;
  INT port = 0;
  EXPECT_EQ(E_POINTER, m_manager->GetServerURL(nullptr, &port));
  EXPECT_EQ(E_POINTER, m_manager->GetServerURL(&address, nullptr));
}

TEST_F(ServerUrl, DanglingCurrentIdFails) {
  Exec("UPDATE USysTable1 SET Field9=77");
  // Recognisable start values: after the failure they must still be there, which shows that
  // neither output was written.
  BSTR address = reinterpret_cast<BSTR>(1);
  INT port = -3;
  EXPECT_EQ(E_FAIL, m_manager->GetServerURL(&address, &port));
  EXPECT_EQ(reinterpret_cast<BSTR>(1), address);
  EXPECT_EQ(-3, port);
  EXPECT_EQ(std::vector<std::string>{"Ошибка чтения адреса сервера ТАРН"}, NewEntries());

  // Without the settings row even the id cannot be read, so the log names the identifier and not
  // the address.
  Exec("DELETE FROM USysTable1");
  EXPECT_EQ(E_FAIL, m_manager->GetServerURL(&address, &port));
  CComPtr<IUpdateData> update = As<IUpdateData>();
  EXPECT_EQ(E_FAIL, update->GetServerURL(&address, &port));
  EXPECT_EQ(reinterpret_cast<BSTR>(1), address);
  EXPECT_EQ("Ошибка чтения идентификатора адреса сервера ТАРН", NewEntries().back());
  m_setup.ResetSettingsRow(true);
}

class UpdateCheck : public EntityTest {
 protected:
  void SetUp() override {
    if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
    EntityTest::SetUp();
  }
};

TEST_F(UpdateCheck, NobodyAnswers) {
  INT version = 0;
  VARIANT_BOOL critical = VARIANT_TRUE;
  BSTR url = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(S_OK, m_manager->GetUpdateVrel(&version, &critical, &url));
  // The failed check still returns S_OK; it shows only in this version value, the null url and the
  // log entry.
  EXPECT_EQ(0x2000003, version);
  EXPECT_EQ(VARIANT_FALSE, critical);
  EXPECT_EQ(nullptr, url);
  EXPECT_EQ(std::vector<std::string>{"Ошибка получения обновления для ВРЕЛ"}, NewEntries());
}

TEST_F(UpdateCheck, NothingOffered) {
  HttpPeer service(80, [](const HttpRequest&) {
    HttpResponse r;
    r.body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetUpdatesResponse>"
        "<GetUpdatesResult>0</GetUpdatesResult><updates/></GetUpdatesResponse></s:Body></s:Envelope>";
    return r;
  });
  INT version = 7;
  VARIANT_BOOL critical = VARIANT_TRUE;
  BSTR url = nullptr;
  EXPECT_EQ(S_OK, m_manager->GetUpdateVrel(&version, &critical, &url));
  EXPECT_EQ(0, version);
  EXPECT_EQ(VARIANT_FALSE, critical);
  ASSERT_NE(nullptr, url);
  // An answer without updates gives an allocated empty string, unlike the null when nobody
  // answers, and the caller frees it.
  EXPECT_EQ(u"", std::u16string(url));
  SysFreeString(url);
  EXPECT_EQ(1u, service.requests().size());
  EXPECT_TRUE(NewEntries().empty());
  EXPECT_EQ(E_POINTER, m_manager->GetUpdateVrel(nullptr, &critical, &url));
}

}  // namespace
