// Deleting URL cache entries through the Manager object.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "tests/provisioning/feed_rows.h"

namespace {

using kalvex::test::FeedTest;

// Clears the URL cache by date and state through the Manager and checks which entries and category
// links are left. SetUp makes one category; FillCache ties six dated entries to it and can run
// again to start a case afresh. The tests compare host names read from the entries with those read
// through the links, so an entry removed without its link shows up. Calls that must fail are
// framed by two snapshots that have to match.
class ClearCache : public FeedTest {
 protected:
  // Entries of states 5 and 6 on three dates, each with a category link.
  void SetUp() override {
    FeedTest::SetUp();
    m_category = AddCategory(7, 1);
    FillCache();
  }
  void FillCache() {
    // Both tables are emptied first, since the table-driven test calls this once per case on what
    // the previous case left.
    Exec("DELETE FROM USysTable15");
    Exec("DELETE FROM USysTable16");
    for (const auto& [host, date, state] :
         std::vector<std::tuple<std::u16string, double, LONG>>{{u"a5", 100.0, 5},
                                                               {u"b5", 200.5, 5},
                                                               {u"c5", 300.0, 5},
                                                               {u"a6", 100.0, 6},
                                                               {u"b6", 300.0, 6},
                                                               {u"m1", 100.0, -1}}) {
      LinkCached(AddCached(host, date, state), m_category);
    }
  }
  LONG m_category = 0;
  // The hosts whose links are left, ascending by entry id.
  std::string LinkedHosts() {
    std::string hosts;
    for (const std::string& cipher : Rows("SELECT USysTable15.Field2 FROM USysTable15, USysTable16 WHERE "
                                          "USysTable15.Field1=USysTable16.Field1 ORDER BY USysTable15.Field1")) {
      if (!hosts.empty()) hosts += " ";
      hosts += platform::com::Utf16ToUtf8(DecText(cipher));
    }
    return hosts;
  }
};

TEST_F(ClearCache, DeletesEntriesOfOneStateWithTheirLinks) {
  struct Case {
    const char* name;
    DATE date;
    INT type;
    std::string left;
  };
  // Date 0.0 sets no date limit and type 11 takes in every state. A date removes only earlier
  // entries: 200.5 drops a5 (100.0) but keeps b5, dated exactly 200.5.
  const Case kCases[] = {
      {"every state", 0.0, 11, ""},
      {"state 6", 0.0, 6, "a5 b5 c5 m1"},
      {"state 5 before a date", 200.5, 5, "b5 c5 a6 b6 m1"},
      {"state 5 before a later date", 300.25, 5, "a6 b6 m1"},
      {"no entry of the state", 0.0, 4, "a5 b5 c5 a6 b6 m1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FillCache();
    EXPECT_EQ(S_OK, Update()->ClearCacheURL(c.date, c.type));
    EXPECT_EQ(c.left, CachedHosts());
    EXPECT_EQ(c.left, LinkedHosts());
    // LinkedHosts joins the two tables and cannot see a link whose entry is gone, so such orphans
    // are counted here.
    EXPECT_EQ("0", Query("SELECT COUNT(*) FROM USysTable16 WHERE Field1 NOT IN (SELECT Field1 FROM USysTable15)"));
    EXPECT_TRUE(NewEntries().empty());
  }
}

TEST_F(ClearCache, DatesBeforeTheEpochFollowTheClock) {
  Exec("DELETE FROM USysTable15");
  AddCached(u"midnight", -1.0, 5);  // 29 December 1899, 00:00
  AddCached(u"noon", -1.5, 5);      // 29 December 1899, 12:00
  AddCached(u"late", 0.5, 5);       // 30 December 1899, 12:00
  // Before day zero the fraction still counts forward from midnight, so -1.5 is later than -1.25.
  // Compared as plain numbers, noon would go and midnight would stay.
  EXPECT_EQ(S_OK, Update()->ClearCacheURL(-1.25, 5));  // 29 December 1899, 06:00
  EXPECT_EQ("noon late", CachedHosts());
}

TEST_F(ClearCache, UndecryptableDateFailsOnlyWhenDatesAreCompared) {
  Exec("UPDATE USysTable15 SET Field3='bm90IGNpcGhlcg==' WHERE Field1=(SELECT MAX(Field1) FROM USysTable15 WHERE "
       "Field4='" + EncInt(5) + "')");
  // The altered row is c5, the last entry of state 5. Both a5 and b5 are older than 250.0, so the
  // matching snapshot shows that nothing is deleted before the failure.
  const std::vector<std::string> before = Snapshot();
  EXPECT_EQ(E_FAIL, Update()->ClearCacheURL(250.0, 5));
  EXPECT_EQ(E_FAIL, Update()->ActualizeCacheURL(250.0, 5));
  EXPECT_EQ(before, Snapshot());
  EXPECT_TRUE(NewEntries().empty());
  EXPECT_EQ(S_OK, Update()->ClearCacheURL(0.0, 5));
  EXPECT_EQ("a6 b6 m1", CachedHosts());
}

TEST_F(ClearCache, DatesThatAreNoNumbersAreRefused) {
  const std::vector<std::string> before = Snapshot();
  EXPECT_EQ(E_INVALIDARG, Update()->ClearCacheURL(std::numeric_limits<double>::quiet_NaN(), 11));
  EXPECT_EQ(E_INVALIDARG, Update()->ActualizeCacheURL(std::numeric_limits<double>::infinity(), 11));
  EXPECT_EQ(before, Snapshot());
}

}  // namespace
