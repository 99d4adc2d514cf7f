// The URL check through the in-memory index of a Filter object, against an
// object that keeps no index, on one file: the same records, changes from
// another connection and another process seen by the next check, an index
// over its budget, and an object released while its index is being made.
// The objects are created in-process from the filter library, so that the
// test can wait for the index.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filter/decision_index.h"
#include "filter/filter.h"
#include "support/database_settings.h"
#include "tests/filter/filter_database.h"
#include "tests/fixtures/sql_writer_process.h"

namespace {

using kalvex::test::FilterDatabase;
using kalvex::test::ScopedEnv;
using Policy = FilterDatabase::Policy;

constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";

class DecisionIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FilterDatabase::Get(); }

  void SetUp() override {
    db().Clear();
    db().Exec("BEGIN;DELETE FROM USysTable5;DELETE FROM USysTable7;DELETE FROM USysTable15;DELETE FROM USysTable16;"
              "DELETE FROM USysTable17;COMMIT;");
    // Known with categories: monitored deny; known without: allow; not
    // found: monitored allow. Category 7 is allowed.
    db().AddPolicy(Policy{.id = 1});
    db().Exec("UPDATE USysTable4 SET Field2=1,Field3=2,Field9=3 WHERE Field1=1");
    Action(1, 0, 1);
    Action(2, 1, 0);
    Action(3, 1, 1);
    for (LONG number : {7, 8, 21}) {
      db().Exec("INSERT INTO USysTable7 (Field1,Field2) VALUES (" + std::to_string(number) + "," + db().Int(number) +
                ")");
    }
    db().Exec("INSERT INTO USysTable6 (Field1,Field2) VALUES (1,7)");
    db().SetDefaultPolicy(1);
    db().AddGroup(5, 1);
    db().AddUser(kUser, 5);
    Cache(1, u"cat.test", 6, {21, 7});
    Cache(2, u"parent.test", 6, {7});
    Cache(3, u"sub.parent.test", 5, {});
    Cache(4, u"plain.test", 5, {});
    Cache(5, u"exact.test", 5, {});
    Cache(6, u"black.test", 5, {});
    List(u"black.test", -1);
    List(u"white.black.test", 0);
    List(u"exact.test/page", 0);
    List(u"*/deny", -1);
  }

  static FilterDatabase& db() { return FilterDatabase::Get(); }
  static void Action(LONG id, LONG allow, LONG monitor) {
    db().Exec("INSERT INTO USysTable5 (Field1,Field2,Field3) VALUES (" + std::to_string(id) + "," + db().Int(allow) +
              "," + db().Int(monitor) + ")");
  }
  static void Cache(LONG id, const std::u16string& host, LONG type, std::vector<LONG> categories) {
    db().Exec("INSERT INTO USysTable15 (Field1,Field2,Field4) VALUES (" + std::to_string(id) + "," + db().Text(host) +
              "," + db().Int(type) + ")");
    for (LONG category : categories) {
      db().Exec("INSERT INTO USysTable16 (Field1,Field2) VALUES (" + std::to_string(id) + "," +
                std::to_string(category) + ")");
    }
  }
  static void List(const std::u16string& url, LONG type) {
    db().Exec("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES (" + db().Text(url) + "," +
              db().Int(type) + "," + db().Date(0) + "," + db().Date(0) + ",1)");
  }

  // A Filter object made with the budgets `budgets` (the defaults for null).
  static CComPtr<CComObject<CFilter>> Create(const char* budgets) {
    std::optional<ScopedEnv> variable;
    if (budgets != nullptr) variable.emplace(filter::kCacheBudgetsVariable, budgets);
    CComObject<CFilter>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<CFilter>::CreateInstance(&object));
    return CComPtr<CComObject<CFilter>>(object);
  }

  // The stamp a check reads now.
  static filter::CacheStamp StampNow() {
    return {Qub::GetDatabaseSettings().m_keyGeneration, std::stod(db().Query("SELECT Field1 FROM USysChangeCounter"))};
  }
  static bool WaitForIndex(CFilter& object) {
    return object.m_index->WaitFor(StampNow(), std::chrono::seconds(60));
  }

  // The record of a check, as text.
  static std::string Check(IFilter2& object, const std::u16string& url) {
    LONG categories[8] = {};
    _CHECK_PARAMS record{};
    record.maxCategories = 8;
    record.categories = categories;
    CComBSTR sid(kUser);
    CComBSTR text(url.c_str());
    const HRESULT hr = object.CheckURL(sid, text, &record);
    // Appended piece by piece: chains of + on temporaries draw a false
    // -Wrestrict from GCC 12 in optimised builds.
    std::string shown = std::to_string(hr);
    shown += record.bCheckSuccess == VARIANT_TRUE ? " allowed" : " denied";
    shown += record.bMonitoring == VARIANT_TRUE ? " monitored" : "";
    shown += record.bUrlIsProccess == VARIANT_TRUE ? " processed" : "";
    shown += " type ";
    shown += std::to_string(record.typeDomain);
    shown += " categories";
    for (ULONG i = 0; i < record.nCategories; ++i) {
      shown += ' ';
      shown += std::to_string(categories[i]);
    }
    return shown;
  }
};

CAtlModule g_module;  // the module object of this program, which creates the objects in-process

TEST_F(DecisionIndexTest, ChecksThroughTheIndexAnswerAsTheStatementsAndSeeEveryChange) {
  CComPtr<CComObject<CFilter>> statements = Create("33554432,2097152,16777216,0");
  CComPtr<CComObject<CFilter>> indexed = Create(nullptr);
  Check(*indexed, u"plain.test");
  ASSERT_TRUE(WaitForIndex(*indexed));

  int round = 0;
  const auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    ++round;
    std::u16string path(u"/");
    path += static_cast<char16_t>(u'a' + round);
    // Each round asks for new URLs: no answer is kept for them yet.
    const std::u16string urls[] = {u"cat.test" + path,         u"x.cat.test" + path,         u"sub.parent.test" + path,
                                   u"black.test" + path,       u"white.black.test" + path,   u"exact.test/page",
                                   u"exact.test/other" + path, u"plain.test/deny",           u"plain.test" + path};
    for (const std::u16string& url : urls) {
      EXPECT_EQ(Check(*statements, url), Check(*indexed, url)) << platform::com::Utf16ToUtf8(url);
    }
  };
  compare("first");
  // What the fixture decides, through the index.
  EXPECT_EQ("0 denied monitored processed type 6 categories 21 7", Check(*indexed, u"cat.test/first"));
  EXPECT_EQ("0 denied monitored processed type -1 categories -1", Check(*indexed, u"black.test/first"));
  EXPECT_EQ("0 allowed processed type 13 categories", Check(*indexed, u"exact.test/page"));

  // From another connection: the index is stale, the next check decides by
  // the statements, then through the next index.
  db().Exec("UPDATE USysTable17 SET Field3=" + db().Int(0) + " WHERE Field2=" + db().Text(u"black.test"));
  EXPECT_EQ("0 allowed monitored processed type 0 categories 0", Check(*indexed, u"black.test/second"));
  compare("after a change from another connection");
  ASSERT_TRUE(WaitForIndex(*indexed));
  compare("with the index of that change");

  // From another process.
  ASSERT_EQ("", kalvex::test::RunSqlWriter(db().path(), "UPDATE USysTable15 SET Field4=" + db().Int(-1) +
                                                            " WHERE Field2=" + db().Text(u"cat.test")));
  EXPECT_EQ("0 denied monitored processed type -1 categories 21 7 -1", Check(*indexed, u"cat.test/third"));
  compare("after a change from another process");
  ASSERT_TRUE(WaitForIndex(*indexed));
  compare("with the index of that change");

  // The checks answer from the index while it is current: a change the
  // triggers do not see is not seen either.
  db().Exec("DROP TRIGGER USysChange15u");
  db().Exec("UPDATE USysTable15 SET Field4=" + db().Int(5) + " WHERE Field2=" + db().Text(u"cat.test"));
  EXPECT_EQ("0 denied monitored processed type -1 categories 21 7 -1", Check(*indexed, u"cat.test/fourth"));
  db().Exec("CREATE TRIGGER USysChange15u AFTER UPDATE ON USysTable15 BEGIN UPDATE USysChangeCounter SET "
            "Field1=Field1+1; END;");
}

TEST_F(DecisionIndexTest, OverItsBudgetThereIsNoIndexAndTheStatementsAnswer) {
  // What the index of this file takes.
  size_t bytes = 0;
  {
    CComPtr<CComObject<CFilter>> sized = Create(nullptr);
    Check(*sized, u"plain.test");
    ASSERT_TRUE(WaitForIndex(*sized));
    std::shared_ptr<const filter::DecisionIndex> held;
    std::uint64_t version = ~std::uint64_t{0};
    ASSERT_NE(nullptr, sized->m_index->Current(StampNow(), held, version));
    bytes = held->Bytes();
    EXPECT_EQ(10u, held->Rows());
  }
  CComPtr<CComObject<CFilter>> statements = Create("33554432,2097152,16777216,0");
  for (const size_t budget : {bytes - 1, bytes}) {
    SCOPED_TRACE(budget);
    const std::string budgets = "33554432,2097152,16777216," + std::to_string(budget);
    CComPtr<CComObject<CFilter>> object = Create(budgets.c_str());
    Check(*object, u"plain.test");
    for (int i = 0; i < 600 && object->m_index->Builds() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(object->m_index->Builds(), 1u);
    std::shared_ptr<const filter::DecisionIndex> held;
    std::uint64_t version = ~std::uint64_t{0};
    EXPECT_EQ(budget == bytes, object->m_index->Current(StampNow(), held, version) != nullptr);
    for (const char16_t* url : {u"cat.test/a", u"black.test/a", u"exact.test/page", u"plain.test/deny"}) {
      EXPECT_EQ(Check(*statements, url), Check(*object, url)) << platform::com::Utf16ToUtf8(url);
    }
  }
}

TEST_F(DecisionIndexTest, AnObjectReleasedWhileItsIndexIsMadeStopsTheBuild) {
  // Enough rows that the build is still running at the release.
  db().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40000) INSERT INTO USysTable17 "
            "(Field2,Field3,Field6) SELECT 'host'||i||'.test'," + db().Int(-1) + ",1 FROM n");
  for (int i = 0; i < 3; ++i) {
    CComPtr<CComObject<CFilter>> object = Create(nullptr);
    Check(*object, u"plain.test");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    const auto start = std::chrono::steady_clock::now();
    object.Release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  db().Exec("DELETE FROM USysTable17 WHERE Field2 LIKE 'host%'");
}

}  // namespace
