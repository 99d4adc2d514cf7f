// The own-enumerator cursor of the facets and the localized texts of a row,
// on a database of the shipped schema.
#include "manager/own_enumerator.h"

#include <gtest/gtest.h>

#include <functional>

#include "manager/row_loaders.h"
#include "platform/com/atlbase.h"
#include "schema/directory_accessors.h"
#include "tests/schema/settings_database.h"

// Walks a cursor over group rows of a test database and checks what Next, Skip, Reset, Open and
// Close do to its position. The fixture's Next turns each loaded row into its id, and Rest gathers
// the ids up to the end, so a case is a few steps followed by a comparison of what remains. The
// last test leaves the cursor aside and checks the choice of localized texts and the filling of an
// error record.
CAtlModule g_testModule;

namespace {

using Qub::Manager::OwnCursor;

// Stands in for the object's item interface: counts the references handed out.
struct Item {
  // There is no Release, so the count only grows and shows that references were handed out.
  ULONG AddRef() { return ++refs; }
  ULONG refs = 0;
};

class OwnEnumerator : public kalvex::test::SettingsDatabase {
 protected:
  // Ids run from 1 to count. The name ends in a single character, which is a digit for ids up to
  // 9.
  void AddGroups(int count) {
    for (int id = 1; id <= count; ++id) {
      Exec("INSERT INTO USysTable3(Field1,Field2,Field3) VALUES(" + std::to_string(id) + ",1,'" +
           EncText(u"group " + std::u16string(1, static_cast<char16_t>(u'0' + id))) + "')");
    }
  }
  // Next, and the id of the row it loaded (0 for the end, -1 for a failure).
  LONG Next() {
    Item* out = nullptr;
    LONG loaded = 0;
    // The callback reads the id while the row is in the accessor. Without a load the value stays
    // 0, which can mark the end because the ids start at 1.
    const HRESULT hr = m_cursor.Next(&m_item, &out, [&] { loaded = m_cursor.Rows().m_id.value; });
    if (hr != S_OK) return -1;
    EXPECT_EQ(loaded != 0 ? &m_item : nullptr, out);
    return loaded;
  }
  std::vector<LONG> Rest() {
    std::vector<LONG> ids;
    for (LONG id = Next(); id > 0; id = Next()) ids.push_back(id);
    return ids;
  }

  OwnCursor<CGroupAccessor> m_cursor;
  Item m_item;
};

TEST_F(OwnEnumerator, NoCursor) {
  Item* out = nullptr;
  EXPECT_EQ(E_FAIL, m_cursor.Next(&m_item, &out, [] {}));
  EXPECT_EQ(E_FAIL, m_cursor.Skip(1));
  // Item is named explicitly because a bare nullptr gives the compiler no type to deduce it from.
  EXPECT_EQ(E_POINTER, m_cursor.Next<Item>(&m_item, nullptr, [] {}));
  EXPECT_TRUE(m_cursor.Pending());
}

TEST_F(OwnEnumerator, NextSkipResetClose) {
  AddGroups(3);
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::vector<LONG> rest;
  };
  const Case cases[] = {
      {"every row in turn", [] {}, {1, 2, 3}},
      {"skip the pending row", [this] { EXPECT_EQ(S_OK, m_cursor.Skip(1)); }, {2, 3}},
      {"skip after one handed out",
       [this] {
         EXPECT_EQ(1, Next());
         EXPECT_EQ(S_OK, m_cursor.Skip(1));
       },
       {3}},
      {"skip past the end", [this] { EXPECT_EQ(S_OK, m_cursor.Skip(5)); }, {}},
      {"reset after the end",
       [this] {
         Rest();
         EXPECT_EQ(S_OK, m_cursor.Reset(m_session, &m_crypto));
       },
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening again without Close starts each case at row 1, wherever the case before stopped.
    m_cursor.Open(m_session, &m_crypto);
    EXPECT_TRUE(m_cursor.Pending());
    c.steps();
    EXPECT_EQ(c.rest, Rest());
  }
  EXPECT_EQ(S_OK, m_cursor.Close());
  EXPECT_FALSE(m_cursor.IsOpen());
  EXPECT_TRUE(m_cursor.Pending());
  // Reset without a cursor opens one on the default statement.
  EXPECT_EQ(S_OK, m_cursor.Reset(m_session, &m_crypto));
  EXPECT_EQ((std::vector<LONG>{1, 2, 3}), Rest());
  EXPECT_GT(m_item.refs, 0u);
}

TEST_F(OwnEnumerator, EmptyAndFilteredCursors) {
  m_cursor.Open(m_session, &m_crypto);
  // On an empty table Pending is false right after Open, though it is true with no cursor at all.
  EXPECT_FALSE(m_cursor.Pending());
  EXPECT_EQ(std::vector<LONG>{}, Rest());
  AddGroups(2);
  m_cursor.Open(m_session, &m_crypto, u"SELECT Field1,Field2,Field3 FROM USysTable3 WHERE Field1=2");
  EXPECT_EQ(std::vector<LONG>{2}, Rest());
}

TEST_F(OwnEnumerator, LocalizedTextsOfTheCurrentLocality) {
  InsertSettingsRow(2);
  auto addString = [&](LONG id, LONG locality, const std::u16string& text) {
    Exec("INSERT INTO USysTable32(Field2,Field3,Field4) VALUES(" + std::to_string(id) + ",'" + EncInt(locality) +
         "','" + EncText(text) + "')");
  };
  addString(5, 1, u"Имя");
  addString(5, 2, u"Name");
  // Id 6 has no text in locality 2, so the description must become empty: neither "old" nor the
  // text of locality 1 may remain.
  addString(6, 1, u"Только по-русски");
  CStringW name = u"old";
  CStringW description = u"old";
  Qub::Manager::LoadLocalizedTexts(name, description, 5, 6, m_session, m_crypto);
  EXPECT_EQ(u"Name", name);
  EXPECT_EQ(u"", description);

  // Both question marks take the same number, -12.
  const Qub::CEventLogRecord record =
      Qub::Manager::MakeErrorRecordWithNumber(u"Группа ? не найдена (?)", -12, Sids::System());
  EXPECT_EQ(u"Группа -12 не найдена (-12)", record.m_text);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, record.m_type);
  EXPECT_FALSE(record.m_force);
}

}  // namespace
