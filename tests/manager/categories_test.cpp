// Categories and their terms through the Manager object.
#include <gtest/gtest.h>

#include <string>

#include "manager/standard_categories.h"
#include "tests/manager/entity_rows.h"

namespace {

using kalvex::test::EntityTest;

// A category row holds its enciphered number and the id of a string; the name is that string in a
// given locality. Terms are rows of USysTable8 that point to the category's id through Field3.
class Categories : public EntityTest {
 protected:
  // A category of `number` named `name` in locality 1 (another locality
  // when `locality` says so).
  LONG AddCategory(LONG number, const std::u16string& name, LONG locality = 1) {
    // The first category gets string 100, the next 101. Ids stay distinct as long as no category
    // row is deleted in between.
    const LONG stringId = 100 + Count("USysTable7");
    AddString(stringId, locality, name);
    Exec("INSERT INTO USysTable7(Field2,Field3) VALUES('" + EncInt(number) + "'," + std::to_string(stringId) + ")");
    return Number("SELECT MAX(Field1) FROM USysTable7");
  }
  // Terms are named t0, t1 and so on. One digit is all there is room for, so n should not go above
  // 10.
  void AddTerms(LONG category, int n) {
    for (int i = 0; i < n; ++i) {
      std::u16string term(2, u't');
      term[1] = static_cast<char16_t>(u'0' + i);
      Exec("INSERT INTO USysTable8(Field2,Field3) VALUES('" + EncText(term) + "'," + std::to_string(category) + ")");
    }
  }
  // Makes the category of `number` current; its id.
  LONG Select(_StandartCategories which, CComPtr<ICategory>& category) {
    // The pointer has to come in empty, because CComPtr's operator& does not release what it
    // holds. That is why callers release it between two selections.
    EXPECT_EQ(S_OK, m_manager->GetStandartCategories(which, &category));
    LONG id = -1;
    EXPECT_EQ(S_OK, category->get_ID(&id));
    return id;
  }
  std::vector<std::u16string> Terms(LONG category) {
    std::vector<std::u16string> terms;
    const LONG n = Count("USysTable8 WHERE Field3=" + std::to_string(category));
    for (LONG i = 0; i < n; ++i) {
      // Reads one term at a time in the order of Field1, so tests can compare the stored order
      // too.
      terms.push_back(DecText(Query("SELECT Field2 FROM USysTable8 WHERE Field3=" + std::to_string(category) +
                                    " ORDER BY Field1 LIMIT 1 OFFSET " + std::to_string(i))));
    }
    return terms;
  }
};

TEST(StandardCategoryNumbers, AllValues) {
  // Indexed by the enumeration value; the numbers follow no formula, for example 14 gives 112, 15
  // gives 3 and 16 gives 114.
  const LONG kNumbers[] = {101, 102, 103, 104, 201, 202, 113, 110, 105, 106, 107, 108, 109, 111,
                           112, 3,   114, 74,  76,  79,  48,  50,  54,  57,  51,  92,  90,  145};
  for (LONG v = 0; v < 28; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(kNumbers[v], Qub::Manager::GetStandartCategoryNumber(static_cast<_StandartCategories>(v)));
  }
  // Values outside 0 to 27, on either side, fall back to category number 1.
  EXPECT_EQ(1, Qub::Manager::GetStandartCategoryNumber(static_cast<_StandartCategories>(28)));
  EXPECT_EQ(1, Qub::Manager::GetStandartCategoryNumber(static_cast<_StandartCategories>(-1)));
}

TEST_F(Categories, EnumerationListsNamedCategoriesOnly) {
  const LONG porno = AddCategory(101, u"Порно");
  // Its only name is in locality 2, so it must not turn up in the list.
  AddCategory(102, u"Unnamed here", 2);
  CComPtr<IEnumCategories> categories;
  ASSERT_EQ(S_OK, m_manager->EnumerateCategories(&categories));
  CComPtr<ICategory> category;
  ASSERT_EQ(S_OK, categories->Next(&category));
  LONG id = 0;
  EXPECT_EQ(S_OK, category->get_ID(&id));
  EXPECT_EQ(porno, id);
  CComBSTR text;
  ASSERT_EQ(S_OK, category->get_Name(&text));
  EXPECT_EQ(u"Порно", std::u16string(text.m_str));
  CComBSTR guid;
  ASSERT_EQ(S_OK, category->get_GUID(&guid));
  EXPECT_EQ(u"101", std::u16string(guid.m_str));

  // The end frees the cursor: Next fails until Reset.
  ICategory* end = reinterpret_cast<ICategory*>(1);
  // The end is reported as S_OK with a null pointer, so a caller has to test the pointer. Starting
  // from a non-null value shows that the null is really written.
  EXPECT_EQ(S_OK, categories->Next(&end));
  EXPECT_EQ(nullptr, end);
  EXPECT_EQ(E_FAIL, categories->Next(&end));
  EXPECT_EQ(S_OK, categories->Reset());
  CComPtr<ICategory> again;
  ASSERT_EQ(S_OK, categories->Next(&again));
  EXPECT_EQ(S_OK, again->get_ID(&id));
  EXPECT_EQ(porno, id);

  CComPtr<ICategory> unnamed;
  // The lookup by standard category passes over the nameless row as well: it succeeds with id 0.
  EXPECT_EQ(0, Select(SocialNet, unnamed));
}

TEST_F(Categories, StandardCategories) {
  const LONG porno = AddCategory(101, u"Порно");
  const LONG one = AddCategory(1, u"Первая");
  CComPtr<ICategory> category;
  EXPECT_EQ(porno, Select(Porno, category));
  category.Release();
  // Both 28 and -1 are out of range and so lead to category number 1.
  EXPECT_EQ(one, Select(static_cast<_StandartCategories>(28), category));
  category.Release();
  EXPECT_EQ(one, Select(static_cast<_StandartCategories>(-1), category));
  category.Release();
  // No row exists for this one. The call still returns an object, whose id is 0 and whose GUID
  // text is "0".
  EXPECT_EQ(0, Select(Casino, category));
  CComBSTR guid;
  ASSERT_EQ(S_OK, category->get_GUID(&guid));
  EXPECT_EQ(u"0", std::u16string(guid.m_str));
  EXPECT_EQ(E_POINTER, m_manager->GetStandartCategories(Porno, nullptr));
}

TEST_F(Categories, PutTerms) {
  const LONG porno = AddCategory(101, u"Порно");
  const LONG other = AddCategory(102, u"Другая");
  AddTerms(porno, 3);
  AddTerms(other, 1);
  CComPtr<ICategory> category;
  ASSERT_EQ(porno, Select(Porno, category));

  const std::u16string longTerm(600, u'ж');
  CComBSTR first(longTerm.c_str());
  CComBSTR second(u"  два  ");
  // Covers three rules at once: a term of 600 characters is cut to 511, a null one is stored as
  // empty text, and spaces around a term are kept.
  BSTR terms[] = {first, nullptr, second};
  ASSERT_EQ(S_OK, category->PutTerms(3, terms));
  EXPECT_EQ((std::vector<std::u16string>{longTerm.substr(0, 511), u"", u"  два  "}), Terms(porno));
  // PutTerms replaces the whole list, but only that of its own category.
  EXPECT_EQ(1u, Terms(other).size());

  // A count of 0 clears the list and needs no array; with a positive count a null array is an
  // error.
  ASSERT_EQ(S_OK, category->PutTerms(0, nullptr));
  EXPECT_TRUE(Terms(porno).empty());
  EXPECT_EQ(1u, Terms(other).size());
  EXPECT_EQ(E_POINTER, category->PutTerms(1, nullptr));
  EXPECT_EQ(E_INVALIDARG, category->PutTerms(-1, terms));
}

TEST_F(Categories, PutTermsNeedsACurrentCategory) {
  AddCategory(101, u"Порно");
  // Taken straight from the Manager object, with no category selected.
  CComPtr<ICategory> category = As<ICategory>();
  CComBSTR term(u"x");
  BSTR terms[] = {term};
  EXPECT_EQ(E_FAIL, category->PutTerms(1, terms));
  CComPtr<ICategory> unmatched;
  EXPECT_EQ(0, Select(Casino, unmatched));
  EXPECT_EQ(E_FAIL, unmatched->PutTerms(1, terms));
  // Neither failed call may leave a term behind.
  EXPECT_EQ(0, Count("USysTable8"));
}

TEST_F(Categories, GetTermsUpToTheCapacity) {
  const LONG porno = AddCategory(101, u"Порно");
  AddTerms(porno, 5);
  CComPtr<ICategory> category;
  ASSERT_EQ(porno, Select(Porno, category));
  INT count = 0;
  ASSERT_EQ(S_OK, category->GetCountTerms(&count));
  EXPECT_EQ(5, count);
  BSTR terms[5] = {};
  // In, n is the capacity of the array; out, the number of terms written. With five stored and
  // room for two, only t0 and t1 come back and the third slot stays null.
  INT n = 2;
  ASSERT_EQ(S_OK, category->GetTerms(&n, terms));
  EXPECT_EQ(2, n);
  EXPECT_EQ(u"t0", std::u16string(terms[0]));
  EXPECT_EQ(u"t1", std::u16string(terms[1]));
  EXPECT_EQ(nullptr, terms[2]);
  // The returned strings belong to the caller.
  SysFreeString(terms[0]);
  SysFreeString(terms[1]);
  n = 0;
  EXPECT_EQ(S_OK, category->GetTerms(&n, nullptr));
  EXPECT_EQ(0, n);
  EXPECT_EQ(E_POINTER, category->GetTerms(nullptr, terms));
}

TEST_F(Categories, AFailedReadFreesTheTermsItWrote) {
  const LONG porno = AddCategory(101, u"Порно");
  AddTerms(porno, 1);
  // The good term comes first, so the read has already written one string when this one cannot be
  // deciphered.
  Exec("INSERT INTO USysTable8(Field2,Field3) VALUES('not cipher'," + std::to_string(porno) + ")");
  CComPtr<ICategory> category;
  ASSERT_EQ(porno, Select(Porno, category));
  BSTR terms[2] = {};
  INT n = 2;
  EXPECT_EQ(E_FAIL, category->GetTerms(&n, terms));
  // On failure n keeps the caller's value, so it does not tell how many terms are valid; the slot
  // already filled is null again.
  EXPECT_EQ(2, n);
  EXPECT_EQ(nullptr, terms[0]);
  ASSERT_FALSE(NewEntries().empty());
  // Position 0 means the entry begins with this text; the detail after it is left open.
  EXPECT_EQ(0u, NewEntries().back().find("Ошибка при получении списка терминов: "));
}

}  // namespace
