/*
 * Adds, changes and reads strings of USysTable32, where Field2 is the plain integer id and Field3
 * and Field4 hold the locality and the text as cipher text. Tests write through the free functions
 * and check along two paths: Current reads through the record set, which picks the row by the
 * locality in the settings row, while Text names id and locality itself in SQL. The settings row
 * therefore has to be inserted before a test adds a string in the current locality.
 */
#include "schema/strings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/unicode.h"
#include "tests/schema/settings_database.h"

namespace {

using kalvex::test::SettingsDatabase;
using platform::com::Utf8ToUtf16;
using StringsSet = OLEDBCryptoRecordSet<CStringsAccessor>;

class Strings : public SettingsDatabase {
 protected:
  // The text of `id` in the locality of the settings row, "" when none.
  std::u16string Current(LONG id) {
    StringsSet row(m_session, &m_crypto, false);
    if (!row.Requery(id)) return u"";
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // method that returns a string.
    EXPECT_EQ(id, row.m_idString.value);
    return DecText(row.m_text.value);
  }
  std::string Count() { return Query("SELECT COUNT(*) FROM USysTable32"); }
  std::u16string Text(LONG id, LONG locality) {
    // The locality is matched as cipher text, which works only because encrypting the same number
    // gives the same text each time.
    return DecText(Query("SELECT Field4 FROM USysTable32 WHERE Field2=" + std::to_string(id) + " AND Field3='" +
                         EncInt(locality) + "'"));
  }
};

TEST_F(Strings, NewIdsCountFromOneInTheCurrentLocality) {
  InsertSettingsRow(2);
  EXPECT_EQ(0, GetLastStringId(m_session, &m_crypto));
  EXPECT_EQ(1, AddString(u"first", m_session, &m_crypto));
  EXPECT_EQ(2, AddString(u"второй", m_session, &m_crypto));
  EXPECT_EQ(2, GetLastStringId(m_session, &m_crypto));
  EXPECT_EQ(u"first", Text(1, 2));
  EXPECT_EQ(u"второй", Text(2, 2));
  // Both add functions draw on one id sequence, so this string gets 3 although it is the first one
  // in locality 1.
  EXPECT_EQ(3, AddStringForLocality(u"третий", m_session, &m_crypto));
  EXPECT_EQ(u"третий", Text(3, 1));
  EXPECT_EQ(u"", Current(3)) << "locality 1 is not the current one";
}

TEST_F(Strings, LocalitySelectsTheRowReadersSee) {
  InsertSettingsRow(2);
  const LONG id = AddStringForLocality(u"Взрослые", m_session, &m_crypto);
  SetString(id, 2, u"Adult", m_session, &m_crypto);
  EXPECT_EQ("2", Count());
  EXPECT_EQ("1", Query("SELECT COUNT(DISTINCT Field2) FROM USysTable32"));
  EXPECT_EQ(u"Adult", Current(id));
  // Only the settings row changes here; the same id then reads as the other text. Locality 0 below
  // has no row for the id, and the reader gives "" instead of falling back to another locality.
  Exec("UPDATE USysTable1 SET Field6='" + EncInt(1) + "'");
  EXPECT_EQ(u"Взрослые", Current(id));
  Exec("UPDATE USysTable1 SET Field6='" + EncInt(0) + "'");
  EXPECT_EQ(u"", Current(id));
}

// The add makes the pair (1, 2). The calls then insert (1, 1), update (1, 2) and insert (40, 1),
// which leaves three rows. Id 40 shows that SetString accepts an id that no add function has given
// out.
TEST_F(Strings, SetStringChangesItsPairOrAddsIt) {
  InsertSettingsRow(2);
  const LONG id = AddString(u"old", m_session, &m_crypto);
  SetString(id, 1, u"старый", m_session, &m_crypto);
  SetString(id, 2, u"new", m_session, &m_crypto);
  SetString(40, 1, u"сорок", m_session, &m_crypto);
  EXPECT_EQ("3", Count());
  EXPECT_EQ(u"new", Text(id, 2));
  EXPECT_EQ(u"старый", Text(id, 1));
  EXPECT_EQ(u"сорок", Text(40, 1));
  EXPECT_EQ("integer", Query("SELECT typeof(Field2) FROM USysTable32 WHERE Field2=40"));
}

TEST_F(Strings, TextsAreCutAt1023Characters) {
  InsertSettingsRow(2);
  struct Case {
    const char* name;
    size_t length;
    size_t stored;
  };
  const Case kCases[] = {{"1023 whole", 1023, 1023}, {"1024 cut", 1024, 1023}, {"1500 cut", 1500, 1023}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The letter takes two bytes in UTF-8 but one UTF-16 unit, so the cases show that the limit
    // counts UTF-16 units and not bytes.
    const std::u16string text(c.length, u'ж');
    const LONG added = AddString(text, m_session, &m_crypto);
    EXPECT_EQ(text.substr(0, c.stored), Current(added));
    // For the 1023 case the "!" is character 1024, so the set path has to cut it off just as the
    // add path cuts longer texts.
    SetString(added, 2, text + u"!", m_session, &m_crypto);
    EXPECT_EQ(text.substr(0, c.stored), Current(added));
  }
}

TEST_F(Strings, UpdateTextOfAnExistingPair) {
  InsertSettingsRow(2);
  const LONG id = AddString(u"old", m_session, &m_crypto);
  OLEDBCryptoRecordTable<CStringsAccessor> table(m_session, &m_crypto);
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());
  CStringsAccessor::SetText(table, u"new");
  const std::u16string locality = Utf8ToUtf16(EncInt(2));
  // After MoveFirst the columns read from the row all take part in the SET list, so id and
  // locality are written again beside the new text. The locality argument is expected as cipher
  // text.
  EXPECT_EQ(u"UPDATE USysTable32 SET Field2=1,Field3='" + locality + u"',Field4='" + Utf8ToUtf16(EncText(u"new")) +
                u"'WHERE(Field2=1) AND (Field3='" + locality + u"')",
            CStringsAccessor::GetUpdateSql(table, id, locality));
  // Ignored columns drop out of the SET list. SetText makes its own column active again, which
  // leaves Field4 alone in the statement.
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  CStringsAccessor::SetText(table, u"newer");
  EXPECT_EQ(u"UPDATE USysTable32 SET Field4='" + Utf8ToUtf16(EncText(u"newer")) + u"'WHERE(Field2=1) AND (Field3='" +
                locality + u"')",
            CStringsAccessor::GetUpdateSql(table, id, locality));
  CStringsAccessor::UpdateRow(table, id, locality);
  EXPECT_EQ(u"newer", Text(id, 2));
}

TEST_F(Strings, RowTextThatIsNotCipherTextIsRefused) {
  InsertSettingsRow(2);
  // The doubled quotes store the locality x',Field4='y. Pasted into the SET list of an UPDATE, it
  // would end the Field3 literal and start an assignment to Field4, so UpdateRow has to throw
  // before running anything.
  Exec("INSERT INTO USysTable32 (Field2,Field3,Field4) VALUES(1,'x'',Field4=''y','" + EncText(u"kept") + "')");
  OLEDBCryptoRecordTable<CStringsAccessor> table(m_session, &m_crypto);
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());
  CStringsAccessor::SetText(table, u"changed");
  EXPECT_THROW(CStringsAccessor::UpdateRow(table, 1, Utf8ToUtf16(EncInt(2))), Qub::ExceptionCrypto);
  EXPECT_THROW(CStringsAccessor::UpdateRow(table, 1, u"x' OR '1'='1"), Qub::ExceptionCrypto);
  EXPECT_EQ(u"kept", DecText(Query("SELECT Field4 FROM USysTable32")));
}

TEST_F(Strings, AddWithoutSettingsRowInsertsNothing) {
  try {
    AddString(u"orphan", m_session, &m_crypto);
    FAIL() << "no error";
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    EXPECT_EQ(E_FAIL, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"The settings row is missing"));
  }
  EXPECT_EQ("0", Count());
  // A fixed locality needs no settings row, and id 1 confirms that the failed add used up no id.
  EXPECT_EQ(1, AddStringForLocality(u"always", m_session, &m_crypto));
}

TEST_F(Strings, MissingCipherContextIsAnErrorBeforeAnythingRuns) {
  InsertSettingsRow(2);
  const std::function<void()> calls[] = {
      [&] { AddString(u"text", m_session, nullptr); },
      [&] { AddStringForLocality(u"text", m_session, nullptr); },
      [&] { SetString(1, 2, u"text", m_session, nullptr); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // ADD_FAILURE lets the loop go on to the remaining calls, where FAIL would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const Qub::ExceptionCrypto& e) {
      EXPECT_EQ(u"Encrypt Error", e.m_message);
    }
  }
  EXPECT_EQ("0", Count());
}

TEST_F(Strings, AddsOnTwoSessionsAtOnceGetTheirOwnIds) {
  InsertSettingsRow(2);
  constexpr int kEach = 20;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. An id repeated within a thread shrinks its map below 20; one shared between the
  // threads shrinks the set below 40.
  std::vector<std::map<LONG, std::u16string>> added(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Qub::OLEDB::OLEDBSession session;
      m_source.OpenSession(session);
      CColumnCrypto crypto;
      for (int i = 0; i < kEach; ++i) {
        const std::u16string text = Utf8ToUtf16("thread " + std::to_string(t) + " text " + std::to_string(i));
        added[t][AddString(text, session, &crypto)] = text;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<LONG> ids;
  for (const auto& map : added) {
    EXPECT_EQ(static_cast<size_t>(kEach), map.size()) << "an id was returned twice";
    for (const auto& [id, text] : map) {
      ids.insert(id);
      EXPECT_EQ(text, Text(id, 2));
    }
  }
  EXPECT_EQ(static_cast<size_t>(2 * kEach), ids.size());
  EXPECT_EQ(std::to_string(2 * kEach), Query("SELECT COUNT(DISTINCT Field2) FROM USysTable32"));
}

// The trigger answers the insert of id 1 with a row 101, and its WHEN clause keeps that row from
// causing another. An add that reported the newest row would return 101 instead of 1.
TEST_F(Strings, AddAnswersWithItsOwnRowWhenAnotherRowFollowsIt) {
  InsertSettingsRow(2);
  // Another writer's row lands right after each insert, as a second session
  // adding a string at the same moment would.
  Exec(
      "CREATE TRIGGER other AFTER INSERT ON USysTable32 WHEN NEW.Field2 < 100 BEGIN "
      "INSERT INTO USysTable32 (Field2,Field3,Field4) VALUES(NEW.Field2+100,NEW.Field3,NEW.Field4); END");
  EXPECT_EQ(1, AddString(u"mine", m_session, &m_crypto));
  EXPECT_EQ(101, GetLastStringId(m_session, &m_crypto)) << "the newest row is the other writer's";
  // Emptying the table brings the next id back to 1, below the trigger's limit of 100, so the
  // second add function meets the same situation.
  Exec("DELETE FROM USysTable32");
  EXPECT_EQ(1, AddStringForLocality(u"тоже моя", m_session, &m_crypto));
}

TEST_F(Strings, CategoriesWithNamesInTheCurrentLocality) {
  InsertSettingsRow(2);
  const LONG named = AddStringForLocality(u"Игры", m_session, &m_crypto);
  SetString(named, 2, u"Games", m_session, &m_crypto);
  // This name has no row in locality 2, so category 2 is missing from the expected rows.
  const LONG russianOnly = AddStringForLocality(u"Только русский", m_session, &m_crypto);
  const LONG other = AddString(u"Chat", m_session, &m_crypto);
  Exec("INSERT INTO USysTable7 (Field1,Field2,Field3) VALUES(1,'" + EncInt(101) + "'," + std::to_string(named) +
       "),(2,'" + EncInt(102) + "'," + std::to_string(russianOnly) + "),(3,'" + EncInt(103) + "'," +
       std::to_string(other) + ")");
  // Links 9 to category 3; Requery(9) below then returns that category alone.
  Exec("INSERT INTO USysTable6 VALUES(9,3)");

  OLEDBCryptoRecordSet<CCategoryStringAccessor> categories(m_session, &m_crypto);
  std::map<LONG, std::pair<LONG, std::u16string>> rows;
  // The end of the rowset is reported by DB_S_ENDOFROWSET, which is a success code, so the loop
  // has to compare with S_OK.
  for (bool more = categories.MoveFirst(); more; more = categories.MoveNext() == S_OK) {
    rows[categories.m_id.value] = {Dec<LONG>(categories.m_number.value), DecText(categories.m_name.value)};
  }
  EXPECT_EQ((std::map<LONG, std::pair<LONG, std::u16string>>{{1, {101, u"Games"}}, {3, {103, u"Chat"}}}), rows);

  ASSERT_TRUE(categories.Requery(9));
  EXPECT_EQ(3, categories.m_id.value);
  EXPECT_EQ(u"Chat", DecText(categories.m_name.value));
  EXPECT_EQ(DB_S_ENDOFROWSET, categories.MoveNext());
}

}  // namespace
