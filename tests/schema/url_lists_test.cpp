/*
 * Checks the statements on the URL cache (USysTable15, with category links in USysTable16) and on
 * the URL lists of the policies (USysTable17), then the lookups that combine both for a host and a
 * SID. Rows come from the writers of the base class; the accessors under test select, count, copy
 * or delete them, and the tests compare the remaining keys or row counts. Types, times and URLs
 * are stored as cipher text and matched in that form, while policy and category keys are plain
 * integers.
 */
#include "schema/url_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;

class UrlListsTest : public TablesDatabase {
 protected:
  std::set<LONG> CacheIds() {
    std::set<LONG> ids;
    // Type 11 selects entries of every type, so the set holds the keys of the whole cache.
    OLEDBCryptoRecordSet<CCacheUrlAccessor> rs(m_session, &m_crypto,
                                               CCacheUrlAccessor::GetSelectByTypeSql(11, &m_crypto).c_str());
    for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) ids.insert(rs.m_id.value);
    return ids;
  }
  // Counts links whose cache entry is gone. SQLite can give a freed key to a new row, which would
  // then inherit such links.
  LONG StaleLinks() { return Count("USysTable16 WHERE Field1 NOT IN (SELECT Field1 FROM USysTable15)"); }
};

TEST_F(UrlListsTest, CacheDeletedByTypeTakesItsLinksAlong) {
  const LONG category = AddCategory(100);
  struct Case {
    const char* name;
    LONG type;
    std::set<LONG> kept;  // indexes into the entries below
  };
  // The entries have the types 6, -1, 5 and 0 in this order. Deleting -1, for example, removes
  // index 1 and keeps 0, 2 and 3; 11 removes them all.
  const Case cases[] = {
      {"categorised", 6, {1, 2, 3}},
      {"deny", -1, {0, 2, 3}},
      {"every type", 11, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM USysTable15; DELETE FROM USysTable16");
    // The elements of a braced list are evaluated from left to right, so the index of each key
    // matches the order of insertion.
    const LONG ids[] = {AddCacheEntry(u"a.example", 6, {category}), AddCacheEntry(u"b.example", -1, {category}),
                        AddCacheEntry(u"c.example", 5), AddCacheEntry(u"d.example", 0, {category})};
    OLEDBCryptoRecordTable<CCacheUrlAccessor> table(m_session, &m_crypto);
    CCacheUrlAccessor::DeleteByType(table, c.type);

    std::set<LONG> expected;
    for (LONG i : c.kept) expected.insert(ids[i]);
    EXPECT_EQ(expected, CacheIds());
    EXPECT_EQ(0, StaleLinks());
    // A row that takes a removed entry's place starts without categories.
    const LONG fresh = AddCacheEntry(u"fresh.example", 5);
    EXPECT_EQ(0, Count("USysTable16 WHERE Field1=" + std::to_string(fresh)));
  }
}

TEST_F(UrlListsTest, UncategorisedRemovesOnlyType6WithoutLinks) {
  const LONG category = AddCategory(7);
  const LONG linked = AddCacheEntry(u"linked.example", 6, {category});
  AddCacheEntry(u"orphan.example", 6);
  // Has no links either, but its type is 5, so the delete must leave it alone.
  const LONG noCategories = AddCacheEntry(u"answered.example", 5);
  OLEDBCryptoRecordTable<CCacheUrlAccessor> table(m_session, &m_crypto);
  CCacheUrlAccessor::DeleteUncategorized(table);
  EXPECT_EQ((std::set<LONG>{linked, noCategories}), CacheIds());
}

TEST_F(UrlListsTest, SelectByTypeComparesCipherText) {
  AddCacheEntry(u"a.example", 5);
  const LONG six = AddCacheEntry(u"b.example", 6);
  OLEDBCryptoRecordSet<CCacheUrlAccessor> rs(m_session, &m_crypto,
                                             CCacheUrlAccessor::GetSelectByTypeSql(6, &m_crypto).c_str());
  ASSERT_TRUE(rs.MoveFirst());
  EXPECT_EQ(six, rs.m_id.value);
  EXPECT_EQ(u"b.example", DecText(rs.m_url.value));
  EXPECT_EQ(6, DecInt(rs.m_type.value));
  EXPECT_EQ(DB_S_ENDOFROWSET, rs.MoveNext());
  EXPECT_EQ(2u, CacheIds().size());
}

TEST_F(UrlListsTest, CountsOfTheLists) {
  AddListEntry(u"black.example", -1, 1);
  AddListEntry(u"white.example", 0, 1, 46000.25, 46000.75);
  AddListEntry(u"white2.example", 0, 1);
  AddListEntry(u"other.example", -1, 2, 0.0, 46001.0);  // a stop alone is no window
  AddListEntry(u"timed.example", -1, 2, 46002.0, 46002.0);
  // The two counted entries are white.example and timed.example. A start other than zero makes an
  // entry timed, even when the stop equals it.
  EXPECT_EQ(2, CListUrlAccessor::CountTimed(m_session, &m_crypto));
  EXPECT_EQ(1, CListUrlAccessor::CountByTypeAndPolicy(m_session, &m_crypto, -1, 1));
  EXPECT_EQ(2, CListUrlAccessor::CountByTypeAndPolicy(m_session, &m_crypto, 0, 1));
  EXPECT_EQ(0, CListUrlAccessor::CountByTypeAndPolicy(m_session, &m_crypto, 0, 2));
}

TEST_F(UrlListsTest, ListEntryRoundTripAndDeletes) {
  const LONG id = AddListEntry(u"www.example.com", -1, 12, 46000.25, 46000.75);
  EXPECT_EQ("12", Query("SELECT Field6 FROM USysTable17 WHERE Field1=" + std::to_string(id)));
  EXPECT_EQ("integer", Query("SELECT typeof(Field6) FROM USysTable17"));
  {
    // The block closes the record set before the deletes below run on the same session.
    OLEDBCryptoRecordSet<CListUrlAccessor> rs(m_session, &m_crypto,
                                              CListUrlAccessor::GetSelectByTypeAndPolicySql(-1, 12, &m_crypto).c_str());
    ASSERT_TRUE(rs.MoveFirst());
    EXPECT_EQ(id, rs.m_id.value);
    EXPECT_EQ(12, rs.m_idPolicy.value);
    EXPECT_EQ(u"www.example.com", DecText(rs.m_url.value));
    double start = 0;
    m_crypto.Decrypt(rs.m_start.value, start);
    // An exact comparison is possible because 46000.25 has an exact binary form.
    EXPECT_EQ(46000.25, start);
  }
  AddListEntry(u"www.example.com", 0, 12);
  AddListEntry(u"www.example.com", 0, 13);
  AddListEntry(u"WWW.example.com", 0, 12);
  OLEDBCryptoRecordTable<CListUrlAccessor> table(m_session, &m_crypto);
  CListUrlAccessor::DeleteByUrlAndPolicy(table, u"www.example.com", 12);
  EXPECT_EQ(2, Count("USysTable17"));  // both lists of policy 12, case kept apart
  CListUrlAccessor::DeleteByTypeAndPolicy(table, 0, 13);
  EXPECT_EQ(1, Count("USysTable17"));
  const LONG last = AddListEntry(u"x.example", 0, 12);
  CListUrlAccessor::DeleteById(table, last);
  EXPECT_EQ(1, Count("USysTable17"));
  CListUrlAccessor::DeleteByPolicy(table, 12);
  EXPECT_EQ(0, Count("USysTable17"));
}

TEST_F(UrlListsTest, SetUrlCutsAt2047) {
  struct Case {
    int length;
    int stored;
  };
  for (const Case c : {Case{2047, 2047}, Case{2048, 2047}, Case{3000, 2047}, Case{5, 5}}) {
    SCOPED_TRACE(c.length);
    // A new table for each case, so that the text and status left by the previous one cannot
    // satisfy the checks.
    OLEDBCryptoRecordTable<CListUrlAccessor> table(m_session, &m_crypto);
    CListUrlAccessor::SetUrl(table, CStringW(static_cast<size_t>(c.length), u'a'));
    EXPECT_EQ(static_cast<size_t>(c.stored), DecText(table.m_url.value).size());
    EXPECT_EQ(static_cast<DBSTATUS>(DBSTATUS_S_OK), table.m_url.status);
  }
}

TEST_F(UrlListsTest, CopyFromBasePolicyCopiesIntoTheNewPolicy) {
  AddListEntry(u"a.example", -1, 3, 46000.0, 46001.0);
  AddListEntry(u"b.example", 0, 3);
  AddListEntry(u"c.example", 0, 4);
  OLEDBCryptoRecordTable<CListUrlAccessor> table(m_session, &m_crypto);
  // Despite its name this call runs the copy and does not just return a statement. The new policy
  // comes first and the base second: the two rows of policy 3 are repeated under 9, and the
  // originals stay.
  CListUrlAccessor::GetCopyFromBasePolicySql(table, 9, 3);
  EXPECT_EQ(2, Count("USysTable17 WHERE Field6=9"));
  EXPECT_EQ(2, Count("USysTable17 WHERE Field6=3"));
  // The start time is found by its cipher text, so the copy has carried the encrypted column over
  // unchanged.
  EXPECT_EQ(1, Count("USysTable17 WHERE Field6=9 AND Field4='" + EncDouble(46000.0) + "'"));
  CListUrlAccessor::GetCopyFromBasePolicySql(table, 10, 77);  // an unknown base copies nothing
  EXPECT_EQ(0, Count("USysTable17 WHERE Field6=10"));
}

TEST_F(UrlListsTest, RecordTextsAreBoundNotPasted) {
  // A record may hold what the database held; a quote in it must neither
  // break the statement nor change it.
  OLEDBCryptoRecordTable<CListUrlAccessor> table(m_session, &m_crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // Written straight into the buffer, because SetUrl would encrypt the text and the quotes would
  // be lost. Pasted into the statement, it would close the first row of VALUES and open a second;
  // as a bound value it gives one row with exactly this text.
  std::strcpy(table.m_url.value, "x'),('y','z','w','v','1");
  table.m_idPolicy.value = 5;
  CListUrlAccessor::InsertRow(table);
  EXPECT_EQ(1, Count("USysTable17"));
  EXPECT_EQ("x'),('y','z','w','v','1", Query("SELECT Field2 FROM USysTable17"));
}

// Runs the two lookups for a host and a SID and collects their rows. Types takes the host first
// and Categories the SID first, like the accessors they call; both parameters have the same type,
// so the compiler does not notice a swap.
class LastBlockedLookupTest : public UrlListsTest {
 protected:
  std::vector<LONG> Types(const CStringW& host, const CStringW& sid) {
    std::vector<LONG> types;
    OLEDBCryptoRecordSet<CCacheUrlForTypeAccessor> rs(
        m_session, &m_crypto, CCacheUrlForTypeAccessor::GetSelectSql(host, sid, &m_crypto).c_str());
    for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) types.push_back(DecInt(rs.m_type.value));
    // Sorted so that the tests do not depend on row order. A vector, unlike the set used for
    // categories, also shows a type that is returned twice.
    std::sort(types.begin(), types.end());
    return types;
  }
  std::set<LONG> Categories(const CStringW& sid, const CStringW& host) {
    std::set<LONG> ids;
    OLEDBCryptoRecordSet<CUrlCategoryAccessor> rs(m_session, &m_crypto,
                                                  CUrlCategoryAccessor::GetSelectSql(sid, host, &m_crypto).c_str());
    for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) ids.insert(rs.m_id.value);
    return ids;
  }
};

TEST_F(LastBlockedLookupTest, FreeFunctionsGiveTheAccessorsStatements) {
  const CStringW host = u"www.example.com";
  const CStringW sid = u"S-1-5-21-7-7-7-1001";
  EXPECT_EQ(CCacheUrlForTypeAccessor::GetSelectSql(host, sid, &m_crypto),
            Qub::Schema::GetCacheUrlForTypeSql(host, sid, m_crypto));
  EXPECT_EQ(CUrlCategoryAccessor::GetSelectSql(sid, host, &m_crypto), Qub::Schema::GetUrlCategorySql(sid, host, m_crypto));
  // The accessors take the cipher context as a pointer and throw when it is null; the free
  // functions take a reference and have no such case.
  EXPECT_THROW(CCacheUrlForTypeAccessor::GetSelectSql(host, sid, nullptr), Qub::ExceptionCrypto);
  EXPECT_THROW(CUrlCategoryAccessor::GetSelectSql(sid, host, nullptr), Qub::ExceptionCrypto);
}

// User 1001 gets the policy of the group, the other two SIDs the default policy. The group policy
// allows news, so games is reported for 1001; the default policy allows games, so news is reported
// for the others.
TEST_F(LastBlockedLookupTest, TypesAndCategoriesOfTheUsersPolicy) {
  const LONG defaultPolicy = AddPolicy(0, 0);
  const LONG groupPolicy = AddPolicy(0, 0);
  SetDefaultPolicy(defaultPolicy);
  AddUser(u"S-1-5-21-7-7-7-1001", AddGroup(groupPolicy));
  AddUser(u"S-1-5-21-7-7-7-1002", 0);  // no group: the default policy
  const LONG games = AddCategory(10), news = AddCategory(20);
  AllowCategory(groupPolicy, news);
  AllowCategory(defaultPolicy, games);
  AddCacheEntry(u"example.com", 6, {games, news});
  // The list entries belong to different policies, so each user sees just one of them: -1 through
  // the group policy, 0 through the default policy.
  AddListEntry(u"example.com", -1, groupPolicy);
  AddListEntry(u"www.example.com", 0, defaultPolicy);

  struct Case {
    const char* name;
    const char16_t* sid;
    std::vector<LONG> types;
    std::set<LONG> notAllowed;
  };
  const Case cases[] = {
      {"user of a group", u"S-1-5-21-7-7-7-1001", {-1, 6}, {games}},
      {"user without a group", u"S-1-5-21-7-7-7-1002", {0, 6}, {news}},
      {"unknown SID", u"S-1-5-21-7-7-7-9999", {0, 6}, {news}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.types, Types(u"www.example.com", c.sid));
    EXPECT_EQ(c.notAllowed, Categories(c.sid, u"www.example.com"));
  }
  // A host without a dot is one item; it matches nothing here.
  EXPECT_TRUE(Types(u"localhost", u"S-1-5-21-7-7-7-1001").empty());
}

// The SID has no user row and there is no default policy, so no policy applies. The list entry of
// policy 1 stays out of the types, the cache entry still gives 6, and its category counts as not
// allowed because nothing allows it.
TEST_F(LastBlockedLookupTest, WithoutDefaultPolicyEveryCachedCategoryIsNotAllowed) {
  const LONG games = AddCategory(10);
  AddCacheEntry(u"example.com", 6, {games});
  AddListEntry(u"example.com", -1, 1);
  EXPECT_EQ((std::vector<LONG>{6}), Types(u"example.com", u"S-1-5-18"));
  EXPECT_EQ((std::set<LONG>{games}), Categories(u"S-1-5-18", u"example.com"));
}

}  // namespace
