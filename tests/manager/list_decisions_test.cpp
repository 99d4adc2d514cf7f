// What a list entry written through a Manager does in a Filter on the same
// database: the stored text, the text read back, the check of the URL and
// the last blocked URL, for every way of typing an entry; removal by
// another typed variant; and the rows of an older file, which the first
// Filter object brings into the stored form.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module/filter_interfaces.h"
#include "schema/directory_tables.h"
#include "schema/encrypted_columns.h"
#include "tests/manager/policy_rows.h"

namespace {

using kalvex::test::InsertPolicy;
using kalvex::test::PolicyTablesTest;
using kalvex::test::SelectPolicy;

constexpr const char16_t* kUser = u"S-1-5-21-1-2-3-4242";

struct Check {
  bool allowed;
  LONG type;
};

class ListDecisions : public PolicyTablesTest {
 protected:
  void SetUp() override {
    PolicyTablesTest::SetUp();
    for (const char* table : {"USysTable15", "USysTable16", "USysTable24"}) {
      m_setup.Exec(std::string("DELETE FROM ") + table);
    }
    // Whatever no entry decides is allowed.
    const LONG allow = AddAction();
    m_policy = InsertPolicy(m_setup, kalvex::test::kFirstPolicy, u"Первая", allow, allow);
    m_other = InsertPolicy(m_setup, kalvex::test::kSecondPolicy, u"Вторая", allow, allow);
    m_setup.Exec("UPDATE USysTable4 SET Field9=" + std::to_string(allow));
    m_setup.Exec("INSERT INTO USysTable9 (Field1) VALUES (" + std::to_string(m_policy) + ")");
    CComPtr<IEnumPolicy> policies;
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&policies));
    SelectPolicy(policies, 0);
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_lists));
  }

  LONG AddAction() {
    OLEDBCryptoRecordTable<CActionAccessor> table(m_setup.Session(), &m_setup.Crypto());
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    Qub::Schema::ActionTable::SetAllow(table, 1);
    Qub::Schema::ActionTable::SetMonitoring(table, 0);
    Qub::SetEncryptedStringTruncated<1023>(&m_setup.Crypto(), u"allow", table.m_description);
    Qub::SetEncryptedStringTruncated<1023>(&m_setup.Crypto(), u"разрешить", table.m_descriptionLocalized);
    Qub::Schema::ActionTable::InsertRow(table);
    return std::stol(m_setup.Query("SELECT MAX(Field1) FROM USysTable5"));
  }

  // A cache row of type 5 (answered without categories), so that no host
  // of a check is looked up.
  void Cache(const std::u16string& host) {
    m_setup.Exec("INSERT INTO USysTable15 (Field2,Field3,Field4) VALUES ('" + m_setup.EncText(host) + "','" +
                 m_setup.EncDouble(46000.5) + "','" + m_setup.EncInt(5) + "')");
  }
  // A list row written straight into the file, as an older version left it.
  void AddRow(const std::u16string& text, LONG type, LONG policy) {
    m_setup.Exec("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES ('" + m_setup.EncText(text) +
                 "','" + m_setup.EncInt(type) + "','" + m_setup.EncDouble(0) + "','" + m_setup.EncDouble(0) + "'," +
                 std::to_string(policy) + ")");
  }
  // The decrypted list rows, "policy type text" in row order.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    const std::string all = m_setup.Query("SELECT group_concat(Field6 || ' ' || Field3 || ' ' || Field2, '|') FROM "
                                          "(SELECT * FROM USysTable17 ORDER BY Field1)");
    if (all == "NULL") return rows;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find('|', start);
      if (end == std::string::npos) end = all.size();
      const std::string row = all.substr(start, end - start);
      const size_t a = row.find(' ');
      const size_t b = row.find(' ', a + 1);
      rows.push_back(row.substr(0, a) + " " + std::to_string(m_setup.Dec<LONG>(row.substr(a + 1, b - a - 1))) + " " +
                     platform::com::Utf16ToUtf8(DecText(row.substr(b + 1))));
      start = end + 1;
    }
    return rows;
  }
  std::u16string DecText(const std::string& cipher) {
    CStringW text;
    m_setup.Crypto().DecryptStr(text, cipher.c_str());
    return text;
  }

  HRESULT Add(bool black, const std::u16string& text) {
    BSTR b = SysAllocString(text.c_str());
    const HRESULT hr = black ? m_lists->AddBlackURL(b) : m_lists->AddWhiteURL(b);
    SysFreeString(b);
    return hr;
  }
  std::vector<std::u16string> ReadBlack() {
    LIST_URL urls[8] = {};
    INT n = 8;
    EXPECT_EQ(S_OK, m_lists->GetBlackURLs(&n, urls));
    std::vector<std::u16string> texts;
    for (INT i = 0; i < n; ++i) {
      texts.emplace_back(urls[i].m_url);
      SysFreeString(urls[i].m_url);
    }
    return texts;
  }

  static Check CheckOn(IFilter2* filter, const std::u16string& url, bool local = false) {
    _CHECK_PARAMS record{};
    BSTR sid = SysAllocString(kUser);
    BSTR text = SysAllocString(url.c_str());
    EXPECT_EQ(S_OK, local ? filter->CheckLocalList(sid, text, &record) : filter->CheckURL(sid, text, &record));
    SysFreeString(sid);
    SysFreeString(text);
    return {record.bCheckSuccess == VARIANT_TRUE, record.typeDomain};
  }
  CComPtr<IFilter2> NewFilter() {
    CComPtr<IFilter2> filter;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &filter));
    return filter;
  }

  // The categories GetLastBlockedURL answers for a request to unblock
  // `resource`.
  std::vector<INT> LastBlocked(const std::u16string& resource) {
    m_setup.Exec("INSERT INTO USysTable24 (Field2,Field3) VALUES ('" + m_setup.EncText(resource) + "','" +
                 m_setup.EncText(kUser) + "')");
    BSTR url = nullptr;
    BSTR sid = nullptr;
    INT categories[4] = {};
    INT n = 4;
    EXPECT_EQ(S_OK, m_manager->GetLastBlockedURL(&url, &sid, &n, categories));
    EXPECT_EQ(resource, std::u16string(url));
    SysFreeString(url);
    SysFreeString(sid);
    return std::vector<INT>(categories, categories + n);
  }

  LONG m_policy = 0;
  LONG m_other = 0;
  CComPtr<IListUrls> m_lists;
};

TEST_F(ListDecisions, EveryTypedFormIsTheEntryTheFilterDecidesBy) {
  struct Case {
    std::u16string typed;
    std::u16string stored;
    std::u16string read;
    std::u16string request;
    std::u16string cached;  // the host of the request as the check looks it up
    std::optional<Check> check;
    std::u16string resource;  // an unblock request for the entry
    std::vector<INT> blocked;
    Check local{false, 12};  // CheckLocalList of the request: the whole URL
  };
  const Case cases[] = {
      {u"Example.COM", u"example.com", u"example.com", u"example.com", u"example.com", Check{false, -1},
       u"Example.COM", {-1}},
      {u"HTTP://Example.COM/", u"example.com", u"example.com", u"example.com", u"example.com", Check{false, -1},
       u"example.com", {-1}},
      {u"example.org.", u"example.org", u"example.org", u"example.org", u"example.org", Check{false, -1},
       u"EXAMPLE.org", {-1}},
      {u"http://example.net:8080/", u"example.net", u"example.net", u"example.net", u"example.net",
       Check{false, -1}, u"example.net", {-1}},
      {u"http://example.com/", u"example.com", u"example.com", u"example.com/a", u"example.com", Check{false, -1},
       u"example.com/a", {-1}, {true, 5}},
      {u"example.info:8080", u"example.info", u"example.info", u"example.info", u"example.info", Check{false, -1},
       u"example.info", {-1}},
      {u"localhost:8080/path", u"localhost/path", u"localhost/path", u"localhost/path", u"localhost",
       Check{false, 12}, u"localhost/path", {-1}},
      {u"EXAMPLE.com/Path?Q=1", u"example.com/Path?Q=1", u"example.com/Path?Q=1", u"example.com/Path?Q=1",
       u"example.com", Check{false, 12}, u"example.com", {}},
      {u"1.2.3.4", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4", u"1.2.3.4", u"4.3.2.1.IN-ADDR.ARPA", Check{false, -1},
       u"1.2.3.4", {-1}, {true, 5}},
      {u"10.1.2.3", u"3.2.1.10.IN-ADDR.ARPA", u"10.1.2.3", u"10.1.2.3/x", u"3.2.1.10.IN-ADDR.ARPA",
       Check{false, -1}, u"10.1.2.3", {-1}, {true, 5}},
      // An entry with a path under a numeric host is matched by the local
      // list check; the URL check matches whole URLs of named hosts only.
      {u"10.1.2.3/x", u"10.1.2.3/x", u"10.1.2.3/x", u"10.1.2.3/x", u"3.2.1.10.IN-ADDR.ARPA", std::nullopt,
       u"10.1.2.3/x", {-1}},
      {u"Sub.Example.COM", u"sub.example.com", u"sub.example.com", u"www.sub.example.com", u"www.sub.example.com",
       Check{false, -1}, u"WWW.Sub.example.com", {-1}, {true, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.typed));
    m_setup.Exec("DELETE FROM USysTable17");
    m_setup.Exec("DELETE FROM USysTable15");
    Cache(c.cached);
    ASSERT_EQ(S_OK, Add(true, c.typed));
    EXPECT_EQ(std::vector<std::string>{std::to_string(m_policy) + " -1 " + platform::com::Utf16ToUtf8(c.stored)},
              Rows());
    EXPECT_EQ(std::vector<std::u16string>{c.read}, ReadBlack());
    CComPtr<IFilter2> filter = NewFilter();
    if (c.check) {
      const Check check = CheckOn(filter, c.request);
      EXPECT_EQ(c.check->allowed, check.allowed);
      EXPECT_EQ(c.check->type, check.type);
    }
    const Check local = CheckOn(filter, c.request, true);
    EXPECT_EQ(c.local.allowed, local.allowed);
    EXPECT_EQ(c.local.type, local.type);
    EXPECT_EQ(c.blocked, LastBlocked(c.resource));
  }
}

TEST_F(ListDecisions, AWhiteEntryWithAPathBeatsABlackParent) {
  Cache(u"www.example.com");
  ASSERT_EQ(S_OK, Add(true, u"Example.COM"));
  ASSERT_EQ(S_OK, Add(false, u"http://WWW.Example.com/Page"));
  CComPtr<IFilter2> filter = NewFilter();
  const Check page = CheckOn(filter, u"www.example.com/Page");
  EXPECT_TRUE(page.allowed);
  EXPECT_EQ(13, page.type);
  const Check other = CheckOn(filter, u"www.example.com/other");
  EXPECT_FALSE(other.allowed);
  EXPECT_EQ(-1, other.type);
}

// The request's host is looked up in lower case, as entries are stored.
TEST_F(ListDecisions, AMixedCaseRequestMeetsTheEntry) {
  Cache(u"www.example.com");
  ASSERT_EQ(S_OK, Add(true, u"example.com"));
  CComPtr<IFilter2> filter = NewFilter();
  for (const char16_t* request : {u"WWW.Example.COM", u"www.EXAMPLE.com/Page"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(request));
    const Check check = CheckOn(filter, request);
    EXPECT_FALSE(check.allowed);
    EXPECT_EQ(-1, check.type);
  }
}

// A Filter that has made the in-memory index of the rows it reads (it does
// so on its own thread, soon after its first checks) sees an entry the
// Manager writes at its next check, and again once the index is made anew.
TEST_F(ListDecisions, AnEntryIsSeenByTheNextCheckWhileTheFilterKeepsItsIndex) {
  Cache(u"www.example.com");
  CComPtr<IFilter2> filter = NewFilter();
  int n = 0;
  // Each URL is asked once, so that no answer kept for it decides.
  const auto fresh = [&](const char16_t* path) {
    return u"www.example.com/" + std::u16string(path) + platform::com::Utf8ToUtf16(std::to_string(++n));
  };
  const auto settle = [&] {
    for (int i = 0; i < 5; ++i) {
      CheckOn(filter, fresh(u"settle"));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  };
  settle();
  EXPECT_TRUE(CheckOn(filter, fresh(u"a")).allowed);
  ASSERT_EQ(S_OK, Add(true, u"Example.COM"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Check black = CheckOn(filter, fresh(u"b"));
    EXPECT_FALSE(black.allowed);
    EXPECT_EQ(-1, black.type);
    settle();
  }
  ASSERT_EQ(S_OK, Add(false, u"http://WWW.Example.com/Page"));
  const Check page = CheckOn(filter, u"www.example.com/Page");
  EXPECT_TRUE(page.allowed);
  EXPECT_EQ(13, page.type);
  ASSERT_EQ(S_OK, Add(false, u"http://WWW.Example.com/Other"));
  settle();
  const Check other = CheckOn(filter, u"www.example.com/Other");
  EXPECT_TRUE(other.allowed);
  EXPECT_EQ(13, other.type);
  BSTR entry = SysAllocString(u"example.com");
  EXPECT_EQ(S_OK, m_lists->RemoveBlackURL(entry));
  SysFreeString(entry);
  EXPECT_TRUE(CheckOn(filter, fresh(u"c")).allowed);
}

TEST_F(ListDecisions, AnotherTypedVariantRemovesTheEntry) {
  Cache(u"example.com");
  CComPtr<IFilter2> filter = NewFilter();
  ASSERT_EQ(S_OK, Add(true, u"Example.COM."));
  EXPECT_FALSE(CheckOn(filter, u"example.com").allowed);
  BSTR variant = SysAllocString(u" http://EXAMPLE.com:81/ ");
  EXPECT_EQ(S_OK, m_lists->RemoveBlackURL(variant));
  SysFreeString(variant);
  EXPECT_TRUE(Rows().empty());
  const Check check = CheckOn(filter, u"example.com");
  EXPECT_TRUE(check.allowed);
  EXPECT_EQ(5, check.type);
}

// The rows of a file written before the one stored form: the first Filter
// rewrites them in one transaction and marks the file.
TEST_F(ListDecisions, RowsOfAnOlderFileAreUpgradedOnce) {
  m_setup.Exec("DROP TABLE USysListForm");
  AddRow(u"Example.COM", -1, m_policy);
  AddRow(u"dup.example", -1, m_policy);
  AddRow(u"example.com.", -1, m_policy);
  AddRow(u"dup.example", -1, m_policy);
  AddRow(u"EXAMPLE.com", 0, m_policy);
  AddRow(u"4.3.2.1.IN-ADDR.ARPA/a", -1, m_other);
  AddRow(u"Example.COM", -1, m_other);
  Cache(u"example.com");
  const std::string before = m_setup.Query("SELECT Field2 FROM USysChangeCounter");
  CComPtr<IFilter2> filter = NewFilter();
  const std::string p = std::to_string(m_policy) + " ";
  const std::string o = std::to_string(m_other) + " ";
  // Per policy, list and window: the variants of one entry leave the
  // oldest row; equal rows already in stored form stay as they were.
  EXPECT_EQ((std::vector<std::string>{p + "-1 example.com", p + "-1 dup.example", p + "-1 dup.example",
                                      p + "0 example.com", o + "-1 1.2.3.4/a", o + "-1 example.com"}),
            Rows());
  EXPECT_EQ("1", m_setup.Query("SELECT Field1 FROM USysListForm"));
  EXPECT_EQ("1", m_setup.Query("SELECT MIN(Field1)=(SELECT MIN(Field1) FROM USysTable17) FROM USysTable17 WHERE "
                               "Field2='" + m_setup.EncText(u"example.com") + "'"));
  EXPECT_NE(before, m_setup.Query("SELECT Field2 FROM USysChangeCounter"));
  const Check check = CheckOn(filter, u"example.com");
  EXPECT_FALSE(check.allowed);
  EXPECT_EQ(-1, check.type);

  // Once: the next object finds the mark and changes nothing.
  const std::string after = m_setup.Query("SELECT Field2 FROM USysChangeCounter");
  NewFilter();
  EXPECT_EQ(after, m_setup.Query("SELECT Field2 FROM USysChangeCounter"));
}

// Makes the list rows of the database refuse every change, as a file this
// process may not write does. (The tests run as root, which file modes do
// not stop, and the module keeps pooled connections open for writing.)
class ReadOnlyLists {
 public:
  explicit ReadOnlyLists(kalvex::test::ManagerSetup& setup) : m_setup(setup) {
    for (const char* event : kEvents) {
      m_setup.Exec(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                   " ON USysTable17 BEGIN SELECT RAISE(ABORT,'attempt to write a readonly database'); END");
    }
  }
  ~ReadOnlyLists() {
    for (const char* event : kEvents) m_setup.Exec(std::string("DROP TRIGGER refuse_") + event);
  }
  ReadOnlyLists(const ReadOnlyLists&) = delete;
  ReadOnlyLists& operator=(const ReadOnlyLists&) = delete;

 private:
  static constexpr const char* kEvents[] = {"UPDATE", "DELETE", "INSERT"};
  kalvex::test::ManagerSetup& m_setup;
};

TEST_F(ListDecisions, AReadOnlyOlderFileKeepsItsRowsAndStillAnswers) {
  m_setup.Exec("DROP TABLE USysListForm");
  AddRow(u"Example.COM", -1, m_policy);
  Cache(u"example.com");
  const std::vector<std::string> rows = Rows();
  const size_t entries = m_setup.Entries().size();
  {
    ReadOnlyLists readOnly(m_setup);
    CComPtr<IFilter2> filter = NewFilter();
    const std::vector<std::string> written = m_setup.EntriesSince(entries);
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(0u, written[0].find("Не удалось привести записи чёрного и белого списков к единой форме: "))
        << written[0];
    // The rows are read as they stand: requests are looked up in lower
    // case, which the row not yet in stored form does not meet.
    EXPECT_TRUE(CheckOn(filter, u"example.com").allowed);
    EXPECT_TRUE(CheckOn(filter, u"Example.COM").allowed);
  }
  EXPECT_EQ(rows, Rows());
  EXPECT_EQ("0", m_setup.Query("SELECT COUNT(*) FROM sqlite_master WHERE name='USysListForm'"));
  // Writable again, the next object upgrades.
  CComPtr<IFilter2> filter = NewFilter();
  EXPECT_FALSE(CheckOn(filter, u"example.com").allowed);
}

}  // namespace
