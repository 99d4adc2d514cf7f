/*
 * Checks how the property helpers turn database and crypto outcomes into an HRESULT, an output
 * value and a log entry. The fixture prepares one settings row and one policy with id 1, and
 * Entries() gives the log text written so far. Success logs nothing; a failure with a usable id
 * adds one entry and leaves the output alone, which is why the output members start with
 * recognisable garbage. PolicyHelpers lists the policy readers and writers so that the tests for
 * bad ids can run them all in the same way.
 */
#include "schema/property_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/schema/settings_database.h"

namespace {

using kalvex::test::SettingsDatabase;

using PolicyCall = std::function<HRESULT(LONG id)>;
using SettingsCall = std::function<HRESULT()>;

class PropertyHelpers : public SettingsDatabase {
 protected:
  void SetUp() override {
    SettingsDatabase::SetUp();
    InsertSettingsRow();
    // The columns the helpers read all get valid cipher text, because an empty number column
    // counts as a decryption error. Flags and numbers start as encrypted 0.
    Exec("INSERT INTO USysTable4 (Field1,Field10,Field11,Field12,Field13,Field14,Field15,Field16,Field17) VALUES(1,'" +
         EncInt(0) + "','" + EncInt(0) + "','" + EncInt(0) + "','" + EncInt(0) + "','" + EncInt(0) + "','" +
         EncText(u"закрыто") + "','" + EncText(u"http://r.example/") + "','" + EncInt(0) + "')");
  }
  // No WHERE clause is needed, as the fixture keeps a single policy row. A test that adds another
  // policy could no longer use this.
  std::string Policy(const char* column) { return Query(std::string("SELECT ") + column + " FROM USysTable4"); }
  std::string Settings(const char* column) { return Query(std::string("SELECT ") + column + " FROM USysTable1"); }

  // Out values start as garbage a caller might hold.
  VARIANT_BOOL m_flag = 0x55;
  LONG m_long = 0x5555;
  // Not a real string: it may be compared, but never read or freed. A helper that released the old
  // value before writing would fail on it.
  BSTR m_text = reinterpret_cast<BSTR>(0x1);

  struct Helper {
    const char* name;
    PolicyCall call;
    // The full log entry expected when the policy id has no row. Each helper has its own wording,
    // so the entry shows which property failed.
    const char* noRowEntry;
  };
  std::vector<Helper> PolicyHelpers() {
    // The callbacks copy these pointers, so they stay valid after this function returns, as long
    // as the fixture lives. Readers capture this as well, because they write into the output
    // members.
    auto* s = &m_session;
    auto* c = &m_crypto;
    auto* l = &m_log;
    return {
        {"ReadPolicyViewHtmlInfo", [=, this](LONG id) { return ReadPolicyViewHtmlInfo(&m_flag, id, *s, c, l); },
         "ViewHtmlInfo прочитать не возможно"},
        {"ReadPolicyPostQuery", [=, this](LONG id) { return ReadPolicyPostQuery(&m_flag, id, *s, c, l); },
         "PostQuery прочитать не возможно"},
        {"ReadPolicyProcessingURL", [=, this](LONG id) { return ReadPolicyProcessingURL(&m_flag, id, *s, c, l); },
         "Обработку урлов прочитать не возможно"},
        {"ReadPolicyDynamicFiltration",
         [=, this](LONG id) { return ReadPolicyDynamicFiltration(&m_long, id, *s, c, l); },
         "Динамическую фильтрацию прочитать не возможно"},
        {"ReadPolicyContentFiltering", [=, this](LONG id) { return ReadPolicyContentFiltering(&m_flag, id, *s, c, l); },
         "Фильтрацию контента прочитать не возможно"},
        {"ReadPolicyTextOnBlockPage", [=, this](LONG id) { return ReadPolicyTextOnBlockPage(&m_text, id, *s, c, l); },
         "Текст на заблокированной странице прочитать не возможно"},
        {"ReadPolicyUrlRedirect", [=, this](LONG id) { return ReadPolicyUrlRedirect(&m_text, id, *s, c, l); },
         "Адрес перенаправления прочитать не возможно"},
        {"ReadPolicyStealthMode", [=, this](LONG id) { return ReadPolicyStealthMode(&m_flag, id, *s, c, l); },
         "Режим невидимки прочитать не возможно"},
        {"WritePolicyProcessingURL", [=](LONG id) { return WritePolicyProcessingURL(VARIANT_TRUE, id, *s, c, l); },
         "Ошибка записи put_ProcessingURL: политика не найдена"},
        {"WritePolicyDynamicFiltration", [=](LONG id) { return WritePolicyDynamicFiltration(3, id, *s, c, l); },
         "Ошибка записи put_DynamicFiltration: политика не найдена"},
        {"WritePolicyContentFiltering",
         [=](LONG id) { return WritePolicyContentFiltering(VARIANT_TRUE, id, *s, c, l); },
         "Ошибка записи put_ContentFiltering: политика не найдена"},
        {"WritePolicyTextOnBlockPage", [=](LONG id) { return WritePolicyTextOnBlockPage(nullptr, id, *s, c, l); },
         "Ошибка при смене текста на заблокированной странце: политика не найдена"},
        {"WritePolicyUrlRedirect", [=](LONG id) { return WritePolicyUrlRedirect(nullptr, id, *s, c, l); },
         "Ошибка записи адреса перенаправления: политика не найдена"},
        {"WritePolicyStealthMode", [=](LONG id) { return WritePolicyStealthMode(VARIANT_TRUE, id, *s, c, l); },
         "Ошибка записи режима невидимки: политика не найдена"},
    };
  }
  // To be called after failing readers only: a successful one replaces the garbage in its output
  // member.
  void ExpectOutputsUntouched() {
    EXPECT_EQ(0x55, m_flag);
    EXPECT_EQ(0x5555, m_long);
    EXPECT_EQ(reinterpret_cast<BSTR>(0x1), m_text);
  }
};

// Ids below 1 are turned away before any database access and without a log entry, unlike an
// unknown positive id, which does log.
TEST_F(PropertyHelpers, PolicyIdBelowOneRunsNothing) {
  Exec("DROP TABLE USysTable4");  // anything that ran would fail and report
  for (const Helper& h : PolicyHelpers()) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(E_FAIL, h.call(0));
    EXPECT_EQ(E_FAIL, h.call(-3));
  }
  ExpectOutputsUntouched();
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PropertyHelpers, UnknownPolicyFailsWithOneEntry) {
  const std::string before = Query("SELECT * FROM USysTable4");
  std::vector<std::string> expected;
  for (const Helper& h : PolicyHelpers()) {
    SCOPED_TRACE(h.name);
    // Id 77 is well formed but has no row. Writers must report that too, although an UPDATE that
    // matches no row is no error for the database.
    EXPECT_EQ(E_FAIL, h.call(77));
    expected.push_back(h.noRowEntry);
    // The whole log is compared after each call, so a helper that logs twice, or not at all, fails
    // at its own step.
    EXPECT_EQ(expected, Entries());
  }
  ExpectOutputsUntouched();
  EXPECT_EQ(before, Query("SELECT * FROM USysTable4"));
}

// Writers reduce any nonzero input to 1, and readers turn any nonzero number into VARIANT_TRUE.
TEST_F(PropertyHelpers, FlagsAreWrittenAsOneOrZeroAndReadAsTrueWhenNotZero) {
  struct Case {
    const char* name;
    const char* column;
    std::function<HRESULT(VARIANT_BOOL)> write;  // null: no writer
    std::function<HRESULT(VARIANT_BOOL*)> read;
  };
  auto* s = &m_session;
  auto* c = &m_crypto;
  auto* l = &m_log;
  const Case kCases[] = {
      {"ViewHtmlInfo", "Field10", nullptr, [=](VARIANT_BOOL* v) { return ReadPolicyViewHtmlInfo(v, 1, *s, c, l); }},
      {"PostQuery", "Field11", nullptr, [=](VARIANT_BOOL* v) { return ReadPolicyPostQuery(v, 1, *s, c, l); }},
      {"ProcessingURL", "Field12", [=](VARIANT_BOOL v) { return WritePolicyProcessingURL(v, 1, *s, c, l); },
       [=](VARIANT_BOOL* v) { return ReadPolicyProcessingURL(v, 1, *s, c, l); }},
      {"ContentFiltering", "Field14", [=](VARIANT_BOOL v) { return WritePolicyContentFiltering(v, 1, *s, c, l); },
       [=](VARIANT_BOOL* v) { return ReadPolicyContentFiltering(v, 1, *s, c, l); }},
      {"StealthMode", "Field17", [=](VARIANT_BOOL v) { return WritePolicyStealthMode(v, 1, *s, c, l); },
       [=](VARIANT_BOOL* v) { return ReadPolicyStealthMode(v, 1, *s, c, l); }},
  };
  struct Value {
    VARIANT_BOOL given;
    LONG stored;
  };
  // VARIANT_TRUE is -1, so storing the input unchanged would give -1. It has to become 1, as do
  // the inputs 1 and 2.
  const Value kValues[] = {{VARIANT_TRUE, 1}, {VARIANT_FALSE, 0}, {1, 1}, {2, 1}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    for (LONG stored : {0, 1, 2}) {
      // The column is written directly, so that the reader also meets 2, a value the writers do
      // not produce.
      Exec(std::string("UPDATE USysTable4 SET ") + k.column + "='" + EncInt(stored) + "'");
      VARIANT_BOOL read = 0x55;
      EXPECT_EQ(S_OK, k.read(&read));
      EXPECT_EQ(stored != 0 ? VARIANT_TRUE : VARIANT_FALSE, read);
    }
    // ViewHtmlInfo and PostQuery have only a reader here; calling an empty std::function would
    // throw.
    if (!k.write) continue;
    for (const Value& v : kValues) {
      SCOPED_TRACE(v.given);
      EXPECT_EQ(S_OK, k.write(v.given));
      EXPECT_EQ(v.stored, Dec<LONG>(Policy(k.column)));
    }
  }
  EXPECT_TRUE(Entries().empty());
}

// This property is a number, not a flag: 12345 and -7 must come back unchanged and not be reduced
// to 1.
TEST_F(PropertyHelpers, DynamicFiltrationKeepsTheValue) {
  for (LONG value : {12345, -7, 0}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(S_OK, WritePolicyDynamicFiltration(value, 1, m_session, &m_crypto, &m_log));
    EXPECT_EQ(value, Dec<LONG>(Policy("Field13")));
    LONG read = 0x5555;
    EXPECT_EQ(S_OK, ReadPolicyDynamicFiltration(&read, 1, m_session, &m_crypto, &m_log));
    EXPECT_EQ(value, read);
  }
}

TEST_F(PropertyHelpers, TextsAreCutAndComeBackAsNewStrings) {
  struct Case {
    const char* name;
    bool blockPage;
    std::u16string given;  // "\0" inside: the BSTR carries it
    bool nullBstr;
    std::u16string stored;
  };
  // A Cyrillic letter takes two bytes in UTF-8 but one UTF-16 unit, so a limit counted in bytes
  // would cut this text too early.
  const std::u16string blockText(2048, u'т');
  const std::u16string urlText(512, u'u');
  // Limits are tested at the last length that fits and one above it. A null BSTR is stored as
  // empty text. The text with a NUL has 10 units, but only the 8 before the NUL are kept, so the
  // stored text ends there even though the BSTR is longer.
  const Case kCases[] = {
      {"block page 2047", true, blockText.substr(0, 2047), false, blockText.substr(0, 2047)},
      {"block page 2048 cut", true, blockText, false, blockText.substr(0, 2047)},
      {"redirect 511", false, urlText.substr(0, 511), false, urlText.substr(0, 511)},
      {"redirect 512 cut", false, urlText, false, urlText.substr(0, 511)},
      {"null BSTR", true, u"", true, u""},
      {"embedded NUL", false, std::u16string(u"http://a\0b", 10), false, u"http://a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Allocated by length, since a function that looks for the terminator would lose everything
    // after the inner NUL before the helper sees it.
    BSTR given = c.nullBstr ? nullptr : SysAllocStringLen(c.given.data(), static_cast<UINT>(c.given.size()));
    const HRESULT hr = c.blockPage ? WritePolicyTextOnBlockPage(given, 1, m_session, &m_crypto, &m_log)
                                   : WritePolicyUrlRedirect(given, 1, m_session, &m_crypto, &m_log);
    // The writer does not take over the string; the caller frees it whatever the result. Freeing a
    // null BSTR is allowed.
    SysFreeString(given);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(c.stored, DecText(Policy(c.blockPage ? "Field15" : "Field16")));
    BSTR read = nullptr;
    EXPECT_EQ(S_OK, c.blockPage ? ReadPolicyTextOnBlockPage(&read, 1, m_session, &m_crypto, &m_log)
                                : ReadPolicyUrlRedirect(&read, 1, m_session, &m_crypto, &m_log));
    // Empty text still comes back as an allocated string and not as null, and the caller has to
    // free it.
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(c.stored, std::u16string(read, SysStringLen(read)));
    SysFreeString(read);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PropertyHelpers, UndecryptableColumnGivesTheCipherPrefix) {
  // Number columns fail on empty text, but an empty text column would read as an empty string, so
  // Field15 gets content that cannot be decrypted.
  Exec("UPDATE USysTable4 SET Field10='',Field12='',Field13='',Field15='AAAA',Field17=''");
  auto* s = &m_session;
  auto* c = &m_crypto;
  auto* l = &m_log;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    const char* entry;
  };
  // Each entry is the helper's own prefix followed by the text of the crypto error, which differs
  // between numbers and strings. The prefixes are not those of a missing row.
  const Case kCases[] = {
      {"ViewHtmlInfo", [&] { return ReadPolicyViewHtmlInfo(&m_flag, 1, *s, c, l); },
       "Криптографическая ошибка при чтении параметров политики: Decrypt Error"},
      {"ProcessingURL", [&] { return ReadPolicyProcessingURL(&m_flag, 1, *s, c, l); },
       "Ошибка получения обработки урлов: Decrypt Error"},
      {"DynamicFiltration", [&] { return ReadPolicyDynamicFiltration(&m_long, 1, *s, c, l); },
       "Ошибка получения get_DynamicFiltration: Decrypt Error"},
      {"TextOnBlockPage", [&] { return ReadPolicyTextOnBlockPage(&m_text, 1, *s, c, l); },
       "Ошибка получения текста на заблокированной странице: DecryptStr Error"},
      {"StealthMode", [&] { return ReadPolicyStealthMode(&m_flag, 1, *s, c, l); },
       "Ошибка получения режима невидимки: Decrypt Error"},
  };
  std::vector<std::string> expected;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(E_FAIL, k.call());
    expected.push_back(k.entry);
    EXPECT_EQ(expected, Entries());
  }
  ExpectOutputsUntouched();
}

TEST_F(PropertyHelpers, DatabaseErrorDuringAWriteChangesNothing) {
  // Triggers on both tables refuse any update, so the statement fails while it runs, after the row
  // has been found. Setup is already done by then and is not affected.
  Exec(
      "CREATE TRIGGER refuse4 BEFORE UPDATE ON USysTable4 BEGIN SELECT RAISE(ABORT, 'refused here'); END;"
      "CREATE TRIGGER refuse1 BEFORE UPDATE ON USysTable1 BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  const std::string policy = Query("SELECT * FROM USysTable4");
  const std::string settings = Query("SELECT * FROM USysTable1");
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    const char* prefix;
  };
  const Case kCases[] = {
      {"StealthMode", [&] { return WritePolicyStealthMode(VARIANT_TRUE, 1, m_session, &m_crypto, &m_log); },
       "Ошибка записи режима невидимки: "},
      {"DebugLog", [&] { return WriteSettingsDebugLog(VARIANT_TRUE, m_session, &m_crypto, &m_log); },
       "Ошибка записи параметров ведения системного журнала событий: "},
      {"IdentificationMode",
       [&] { return WriteSettingsIdentificationMode(IPIdentification, m_session, &m_crypto, &m_log); },
       "Ошибка записи режима идентификации: "},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // The database's own error code is passed on to the caller, unlike a missing row or a crypto
    // error, which become E_FAIL.
    EXPECT_EQ(DB_E_INTEGRITYVIOLATION, kCases[i].call());
    const auto entries = Entries();
    // Stops the test before entries[i] is read if the log is shorter than expected. Each failed
    // call adds one entry, so after case 0 there is one and after case 2 there are three.
    ASSERT_EQ(i + 1, entries.size());
    // Position 0 means that the entry begins with the prefix. The rest comes from the database, so
    // only the trigger's message is looked for in it.
    EXPECT_EQ(0u, entries[i].find(kCases[i].prefix)) << entries[i];
    EXPECT_NE(std::string::npos, entries[i].find("refused here")) << entries[i];
  }
  EXPECT_EQ(policy, Query("SELECT * FROM USysTable4"));
  EXPECT_EQ(settings, Query("SELECT * FROM USysTable1"));
}

TEST_F(PropertyHelpers, DatabaseErrorInAReaderGivesItsPrefix) {
  // With the table gone the statement cannot even be prepared, which gives another code than a
  // refused update. Readers and writers both pass it on.
  Exec("DROP TABLE USysTable4");
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, ReadPolicyViewHtmlInfo(&m_flag, 1, m_session, &m_crypto, &m_log));
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, WritePolicyContentFiltering(VARIANT_TRUE, 1, m_session, &m_crypto, &m_log));
  const auto entries = Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(0u, entries[0].find("Ошибка при обращении к БД get_ViewHtmlInfo: ")) << entries[0];
  // The writer uses the same prefix as for a missing policy, followed here by the database's text.
  // The reader above has a separate prefix for database errors.
  EXPECT_EQ(0u, entries[1].find("Ошибка записи put_ContentFiltering: ")) << entries[1];
  ExpectOutputsUntouched();
}

TEST_F(PropertyHelpers, SettingsWritersStoreTheirColumn) {
  struct Case {
    const char* name;
    SettingsCall call;
    const char* column;
    // The columns differ in width: the identification mode is stored as a SHORT and the flags as
    // LONG values, so each case brings the matching decoder.
    std::function<LONG(const std::string&)> decode;
    LONG stored;
  };
  auto asInt = [this](const std::string& cipher) { return Dec<LONG>(cipher); };
  auto asShort = [this](const std::string& cipher) { return static_cast<LONG>(Dec<SHORT>(cipher)); };
  const Case kCases[] = {
      {"debug log on", [&] { return WriteSettingsDebugLog(VARIANT_TRUE, m_session, &m_crypto, &m_log); }, "Field4",
       asInt, 1},
      {"debug log 1", [&] { return WriteSettingsDebugLog(1, m_session, &m_crypto, &m_log); }, "Field4", asInt, 1},
      {"debug log off", [&] { return WriteSettingsDebugLog(VARIANT_FALSE, m_session, &m_crypto, &m_log); }, "Field4",
       asInt, 0},
      {"safe search on", [&] { return WriteSettingsSafeSearchRedirect(VARIANT_TRUE, m_session, &m_crypto, &m_log); },
       "Field16", asInt, 1},
      {"mode 0x10002",
       [&] {
         // Only the low 16 bits of the mode are stored: 0x10002 becomes 2.
         return WriteSettingsIdentificationMode(static_cast<UserIdentificationModes>(0x10002), m_session, &m_crypto,
                                                &m_log);
       },
       "Field17", asShort, 2},
      {"mode 0x1FFFF",
       [&] {
         // The low 16 bits are 0xFFFF, which reads as -1 in a signed SHORT.
         return WriteSettingsIdentificationMode(static_cast<UserIdentificationModes>(0x1FFFF), m_session, &m_crypto,
                                                &m_log);
       },
       "Field17", asShort, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Field4, Field16 and Field17 are left out because the cases themselves write them. The rest
    // must stay the same across each write.
    const std::string others =
        Query(std::string("SELECT Field3||Field5||Field6||Field9||Field13||Field14||Field15 FROM USysTable1"));
    EXPECT_EQ(S_OK, c.call());
    EXPECT_EQ(c.stored, c.decode(Settings(c.column)));
    EXPECT_EQ(others, Query("SELECT Field3||Field5||Field6||Field9||Field13||Field14||Field15 FROM USysTable1"));
  }
  VARIANT_BOOL debugLog = 0;
  // The last debug log case stored 0 and the cases after it write other columns, so the reader has
  // to report false. Changing the order of the cases would change this result.
  EXPECT_EQ(S_OK, ReadSettingsDebugLog(&debugLog, m_session, &m_crypto, &m_log));
  EXPECT_EQ(VARIANT_FALSE, debugLog);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PropertyHelpers, SettingsWritersWithoutRowFailWithOneEntry) {
  // Without a settings row the writers fail and do not create one, as the final count shows.
  Exec("DELETE FROM USysTable1");
  EXPECT_EQ(E_FAIL, WriteSettingsDebugLog(VARIANT_TRUE, m_session, &m_crypto, &m_log));
  EXPECT_EQ(E_FAIL, WriteSettingsIdentificationMode(IPIdentification, m_session, &m_crypto, &m_log));
  EXPECT_EQ(E_FAIL, WriteSettingsSafeSearchRedirect(VARIANT_TRUE, m_session, &m_crypto, &m_log));
  EXPECT_EQ(
      (std::vector<std::string>{"Ошибка записи параметров ведения системного журнала событий: нет строки настроек",
                                "Ошибка записи режима идентификации: нет строки настроек",
                                "Error in GetSafeSearchRedirect: нет строки настроек"}),
      Entries());
  EXPECT_EQ("0", Query("SELECT COUNT(*) FROM USysTable1"));
}

TEST_F(PropertyHelpers, EntriesFollowTheWritersSwitch) {
  // With the log closed the helper still returns its error, but writes no entry: the log's own
  // switch decides, and the helpers do not override it.
  m_log.Close();
  EXPECT_EQ(E_FAIL, ReadPolicyStealthMode(&m_flag, 77, m_session, &m_crypto, &m_log));
  EXPECT_TRUE(Entries().empty()) << "entries are not forced";
}

}  // namespace
