// The category and term feed through the Manager object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/provisioning/feed_rows.h"

namespace {

using kalvex::test::FeedTest;

// Items of the feed: texts owned by the test, handed out as BSTRs.
class Items {
 public:
  // A null number or name goes into the item as a null BSTR, which is how the tests pass missing
  // text.
  void Category(const char16_t* number, const char16_t* name) {
    m_categories.push_back({Keep(number), Keep(name)});
  }
  void Term(const char16_t* term, const char16_t* number) { m_terms.push_back({Keep(term), Keep(number)}); }
  // The array belongs to m_categories, so fetch the pointer after the last Category call: a later
  // push_back may move the items.
  _CATEGORY_INFO* categories() { return m_categories.data(); }
  _TERM_INFO* terms() { return m_terms.data(); }
  INT categoryCount() const { return static_cast<INT>(m_categories.size()); }
  INT termCount() const { return static_cast<INT>(m_terms.size()); }

 private:
  // The returned BSTR is borrowed from the CComBSTR just stored and must not be freed by the
  // caller.
  BSTR Keep(const char16_t* text) {
    if (text == nullptr) return nullptr;
    m_texts.emplace_back(text);
    return m_texts.back().m_str;
  }
  std::vector<CComBSTR> m_texts{};
  std::vector<_CATEGORY_INFO> m_categories;
  std::vector<_TERM_INFO> m_terms;

 public:
  // Items hold raw pointers into m_texts, and a reallocation that copies its elements would free
  // the strings they point to. Room for 64 texts covers 32 items with both texts set; a longer
  // list needs a larger reserve.
  Items() { m_texts.reserve(64); }
};

class CategoryFeed : public FeedTest {
 protected:
  // Two categories of the default policy, 10 and 20, each with a term and
  // a cached host linked to it; a host of state 5 and one of state 6
  // without links.
  void SetUp() override {
    FeedTest::SetUp();
    // String 1 has a text in localities 1 and 2, string 2 in locality 1 only. AddCategory below
    // takes the string's number as its second argument.
    AddString(1, 1, u"Десять");
    AddString(1, 2, u"Ten");
    AddString(2, 1, u"Двадцать");
    m_ten = AddCategory(10, 1);
    m_twenty = AddCategory(20, 2);
    m_policy = AddPolicy(Guid(1));
    LinkPolicy(m_policy, m_ten);
    LinkPolicy(m_policy, m_twenty);
    AddTerm(u"десять", m_ten);
    AddTerm(u"двадцать", m_twenty);
    // With a list that names 10 but not 20, ten.test keeps its link while twenty.test loses its
    // only one and ends up like orphan.test.
    LinkCached(AddCached(u"ten.test", 1.0, 6), m_ten);
    LinkCached(AddCached(u"twenty.test", 1.0, 6), m_twenty);
    AddCached(u"plain.test", 1.0, 5);
    AddCached(u"orphan.test", 1.0, 6);
  }
  // The categories as "number:name in locality 1", by id.
  std::vector<std::string> Categories() {
    std::vector<std::string> all;
    for (const std::string& row : Rows("SELECT Field2, Field3 FROM USysTable7 ORDER BY Field1")) {
      const size_t bar = row.find('|');
      // The locality column holds encrypted text, so the query compares it with EncInt(1); this
      // relies on equal values encrypting to equal text. The string number after the bar is stored
      // plain.
      const std::vector<std::string> names = Rows("SELECT Field4 FROM USysTable32 WHERE Field2=" + row.substr(bar + 1) +
                                                  " AND Field3='" + EncInt(1) + "'");
      all.push_back(std::to_string(DecInt(row.substr(0, bar))) + ":" +
                    (names.size() == 1 ? platform::com::Utf16ToUtf8(DecText(names[0])) : "<none>"));
    }
    return all;
  }
  HRESULT Put(Items& items) { return Update()->PutCategories(items.categoryCount(), items.categories()); }

  LONG m_ten = 0, m_twenty = 0, m_policy = 0;
};

TEST_F(CategoryFeed, NoItemsChangeNothing) {
  const std::vector<std::string> before = Snapshot();
  Items items;
  // The array holds a real item although the counts passed are 0 and -1, so reading it regardless
  // of the count would add category 30 and alter the snapshot.
  items.Category(u"30", u"x");
  EXPECT_EQ(S_OK, Update()->PutCategories(0, items.categories()));
  EXPECT_EQ(S_OK, Update()->PutCategories(-1, items.categories()));
  EXPECT_EQ(S_OK, Update()->PutCategories(0, nullptr));
  EXPECT_EQ(before, Snapshot());
}

TEST_F(CategoryFeed, BringsTheCatalogueInLineWithTheList) {
  Items items;
  // Numbers are read leniently: a leading space, a plus sign and trailing text are accepted, so "
  // 10" is 10 and "+30 repeated" is 30.
  items.Category(u" 10", u"Десять новое");
  items.Category(u"30", u"Тридцать");
  items.Category(u"+30 repeated", u"Повтор");
  // The first item with a number wins: 10 stays "Десять новое" and 30 stays "Тридцать" despite the
  // later names.
  items.Category(u"10", u"Повтор десяти");
  // A null name does not reject the item; 40 is stored with an empty name.
  items.Category(u"40", nullptr);
  ASSERT_EQ(S_OK, Put(items));

  // 10 renamed in the current locality only; 20 gone; 30 and 40 added once.
  EXPECT_EQ((std::vector<std::string>{"10:Десять новое", "30:Тридцать", "40:"}), Categories());
  EXPECT_EQ(u"Ten", StringOf(1, 2));
  EXPECT_EQ(u"Двадцать", StringOf(2, 1));  // the names stay
  // The links and terms of 20 went with it: no policy, cache entry or term
  // names it, so its terms are blocked nowhere and no link denies a host.
  EXPECT_EQ((std::vector<std::string>{std::to_string(m_policy) + "|" + std::to_string(m_ten)}),
            Rows("SELECT Field1, Field2 FROM USysTable6"));
  EXPECT_EQ(std::vector<std::string>{std::to_string(m_ten)}, Rows("SELECT Field3 FROM USysTable8"));
  EXPECT_EQ("0", Query("SELECT COUNT(*) FROM USysTable16 WHERE Field2 NOT IN (SELECT Field1 FROM USysTable7)"));
  // A term counts as blocked when its category is linked to the policy, so this looks for terms
  // whose category has no such link.
  EXPECT_EQ("0", Query("SELECT COUNT(*) FROM USysTable8 WHERE Field3 NOT IN (SELECT USysTable6.Field2 FROM "
                       "USysTable6 WHERE USysTable6.Field1=" + std::to_string(m_policy) + ")"));
  // Entries of state 6 left without links are looked up again; the others stay.
  EXPECT_EQ("ten.test plain.test", CachedHosts());
  EXPECT_TRUE(NewEntries().empty());

  // The same list again adds nothing.
  const std::vector<std::string> after = Snapshot();
  // Whole snapshots are compared, so the second run must neither add the repeated numbers nor
  // rewrite stored rows.
  ASSERT_EQ(S_OK, Put(items));
  EXPECT_EQ(after, Snapshot());
}

TEST_F(CategoryFeed, ClosesAnOpenCategoryEnumeration) {
  CComPtr<IEnumCategories> categories;
  ASSERT_EQ(S_OK, m_manager->EnumerateCategories(&categories));
  Items items;
  items.Category(u"10", u"Десять");
  ASSERT_EQ(S_OK, Put(items));
  CComPtr<ICategory> category;
  // The enumerator was opened before the update, so it must fail rather than walk a changed list,
  // and it leaves the output pointer null.
  EXPECT_EQ(E_FAIL, categories->Next(&category));
  EXPECT_EQ(nullptr, category.p);
}

TEST_F(CategoryFeed, LongNamesKeepTheirFirst1023Characters) {
  const std::u16string name(1100, u'я');
  Items items;
  // Category 10 exists and 50 does not, so the limit is checked both on renaming and on adding.
  items.Category(u"10", name.c_str());
  items.Category(u"50", name.c_str());
  ASSERT_EQ(S_OK, Put(items));
  EXPECT_EQ(name.substr(0, 1023), StringOf(1));
  EXPECT_EQ(name.substr(0, 1023), StringOf(Number("SELECT Field3 FROM USysTable7 WHERE Field2='" + EncInt(50) + "'")));
}

TEST_F(CategoryFeed, UndecryptableRowChangesNothing) {
  Exec("INSERT INTO USysTable7(Field2,Field3) VALUES('bm90IGNpcGhlcg==',3)");
  // Taken after the bad row is inserted, so that row is part of the expected state and only
  // changes made by the update would show.
  const std::vector<std::string> before = Snapshot();
  Items items;
  items.Category(u"30", u"Тридцать");
  EXPECT_EQ(E_FAIL, Put(items));
  EXPECT_EQ(before, Snapshot());
  EXPECT_TRUE(NewEntries().empty());
}

TEST_F(CategoryFeed, BadInput) {
  const std::vector<std::string> before = Snapshot();
  EXPECT_EQ(E_POINTER, Update()->PutCategories(1, nullptr));
  Items items;
  items.Category(u"30", u"Тридцать");
  // The valid item comes first, so an unchanged snapshot shows that one bad item rejects the whole
  // list, not just the items from it onwards.
  items.Category(nullptr, u"без номера");
  EXPECT_EQ(E_INVALIDARG, Put(items));
  EXPECT_EQ(before, Snapshot());
}

// Both starting terms belong to category 10 and category 20 has none, so a term under 20 can only
// come from the feed.
class TermFeed : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    m_ten = AddCategory(10, 1);
    m_twenty = AddCategory(20, 2);
    AddTerm(u"старый", m_ten);
    AddTerm(u"общий", m_ten);
  }
  // The terms as "category id:term", by id.
  std::vector<std::string> Terms() {
    std::vector<std::string> all;
    for (const std::string& row : Rows("SELECT Field3, Field2 FROM USysTable8 ORDER BY Field1")) {
      const size_t bar = row.find('|');
      // The category id is stored plain and only the term needs decrypting.
      all.push_back(row.substr(0, bar) + ":" + platform::com::Utf16ToUtf8(DecText(row.substr(bar + 1))));
    }
    return all;
  }
  HRESULT Put(Items& items) { return Update()->PutTerms(items.termCount(), items.terms()); }
  // Takes the row id of the category, such as m_ten, not its number 10, because that is what the
  // term table stores.
  std::string Under(LONG category, const std::string& term) { return std::to_string(category) + ":" + term; }

  LONG m_ten = 0, m_twenty = 0;
};

TEST_F(TermFeed, AddsTermsNotYetStored) {
  // These two lengths sit on either side of the limit: 511 characters are stored whole, 512 lose
  // the last one.
  const std::u16string kept(511, u'к');
  const std::u16string cut(512, u'р');
  Items items;
  items.Term(u"общий", u"10");      // stored already
  // A stored term is matched by text and category together, so the same text under 20 is a new
  // row.
  items.Term(u"общий", u"20");      // the same term under a second category
  // An unknown category number skips the item without failing the call or creating the category.
  items.Term(u"новый", u"99");      // no category has that number
  items.Term(u"новый", u"10");
  items.Term(u"новый", u" +10");    // the same item again
  items.Term(kept.c_str(), u"10");
  items.Term(cut.c_str(), u"10");
  items.Term(nullptr, u"20");
  ASSERT_EQ(S_OK, Put(items));
  // Rows come back by id, so the two terms from SetUp lead and the added ones follow in list
  // order.
  const std::vector<std::string> expected{Under(m_ten, "старый"),
                                          Under(m_ten, "общий"),
                                          Under(m_twenty, "общий"),
                                          Under(m_ten, "новый"),
                                          Under(m_ten, platform::com::Utf16ToUtf8(kept)),
                                          Under(m_ten, platform::com::Utf16ToUtf8(cut.substr(0, 511))),
                                          Under(m_twenty, "")};
  EXPECT_EQ(expected, Terms());
  EXPECT_TRUE(NewEntries().empty());

  // The same list again, duplicates included, adds no row.
  ASSERT_EQ(S_OK, Put(items));
  // The 512-character term must be matched by its shortened form, or the second run would add it
  // again.
  EXPECT_EQ(expected, Terms());
}

TEST_F(TermFeed, ClearAllTerms) {
  EXPECT_EQ(S_OK, Update()->ClearAllTerms());
  EXPECT_EQ(0, Count("USysTable8"));
  // Clearing an already empty table succeeds too, and the categories stay.
  EXPECT_EQ(S_OK, Update()->ClearAllTerms());
  EXPECT_EQ(2, Count("USysTable7"));
}

TEST_F(TermFeed, UndecryptableTermAndBadInput) {
  Items items;
  items.Term(u"новый", u"10");
  items.Term(u"другой", nullptr);
  EXPECT_EQ(E_POINTER, Update()->PutTerms(1, nullptr));
  EXPECT_EQ(E_INVALIDARG, Put(items));
  // Still the two terms from SetUp: the valid first item was not stored either.
  EXPECT_EQ(2, Count("USysTable8"));

  Exec("INSERT INTO USysTable8(Field2,Field3) VALUES('bm90IGNpcGhlcg==', " + std::to_string(m_ten) + ")");
  // A count of 1 leaves out the item with the null number, so the failure comes from the stored
  // row. The 3 rows are the two from SetUp and that one.
  EXPECT_EQ(E_FAIL, Update()->PutTerms(1, items.terms()));
  EXPECT_EQ(3, Count("USysTable8"));
  EXPECT_TRUE(NewEntries().empty());
  // An empty list succeeds even with a null array and with the undecryptable row still in the
  // table.
  EXPECT_EQ(S_OK, Update()->PutTerms(0, nullptr));
}

}  // namespace
