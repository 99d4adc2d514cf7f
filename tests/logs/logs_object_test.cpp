// The Logs class through CoCreateInstance: the URL and term logs with the
// not-sent protocol, log seconds, traffic buckets, unblock requests and
// commands seen by another process, and the filter settings.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "logs/log_time.h"
#include "platform/com/date.h"
#include "platform/kernel/event.h"
#include "tests/logs/logs_module.h"

namespace {

using kalvex::test::LogsModule;
using kalvex::test::SharedLogsModule;
using platform::com::Utf16ToUtf8;

// Builds a DATE from calendar parts: whole days since 30 December 1899 plus the time of day as a
// fraction, so At(2020, 1, 1, 12) is 43831.5. A part that forms no valid date fails the test
// through the EXPECT and still returns, with 0 unless the conversion wrote something.
DATE At(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0, WORD second = 0) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  DATE date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
  return date;
}

// `prefix`, the digit or letter `c`, then `suffix`.
std::u16string Named(const char16_t* prefix, char16_t c, const char16_t* suffix) {
  std::u16string name = prefix;
  name += c;
  name += suffix;
  return name;
}

// Turns a returned BSTR into UTF-8 for comparison. A null pointer becomes "<null>", so a field
// left unset can be told from an empty string, which BSTR rules otherwise treat alike. The length
// comes from the BSTR prefix, not from a search for a terminator.
std::string Text(BSTR text) { return text == nullptr ? "<null>" : Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))); }

// BSTRs the test hands to the server, freed with the test.
class Texts {
 public:
  ~Texts() {
    for (BSTR text : m_texts) SysFreeString(text);
  }
  // The returned pointer stays valid while the vector grows, because growth moves the stored
  // pointers and not the strings they point to. Allocating by length keeps an empty text as a real
  // zero-length BSTR, distinct from null.
  BSTR operator()(const std::u16string& text) {
    m_texts.push_back(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    return m_texts.back();
  }

 private:
  std::vector<BSTR> m_texts;
};

// For records filled by a reader. The fields are released and the record is then zeroed, so the
// same array can be handed to the next call and a second Free does no harm, since SysFreeString
// accepts null.
void Free(LOG_URL& r) {
  for (BSTR t : {r.m_username, r.m_domain, r.m_page, r.m_params, r.m_process}) SysFreeString(t);
  r = LOG_URL{};
}
void Free(_LOG_URL_SHORT& r) {
  for (BSTR t : {r.m_domain, r.m_page, r.m_params}) SysFreeString(t);
  r = _LOG_URL_SHORT{};
}
void Free(_LOG_TERM& r) {
  for (BSTR t : {r.m_username, r.m_term, r.m_page}) SysFreeString(t);
  r = _LOG_TERM{};
}
// Walks the whole array and not just the count a reader returned. Slots the reader left alone must
// therefore be zeroed beforehand, as the `= {}` initialisers do; an uninitialised record would
// hand stray pointers to SysFreeString.
template <class R, std::size_t N>
void FreeAll(R (&records)[N]) {
  for (R& r : records) Free(r);
}

class LogsObject : public ::testing::Test {
 protected:
  // One module, and with it one database, serves every test that uses this fixture. Rows, triggers
  // and altered settings outlive a test unless SetUp or the test itself removes them.
  static LogsModule& M() { return SharedLogsModule(); }

  void SetUp() override {
    // Empties the tables at the start and not at the end, so a test that stopped halfway cannot
    // affect the next one. The trigger named refuse is dropped here too, because the batch test
    // leaves its second one in place. The settings table USysTable1 is not reset.
    M().Exec(
        "DELETE FROM USysTable12; DELETE FROM USysTable13; DELETE FROM USysTable18; DELETE FROM USysTable24; "
        "DELETE FROM USysTable26; DELETE FROM USysTable27; DELETE FROM USysTable7; DELETE FROM USysTable32; "
        "DROP TRIGGER IF EXISTS refuse");
    ASSERT_EQ(S_OK, M().Create(&m_logs));
    // All three pointers lead to one COM object. Each QueryInterface adds a reference of its own,
    // which is why TearDown releases three times.
    ASSERT_EQ(S_OK, m_logs->QueryInterface(uuidof<IFilter>(), reinterpret_cast<void**>(&m_filter)));
    ASSERT_EQ(S_OK, m_logs->QueryInterface(uuidof<ILogTraffic>(), reinterpret_cast<void**>(&m_traffic)));
    // Log entries are not cleared between tests, so the current count becomes the baseline from
    // which NewTexts reports. Tests move it forward when they want to look at the entries of a
    // later step alone.
    m_entries = M().Entries().size();
  }
  void TearDown() override {
    for (IUnknown* p : {static_cast<IUnknown*>(m_logs), static_cast<IUnknown*>(m_filter),
                        static_cast<IUnknown*>(m_traffic)}) {
      // The null check covers a SetUp that stopped at one of its assertions before every interface
      // was obtained.
      if (p != nullptr) p->Release();
    }
  }

  // A complete URL record of `domain` at `date` with `categories`.
  LOG_URL Url(const std::u16string& domain, DATE date, std::vector<int> categories = {}) {
    LOG_URL r{};
    r.m_username = m_texts(u"alice");
    r.m_domain = m_texts(domain);
    r.m_page = m_texts(u"/index.html");
    r.m_params = m_texts(u"q=1");
    r.m_process = m_texts(u"browser.exe");
    r.m_allowAct = 1;
    r.m_traffic = 1234;
    r.m_datetime = date;
    r.m_search = 0;
    r.m_scheme = HTTPS;
    r.m_nCategories = static_cast<int>(categories.size());
    // The count takes the full size of the list, but at most ten values are copied, which is the
    // room the record has. Tests that need a count that disagrees with the contents set
    // m_nCategories afterwards.
    for (std::size_t i = 0; i < categories.size() && i < 10; ++i) r.m_categories[i] = categories[i];
    return r;
  }
  _LOG_TERM Term(const std::u16string& term, DATE date) {
    _LOG_TERM r{};
    r.m_username = m_texts(u"alice");
    r.m_term = m_texts(term);
    r.m_page = m_texts(u"/search");
    r.m_nHitUrl = 1;
    r.m_nHitParams = 2;
    r.m_nHitBody = 3;
    r.m_datetime = date;
    return r;
  }
  // The user name is borrowed, not copied, so it must come from m_texts or be null.
  LOG_TRAFFIC Traffic(BSTR user, DATE date, ULONG in, ULONG out) { return LOG_TRAFFIC{user, date, in, out}; }

  std::vector<std::string> NewTexts() const { return M().TextsSince(m_entries); }

  ILogs2* m_logs = nullptr;
  IFilter* m_filter = nullptr;
  ILogTraffic* m_traffic = nullptr;
  // Fixture members are destroyed after TearDown, so the server objects are released before the
  // strings lent to them are freed.
  Texts m_texts;
  std::size_t m_entries = 0;
};

TEST_F(LogsObject, ABatchIsStoredWholeOrNotAtAll) {
  // The trigger makes the database itself refuse a category row in the middle of a batch. By then
  // earlier records may already have been inserted, so a count of zero afterwards shows that the
  // work was rolled back.
  M().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON USysTable18 WHEN NEW.Field3=333 BEGIN SELECT RAISE(ABORT,'category "
      "refused'); END");
  LOG_URL batch[5];
  // Five records, sitea.example to sitee.example. Only the third carries category 333, so there
  // are good records both before and after the refused one.
  for (int i = 0; i < 5; ++i) batch[i] = Url(Named(u"site", static_cast<char16_t>(u'a' + i), u".example"), At(2020, 1, 1, 12), {i == 2 ? 333 : 7});
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, m_logs->PutLogUrls(5, batch));
  EXPECT_EQ(0, M().Count("USysTable12"));
  EXPECT_EQ(0, M().Count("USysTable18"));
  std::vector<std::string> texts = NewTexts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find("Ошибка при обращении к БД PutLogUrls: ")) << texts[0];
  EXPECT_NE(std::string::npos, texts[0].find("category refused")) << texts[0];
  M().Exec("DROP TRIGGER refuse");

  batch[2].m_categories[0] = 7;
  // With the category repaired, the date becomes the obstacle: 1950 lies before 1970 and has no
  // log seconds. The failure is found without the database, hence E_FAIL, and the entry count
  // stays at the one written by the first attempt.
  batch[2].m_datetime = At(1950, 6, 1, 12);
  EXPECT_EQ(E_FAIL, m_logs->PutLogUrls(5, batch));
  EXPECT_EQ(0, M().Count("USysTable12"));
  EXPECT_EQ(1u, NewTexts().size()) << "a date without log seconds writes no entry";

  // Reuses the trigger name for the term table. This is possible because the first trigger was
  // dropped above; this one remains until the next SetUp.
  M().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON USysTable13 WHEN NEW.Field3='bad' BEGIN SELECT RAISE(ABORT,'term "
      "refused'); END");
  _LOG_TERM terms[5];
  for (int i = 0; i < 5; ++i) terms[i] = Term(i == 2 ? u"bad" : u"good", 43831.5);
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, m_logs->PutLogTerms(5, terms));
  EXPECT_EQ(0, M().Count("USysTable13"));
  texts = NewTexts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(0u, texts[1].find("Ошибка при обращении к БД PutLogTerms: ")) << texts[1];
}

TEST_F(LogsObject, StoredValuesAreCutAndReadBackAsTheRecordsSay) {
  LOG_URL batch[4];
  batch[0] = Url(u"a.example", At(2020, 1, 1, 12), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The stated count of 12 exceeds the ten slots, so the server has to clamp it before it reads
  // the array.
  batch[0].m_nCategories = 12;  // more than the record holds: ten are stored
  batch[0].m_allowAct = 2;
  batch[1] = Url(u"skipped.example", At(2020, 1, 1, 13));
  // A null process name makes the record incomplete. It is passed over without failing the batch:
  // four records go in, S_OK comes back and three rows exist.
  batch[1].m_process = nullptr;
  batch[2] = Url(std::u16string(600, u'd'), At(2020, 1, 1, 14), {5});
  batch[2].m_allowAct = -1;
  // The count decides, not the array: the slot still holds 5, yet a count of 0 stores no category
  // row. The negative count of the next record is treated the same way.
  batch[2].m_nCategories = 0;
  batch[3] = Url(u"c.example", At(2020, 1, 1, 15), {5});
  batch[3].m_nCategories = -3;
  batch[3].m_search = 5;
  batch[3].m_scheme = FTP;
  ASSERT_EQ(S_OK, m_logs->PutLogUrls(4, batch));
  EXPECT_EQ(3, M().Count("USysTable12"));
  EXPECT_EQ(0, M().Count("USysTable12 WHERE Field3='skipped.example'"));
  EXPECT_EQ("2", M().Query("SELECT Field7 FROM USysTable12 WHERE Field3='a.example'"));
  // The action is stored as its low byte, so -1 becomes 255 and 2 stays 2. Reading reduces a
  // nonzero value to 1, as the checks on read[1] and read[2] show.
  EXPECT_EQ("255", M().Query("SELECT Field7 FROM USysTable12 WHERE Field3 LIKE 'ddd%'"));
  // 600 characters go in and 511 are kept. The record is cut, not refused.
  EXPECT_EQ("511", M().Query("SELECT length(Field3) FROM USysTable12 WHERE Field3 LIKE 'ddd%'"));
  // Ten from the first record and none from the other two, whose counts are 0 and -3. The skipped
  // record leaves no category rows either.
  EXPECT_EQ(10, M().Count("USysTable18"));
  EXPECT_EQ(std::vector<std::string>{"Статистика по доменам успешно сохранена."}, NewTexts());
  EXPECT_EQ("success", M().Entries().back().type);

  LOG_URL read[5] = {};
  int n = 5;
  ASSERT_EQ(S_OK, m_logs->GetLogUrls(&n, read));
  ASSERT_EQ(3, n);
  // Newest first: c, the long domain, a.
  EXPECT_EQ("c.example", Text(read[0].m_domain));
  // The search field was given as 5 and comes back as 1, so it is treated as a yes or no value.
  EXPECT_EQ(1, read[0].m_search);
  EXPECT_EQ(FTP, read[0].m_scheme);
  EXPECT_EQ(0, read[0].m_nCategories);
  EXPECT_EQ(511u, SysStringLen(read[1].m_domain));
  EXPECT_EQ(1, read[1].m_allowAct);
  EXPECT_EQ("a.example", Text(read[2].m_domain));
  EXPECT_EQ("alice", Text(read[2].m_username));
  EXPECT_EQ("/index.html", Text(read[2].m_page));
  EXPECT_EQ("q=1", Text(read[2].m_params));
  EXPECT_EQ("browser.exe", Text(read[2].m_process));
  EXPECT_EQ(1, read[2].m_allowAct);
  EXPECT_EQ(1234, read[2].m_traffic);
  EXPECT_EQ(HTTPS, read[2].m_scheme);
  ASSERT_EQ(10, read[2].m_nCategories);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, read[2].m_categories[i]);
  FreeAll(read);

  m_entries = M().Entries().size();
  // An empty batch is valid even with a null array, and still writes the success entry.
  EXPECT_EQ(S_OK, m_logs->PutLogUrls(0, nullptr));
  EXPECT_EQ(std::vector<std::string>{"Статистика по доменам успешно сохранена."}, NewTexts());
}

TEST_F(LogsObject, LogSecondsAreTheLocalCalendarTime) {
  struct Case {
    const char* name;
    DATE date;
    LONG seconds;
    DATE readBack;
  };
  // The expected seconds place local time one hour ahead of UTC in winter and two in summer: noon
  // on 1 January 2020 is 1577876400, which is 11:00 UTC, and noon on 1 July is 1593597600, which
  // is 10:00 UTC. The module has to run in a zone with these rules for the table to hold.
  const Case cases[] = {
      {"winter", 43831.5, 1577876400, 43831.5},
      {"summer", 44013.5, 1593597600, 44013.5},
      {"before 1900", At(1899, 6, 1, 12), 0, 25569.041666666668},
      {"missing hour of the spring change", At(2020, 3, 29, 2, 30), 1585445400, At(2020, 3, 29, 3, 30)},
      {"last second of 32 bits", At(2038, 1, 19, 4, 14, 7), 2147483647, At(2038, 1, 19, 4, 14, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seconds, Qub::Logs::LogSecondsFromDate(c.date));
    LOG_URL record = Url(u"time.example", c.date);
    ASSERT_EQ(S_OK, m_logs->PutLogUrls(1, &record));
    EXPECT_EQ(std::to_string(c.seconds), M().Query("SELECT Field9 FROM USysTable12"));
    LOG_URL read[1] = {};
    int n = 1;
    ASSERT_EQ(S_OK, m_logs->GetLogUrls(&n, read));
    ASSERT_EQ(1, n);
    EXPECT_DOUBLE_EQ(c.readBack, read[0].m_datetime);
    FreeAll(read);
    _LOG_URL_SHORT shortRead[1] = {};
    n = 1;
    ASSERT_EQ(S_OK, m_logs->GetShortLogUrls(&n, shortRead, 0, nullptr));
    EXPECT_DOUBLE_EQ(c.readBack, shortRead[0].m_datetime);
    FreeAll(shortRead);
    // Emptying the log each round keeps the unfiltered SELECT and the one-record reads on the row
    // of the current case.
    ASSERT_EQ(S_OK, m_logs->ClearLogUrls());
  }

  struct Refused {
    const char* name;
    DATE date;
    HRESULT hr;
  };
  // Two kinds of refusal: a date beyond the range or not a number is an invalid argument, while an
  // ordinary date whose seconds would be negative fails with E_FAIL. Unlike the dates before 1900
  // above, 1969 is not mapped to 0.
  const Refused refused[] = {
      {"one second past 32 bits", At(2038, 1, 19, 4, 14, 8), E_INVALIDARG},
      {"1969", At(1969, 12, 31, 12), E_FAIL},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), E_INVALIDARG},
  };
  m_entries = M().Entries().size();
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    LOG_URL record = Url(u"time.example", c.date);
    EXPECT_EQ(c.hr, m_logs->PutLogUrls(1, &record));
    // The sentinel -1 shows that a refused date leaves the output count unwritten.
    int n = -1;
    EXPECT_EQ(c.hr, m_logs->get_SizeLogUrlsByDate(c.date, c.date, &n));
    EXPECT_EQ(-1, n);
    EXPECT_EQ(c.hr, m_logs->ClearLogUrlsBefore(c.date, VARIANT_TRUE));
  }
  EXPECT_EQ(0, M().Count("USysTable12"));
  EXPECT_TRUE(NewTexts().empty());
}

// In the hour that repeats when summer time ends, one DATE is one instant,
// whatever the process converted before: a row stored with it is counted,
// read and cleared by that DATE.
TEST_F(LogsObject, RepeatedAutumnHourIsOneInstant) {
  const DATE repeated = At(2020, 10, 25, 2, 30);
  const DATE summer = At(2020, 7, 1, 12);
  const DATE winter = At(2020, 12, 1, 12);
  // Converts a summer date and then a winter date just before the ambiguous one, so a result that
  // leaned on the offset of the previous conversion would differ between the rounds. The expected
  // value is 00:30 UTC, the first of the two passes through 02:30.
  for (const DATE before : {summer, winter}) {
    Qub::Logs::LogSecondsFromDate(before);
    EXPECT_EQ(1603585800, Qub::Logs::LogSecondsFromDate(repeated));
  }
  LOG_URL record = Url(u"autumn.example", repeated);
  ASSERT_EQ(S_OK, m_logs->PutLogUrls(1, &record));
  EXPECT_EQ("1603585800", M().Query("SELECT Field9 FROM USysTable12"));
  int count = -1;
  // Converts two winter dates inside the server and finds no row. It runs before each real call to
  // disturb any remembered offset, and it also overwrites count, so the 1 expected later must come
  // from the lookup that follows.
  auto unrelatedLookup = [&] { ASSERT_EQ(S_OK, m_logs->get_SizeLogUrlsByDate(winter, winter + 1, &count)); };
  unrelatedLookup();
  ASSERT_EQ(S_OK, m_logs->get_SizeLogUrlsByDate(repeated, repeated, &count));
  EXPECT_EQ(1, count);
  unrelatedLookup();
  LOG_URL read[1] = {};
  int n = 1;
  ASSERT_EQ(S_OK, m_logs->GetLogUrlsByDate(repeated, repeated, &n, read));
  ASSERT_EQ(1, n);
  EXPECT_DOUBLE_EQ(repeated, read[0].m_datetime);
  FreeAll(read);
  unrelatedLookup();
  ASSERT_EQ(S_OK, m_logs->ClearLogUrlsBefore(repeated, VARIANT_TRUE));
  EXPECT_EQ(1, M().Count("USysTable12")) << "not older than its own DATE";
  unrelatedLookup();
  // One second is 1/86400 of a day. Clearing is strictly "before", so a bound equal to the row
  // keeps it and a bound one second later removes it.
  ASSERT_EQ(S_OK, m_logs->ClearLogUrlsBefore(repeated + 1.0 / 86400, VARIANT_TRUE));
  EXPECT_EQ(0, M().Count("USysTable12"));
}

TEST_F(LogsObject, ReadersStopAtTheCapacityNewestFirst) {
  LOG_URL batch[5];
  for (int i = 0; i < 5; ++i) {
    // Record i is dated 10 + i o'clock and carries categories 100 + i and 200 + i, so r4 is the
    // newest and a value can be traced back to its record.
    batch[i] = Url(Named(u"r", static_cast<char16_t>(u'0' + i), u".example"), At(2020, 1, 1, 10 + i), {100 + i, 200 + i});
  }
  // The newest record gets four categories, 104, 204, 300 and 301. That makes it longer than the
  // space offered in the flat array tests below.
  batch[4].m_nCategories = 4;
  batch[4].m_categories[2] = 300;
  batch[4].m_categories[3] = 301;
  ASSERT_EQ(S_OK, m_logs->PutLogUrls(5, batch));

  LOG_URL read[3] = {};
  int n = 2;
  ASSERT_EQ(S_OK, m_logs->GetLogUrls(&n, read));
  ASSERT_EQ(2, n);
  EXPECT_EQ("r4.example", Text(read[0].m_domain));
  EXPECT_EQ("r3.example", Text(read[1].m_domain));
  // The third slot lies beyond the stated capacity of 2 and must stay untouched, although five
  // rows are available.
  EXPECT_EQ(nullptr, read[2].m_domain);
  FreeAll(read);

  for (int capacity : {0, -1}) {
    SCOPED_TRACE(capacity);
    LOG_URL untouched[1];
    // The record is deliberately left uninitialised apart from this marker. With no capacity the
    // reader must not write to it, and the test must not pass it to FreeAll.
    untouched[0].m_traffic = 77;
    n = capacity;
    EXPECT_EQ(S_OK, m_logs->GetLogUrls(&n, untouched));
    EXPECT_EQ(0, n);
    EXPECT_EQ(77, untouched[0].m_traffic);
  }
  EXPECT_EQ(E_POINTER, m_logs->GetLogUrls(nullptr, read));
  n = 1;
  EXPECT_EQ(E_POINTER, m_logs->GetLogUrls(&n, nullptr));
  EXPECT_EQ(E_POINTER, m_logs->GetShortLogUrls(&n, nullptr, 0, nullptr));
  EXPECT_EQ(E_POINTER, m_logs->GetLogTerms(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, m_traffic->GetTrafficByDate(0, 1, &n, nullptr));

  // The flat category array: a group needs two free entries.
  int flat[4] = {-9, -9, -9, -9};
  _LOG_URL_SHORT shortRead[5] = {};
  n = 5;
  // One entry could hold the record index but no category. No group is started, and the five
  // records still come back with a category count of 0.
  ASSERT_EQ(S_OK, m_logs->GetShortLogUrls(&n, shortRead, 1, flat));
  ASSERT_EQ(5, n);
  EXPECT_EQ(-9, flat[0]);
  for (const _LOG_URL_SHORT& r : shortRead) EXPECT_EQ(0, r.m_nCategories);
  FreeAll(shortRead);
  n = 5;
  ASSERT_EQ(S_OK, m_logs->GetShortLogUrls(&n, shortRead, 3, flat));
  // Three entries hold record index 0 and the first two of r4's four categories. The group is cut
  // to the room left, m_nCategories reports the 2 delivered, and later records get nothing. The
  // fourth entry lies past the capacity of 3.
  EXPECT_EQ((std::vector<int>{0, 104, 204, -9}), std::vector<int>(flat, flat + 4));
  EXPECT_EQ(2, shortRead[0].m_nCategories);
  EXPECT_EQ("r4.example", Text(shortRead[0].m_domain));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(0, shortRead[i].m_nCategories);
  FreeAll(shortRead);

  // A capacity of 0 or less, the least int included, takes no entry of the
  // array.
  for (const int nCats : {std::numeric_limits<int>::min(), -1, 0}) {
    SCOPED_TRACE(nCats);
    n = 5;
    ASSERT_EQ(S_OK, m_logs->GetShortLogUrls(&n, shortRead, nCats, flat));
    EXPECT_EQ(5, n);
    for (const _LOG_URL_SHORT& r : shortRead) EXPECT_EQ(0, r.m_nCategories);
    FreeAll(shortRead);
    LOG_URL full[5] = {};
    n = 5;
    ASSERT_EQ(S_OK, m_logs->GetNotSendLogUrls(&n, full, nCats, flat));
    EXPECT_EQ(5, n);
    for (const LOG_URL& r : full) EXPECT_EQ(0, r.m_nCategories);
    FreeAll(full);
    EXPECT_EQ((std::vector<int>{0, 104, 204, -9}), std::vector<int>(flat, flat + 4)) << "untouched";
  }

  // Between dates, both bounds inclusive; a reversed range is empty.
  n = 5;
  ASSERT_EQ(S_OK, m_logs->GetShortLogUrlsByDate(At(2020, 1, 1, 11), At(2020, 1, 1, 13), &n, shortRead, 0, nullptr));
  // Both bounds fall exactly on rows: 11, 12 and 13 o'clock are r1, r2 and r3, returned with r3
  // first.
  EXPECT_EQ(3, n);
  EXPECT_EQ("r3.example", Text(shortRead[0].m_domain));
  FreeAll(shortRead);
  n = 3;
  ASSERT_EQ(S_OK, m_logs->GetLogUrlsByDate(At(2020, 1, 1, 11), At(2020, 1, 1, 13), &n, read));
  EXPECT_EQ(3, n);
  FreeAll(read);
  n = 3;
  ASSERT_EQ(S_OK, m_logs->GetLogUrlsByDate(At(2020, 1, 1, 13), At(2020, 1, 1, 11), &n, read));
  EXPECT_EQ(0, n);
  int count = 0;
  ASSERT_EQ(S_OK, m_logs->get_SizeLogUrlsByDate(At(2020, 1, 1, 11), At(2020, 1, 1, 13), &count));
  EXPECT_EQ(3, count);
}

TEST_F(LogsObject, NotSentProtocolOfTheUrlLog) {
  const DATE t[] = {At(2020, 1, 1, 10), At(2020, 1, 1, 11), At(2020, 1, 1, 12)};
  LOG_URL batch[3] = {Url(u"n0.example", t[0], {1}), Url(u"n1.example", t[1], {2}), Url(u"n2.example", t[2], {3})};
  ASSERT_EQ(S_OK, m_logs->PutLogUrls(3, batch));
  int count = 0;
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogUrls(&count));
  EXPECT_EQ(3, count);
  LOG_URL read[3] = {};
  int flat[6] = {};
  int n = 3;
  ASSERT_EQ(S_OK, m_logs->GetNotSendLogUrls(&n, read, 6, flat));
  EXPECT_EQ(3, n);
  for (const LOG_URL& r : read) {
    EXPECT_EQ(1, r.m_nCategories);
    // When a flat array is used, the categories go there and the array inside the record stays
    // zero. The record only carries how many belong to it.
    EXPECT_EQ(0, r.m_categories[0]);
  }
  // Three groups of two entries: record 0 with category 1, record 1 with category 2 and record 2
  // with category 3. The not-sent reader goes oldest first, so this is the order of the times.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 2, 2, 3}), std::vector<int>(flat, flat + 6));
  FreeAll(read);
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogUrls(&count));
  EXPECT_EQ(3, count) << "reading changes nothing";

  // VARIANT_FALSE marks rows as sent and keeps them. The bound is exclusive: n0 and n1 are marked,
  // while n2, dated exactly t[2], remains unsent, and the full log still counts 3.
  ASSERT_EQ(S_OK, m_logs->ClearLogUrlsBefore(t[2], VARIANT_FALSE));
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogUrls(&count));
  EXPECT_EQ(1, count);
  _LOG_URL_SHORT shortRead[3] = {};
  n = 3;
  ASSERT_EQ(S_OK, m_logs->GetNotSendShortLogUrls(&n, shortRead, 0, nullptr));
  EXPECT_EQ(1, n);
  EXPECT_EQ("n2.example", Text(shortRead[0].m_domain));
  FreeAll(shortRead);
  ASSERT_EQ(S_OK, m_logs->get_SizeLogUrls(&count));
  EXPECT_EQ(3, count);

  // VARIANT_TRUE is -1, and only that value deletes. A plain 1 behaves as a mark, so a caller
  // passing a C++ true would not remove rows.
  ASSERT_EQ(S_OK, m_logs->ClearLogUrlsBefore(t[2] + 1, 1));
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogUrls(&count));
  EXPECT_EQ(0, count) << "1 marks";
  ASSERT_EQ(S_OK, m_logs->get_SizeLogUrls(&count));
  EXPECT_EQ(3, count) << "1 deletes nothing";

  // Deleting removes n0 and n1 together with their category rows. The surviving category value 3
  // belongs to n2, so no category row is left without its URL row.
  ASSERT_EQ(S_OK, m_logs->ClearLogUrlsBefore(t[2], VARIANT_TRUE));
  EXPECT_EQ(1, M().Count("USysTable12"));
  EXPECT_EQ(1, M().Count("USysTable18"));
  EXPECT_EQ(1, M().Count("USysTable18 WHERE Field3=3"));
  ASSERT_EQ(S_OK, m_logs->ClearLogUrls());
  EXPECT_EQ(0, M().Count("USysTable12"));
  EXPECT_EQ(0, M().Count("USysTable18"));
}

// The not-sent export of each log as an exporting client runs it: store,
// read the unsent rows, mark what it read. A row is named by its domain or
// term.
struct ExportedLog {
  const char* name;
  // Stores one batch of (name, date) rows.
  std::function<HRESULT(ILogs2*, const std::vector<std::pair<std::u16string, DATE>>&)> put;
  // Reads at most `capacity` unsent rows and gives back their names.
  std::function<std::vector<std::string>(ILogs2*, int capacity)> read;
  // Marks rows older than the date as sent. If the object has made a not-sent read before, the
  // mark is limited to what it read, so the choice of object matters as much as the date.
  std::function<HRESULT(ILogs2*, DATE)> mark;
  // Counts the unsent rows. This does not count as a not-sent read, so it may be asked of any
  // object without changing what a later mark covers.
  std::function<int(ILogs2*)> unsent;
};

// Runs the same export scenario over three readers. The two URL entries differ in the reader alone
// and share storing, marking and counting; the term log brings its own four functions.
class NotSentExport : public LogsObject {
 protected:
  std::vector<ExportedLog> Logs() {
    // Captures the fixture because the strings live in its m_texts, so the returned functions must
    // not outlive the test. The object to call is a parameter, which lets one object store and
    // another export.
    auto putUrls = [this](ILogs2* logs, const std::vector<std::pair<std::u16string, DATE>>& rows) {
      std::vector<LOG_URL> batch;
      for (const auto& [name, date] : rows) batch.push_back(Url(name, date, {1}));
      return logs->PutLogUrls(static_cast<int>(batch.size()), batch.data());
    };
    auto markUrls = [](ILogs2* logs, DATE date) { return logs->ClearLogUrlsBefore(date, VARIANT_FALSE); };
    auto unsentUrls = [](ILogs2* logs) {
      int n = -1;
      EXPECT_EQ(S_OK, logs->get_SizeNotSendLogUrls(&n));
      return n;
    };
    return {
        {"URL log, full records", putUrls,
         [](ILogs2* logs, int capacity) {
           std::vector<LOG_URL> read(capacity);
           // Each stored row has one category, and its group takes two entries, so twice the
           // capacity is enough for a full read.
           std::vector<int> flat(2 * capacity);
           int n = capacity;
           EXPECT_EQ(S_OK, logs->GetNotSendLogUrls(&n, read.data(), 2 * capacity, flat.data()));
           std::vector<std::string> names;
           for (int i = 0; i < n; ++i) names.push_back(Text(read[i].m_domain));
           for (LOG_URL& r : read) Free(r);
           return names;
         },
         markUrls, unsentUrls},
        {"URL log, short records", putUrls,
         [](ILogs2* logs, int capacity) {
           std::vector<_LOG_URL_SHORT> read(capacity);
           int n = capacity;
           EXPECT_EQ(S_OK, logs->GetNotSendShortLogUrls(&n, read.data(), 0, nullptr));
           std::vector<std::string> names;
           for (int i = 0; i < n; ++i) names.push_back(Text(read[i].m_domain));
           for (_LOG_URL_SHORT& r : read) Free(r);
           return names;
         },
         markUrls, unsentUrls},
        {"term log",
         [this](ILogs2* logs, const std::vector<std::pair<std::u16string, DATE>>& rows) {
           std::vector<_LOG_TERM> batch;
           for (const auto& [name, date] : rows) batch.push_back(Term(name, date));
           return logs->PutLogTerms(static_cast<int>(batch.size()), batch.data());
         },
         [](ILogs2* logs, int capacity) {
           std::vector<_LOG_TERM> read(capacity);
           int n = capacity;
           EXPECT_EQ(S_OK, logs->GetNotSendLogTerms(&n, read.data()));
           std::vector<std::string> names;
           for (int i = 0; i < n; ++i) names.push_back(Text(read[i].m_term));
           for (_LOG_TERM& r : read) Free(r);
           return names;
         },
         [](ILogs2* logs, DATE date) { return logs->ClearLogTermsBefore(date, VARIANT_FALSE); },
         [](ILogs2* logs) {
           int n = -1;
           EXPECT_EQ(S_OK, logs->get_SizeNotSendLogTerms(&n));
           return n;
         }},
    };
  }
  // The three variants run inside one test and two of them share the URL log, so rows have to be
  // removed between them. SetUp does not run again there.
  void ClearLogs() {
    ASSERT_EQ(S_OK, m_logs->ClearLogUrls());
    ASSERT_EQ(S_OK, m_logs->ClearLogTerms());
  }
  const DATE m_later = At(2030, 1, 1, 0);  // after every row: the date marks nothing by itself
};

TEST_F(NotSentExport, RowsStoredOutOfTimeOrderAreEachReadOnceOldestFirst) {
  for (const ExportedLog& log : Logs()) {
    SCOPED_TRACE(log.name);
    ILogs2* exporter = nullptr;
    // The exporter is a second object on the same database. It reads and marks while m_logs stores
    // and counts, so the result cannot depend on one object doing both.
    ASSERT_EQ(S_OK, M().Create(&exporter));
    // Two batches whose times interleave, one time twice: read by time,
    // then in the order stored.
    ASSERT_EQ(S_OK, log.put(m_logs, {{u"c", At(2020, 1, 1, 13)}, {u"a1", At(2020, 1, 1, 11)}}));
    ASSERT_EQ(S_OK, log.put(m_logs, {{u"a2", At(2020, 1, 1, 11)}, {u"b", At(2020, 1, 1, 12)}}));
    std::vector<std::string> exported;
    // Ten rounds are more than the four rows need. The bound ends the loop if a mark fails to
    // advance, and the comparison below then fails instead of the test hanging.
    for (int round = 0; round < 10; ++round) {
      const std::vector<std::string> read = log.read(exporter, 1);
      if (read.empty()) break;
      exported.insert(exported.end(), read.begin(), read.end());
      // The date lies after all four rows but the read returned a single one, so this must mark
      // that row alone. Marking by date only would lose the other three after the first round.
      ASSERT_EQ(S_OK, log.mark(exporter, m_later));
    }
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b", "c"}), exported);
    EXPECT_EQ(0, log.unsent(m_logs));
    exporter->Release();
    ClearLogs();
  }
}

TEST_F(NotSentExport, ABatchStoredBetweenReadAndMarkStaysUnsent) {
  for (const ExportedLog& log : Logs()) {
    SCOPED_TRACE(log.name);
    ILogs2* exporter = nullptr;
    ASSERT_EQ(S_OK, M().Create(&exporter));
    ASSERT_EQ(S_OK, log.put(m_logs, {{u"b", At(2020, 1, 1, 12)}, {u"c", At(2020, 1, 1, 13)}}));
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), log.read(exporter, 10));
    // Dated before the mark, as the filtering client dates by request time.
    ASSERT_EQ(S_OK, log.put(m_logs, {{u"a", At(2020, 1, 1, 11)}}));
    // By date the mark at 14:00 covers a, b and c. Only b and c were read by the exporter, so a,
    // stored after that read, stays unsent and is delivered by the next one.
    ASSERT_EQ(S_OK, log.mark(exporter, At(2020, 1, 1, 14)));
    EXPECT_EQ(1, log.unsent(m_logs));
    EXPECT_EQ(std::vector<std::string>{"a"}, log.read(exporter, 10));
    ASSERT_EQ(S_OK, log.mark(exporter, At(2020, 1, 1, 14)));
    EXPECT_EQ(0, log.unsent(m_logs));
    // A row stored after the exporter's last read stays unsent, whatever
    // the date.
    ASSERT_EQ(S_OK, log.put(m_logs, {{u"d", At(2020, 1, 1, 10)}}));
    ASSERT_EQ(S_OK, log.mark(exporter, m_later));
    EXPECT_EQ(1, log.unsent(m_logs));
    // An object that has made no not-sent read marks every unsent row
    // older than the date.
    ASSERT_EQ(S_OK, log.mark(m_logs, m_later));
    EXPECT_EQ(0, log.unsent(m_logs));
    exporter->Release();
    ClearLogs();
  }
}

TEST_F(LogsObject, TermLogStoresCutTextsAndKeepsTheNotSentProtocol) {
  // A whole number keeps its decimal point, giving "43831." and not "43831". Code that compares
  // stored dates as text has to use the same form.
  EXPECT_EQ(u"43831.", Qub::Logs::TermDateText(43831.0));
  EXPECT_EQ(u"43831.5", Qub::Logs::TermDateText(43831.5));
  // The quarters of one day give each term its own place in time: nopage at .0, long at .25 and
  // kept at .75. Terms keep this fraction as it is, not log seconds.
  _LOG_TERM batch[4] = {Term(u"kept", 43831.75), Term(u"long", 43831.25), Term(u"skipped", 43831.0),
                        Term(u"nopage", 43831.0)};
  batch[1].m_username = m_texts(std::u16string(300, u'u'));
  batch[1].m_page = m_texts(std::u16string(3000, u'p'));
  // A missing term drops the record, while the missing page of the next one is stored as an empty
  // text. Hence three rows from four records.
  batch[2].m_term = nullptr;
  batch[3].m_page = nullptr;
  ASSERT_EQ(S_OK, m_logs->PutLogTerms(4, batch));
  EXPECT_EQ(std::vector<std::string>{"Статистика по терминам успешно сохранена."}, NewTexts());
  EXPECT_EQ(3, M().Count("USysTable13"));
  EXPECT_EQ(3, M().Count("USysTable13 WHERE Field8=0"));
  EXPECT_EQ("255", M().Query("SELECT length(Field2) FROM USysTable13 WHERE Field3='long'"));
  EXPECT_EQ("2047", M().Query("SELECT length(Field9) FROM USysTable13 WHERE Field3='long'"));
  EXPECT_EQ("", M().Query("SELECT Field9 FROM USysTable13 WHERE Field3='nopage'"));

  _LOG_TERM read[4] = {};
  int n = 4;
  ASSERT_EQ(S_OK, m_logs->GetLogTerms(&n, read));
  ASSERT_EQ(3, n);
  EXPECT_EQ("alice", Text(read[0].m_username));
  EXPECT_EQ("kept", Text(read[0].m_term));
  // The two term readers fill different fields. This one returns the user and the hit counts but
  // no page; the not-sent reader below returns the page but no user.
  EXPECT_EQ(nullptr, read[0].m_page);
  EXPECT_EQ(1, read[0].m_nHitUrl);
  EXPECT_EQ(2, read[0].m_nHitParams);
  EXPECT_EQ(3, read[0].m_nHitBody);
  EXPECT_EQ(43831.75, read[0].m_datetime);
  FreeAll(read);
  n = 4;
  ASSERT_EQ(S_OK, m_logs->GetNotSendLogTerms(&n, read));
  ASSERT_EQ(3, n);
  // Oldest first.
  EXPECT_EQ("nopage", Text(read[0].m_term));
  EXPECT_EQ("long", Text(read[1].m_term));
  EXPECT_EQ("kept", Text(read[2].m_term));
  EXPECT_EQ(nullptr, read[2].m_username);
  EXPECT_EQ("/search", Text(read[2].m_page));
  FreeAll(read);

  int count = 0;
  ASSERT_EQ(S_OK, m_logs->ClearLogTermsBefore(43831.5, VARIANT_FALSE));
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogTerms(&count));
  EXPECT_EQ(1, count) << "43831.75 is not before 43831.5";
  EXPECT_EQ(1, M().Count("USysTable13 WHERE Field8=0 AND Field3='kept'"));
  ASSERT_EQ(S_OK, m_logs->ClearLogTermsBefore(43832.0, 1));
  ASSERT_EQ(S_OK, m_logs->get_SizeNotSendLogTerms(&count));
  EXPECT_EQ(0, count);
  ASSERT_EQ(S_OK, m_logs->get_SizeLogTerms(&count));
  EXPECT_EQ(3, count);
  // Removes nopage at .0 and long at .25. That both are already marked as sent makes no
  // difference; the date decides, and kept at .75 remains.
  ASSERT_EQ(S_OK, m_logs->ClearLogTermsBefore(43831.5, VARIANT_TRUE));
  ASSERT_EQ(S_OK, m_logs->get_SizeLogTerms(&count));
  EXPECT_EQ(1, count);

  // A date that is not a number stores nothing and clears nothing.
  const DATE nan = std::numeric_limits<double>::quiet_NaN();
  // The bad date sits in the first record of a batch whose other records are storable, and the
  // whole batch is refused. The count of 1 at the end confirms that neither the batch nor the
  // refused clears changed the table.
  batch[0].m_datetime = nan;
  m_entries = M().Entries().size();
  EXPECT_EQ(E_INVALIDARG, m_logs->PutLogTerms(4, batch));
  EXPECT_EQ(E_INVALIDARG, m_logs->ClearLogTermsBefore(nan, VARIANT_TRUE));
  EXPECT_EQ(E_INVALIDARG, m_logs->ClearLogTermsBefore(std::numeric_limits<double>::infinity(), VARIANT_FALSE));
  EXPECT_EQ(E_INVALIDARG, m_traffic->AddTraffic(Traffic(nullptr, nan, 1, 1)));
  EXPECT_EQ(0, M().Count("USysTable26"));
  EXPECT_TRUE(NewTexts().empty());
  ASSERT_EQ(S_OK, m_logs->get_SizeLogTerms(&count));
  EXPECT_EQ(1, count);

  ASSERT_EQ(S_OK, m_logs->ClearLogTerms());
  ASSERT_EQ(S_OK, m_logs->get_SizeLogTerms(&count));
  EXPECT_EQ(0, count);
}

TEST_F(LogsObject, TrafficIsBookedIntoHourBuckets) {
  BSTR alice = m_texts(u"alice");
  const DATE bucket = At(2020, 1, 1, 10);
  // The bucket date is the start of the hour written as text: ten hours are 10/24 of a day, or
  // .416666666666664 after rounding.
  EXPECT_EQ(u"43831.416666666664", Qub::Logs::TrafficDateText(bucket));
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 1, 10, 5), 100, 10)));
  // 10:05 and 10:55 fall into the same hour, so the second call adds to the existing row: 100 + 50
  // in and 10 + 5 out. USysTable26 holds the total per hour and USysTable27 the share of each
  // user.
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 1, 10, 55), 50, 5)));
  EXPECT_EQ(1, M().Count("USysTable26"));
  EXPECT_EQ(1, M().Count("USysTable27"));
  EXPECT_EQ("150|15", M().Query("SELECT Field3||'|'||Field4 FROM USysTable26"));
  EXPECT_EQ("alice|150|15", M().Query("SELECT Field2||'|'||Field4||'|'||Field5 FROM USysTable27"));
  LOG_TRAFFIC read[3] = {};
  int n = 3;
  ASSERT_EQ(S_OK, m_traffic->GetTrafficByDate(bucket, bucket, &n, read));
  ASSERT_EQ(1, n);
  EXPECT_EQ(bucket, read[0].m_datetime);
  // Totals belong to no user, so the name stays null and this result needs no freeing.
  EXPECT_EQ(nullptr, read[0].m_username);
  int count = 0;
  ASSERT_EQ(S_OK, m_traffic->get_SizeTrafficByDate(bucket, bucket, &count));
  EXPECT_EQ(1, count) << "both bounds on the bucket";

  // SetTraffic replaces instead of adding. The 150 and 15 booked for the hour become 7 and 3 in
  // both the total and the user's row.
  ASSERT_EQ(S_OK, m_traffic->SetTraffic(Traffic(alice, At(2020, 1, 1, 10, 30), 7, 3)));
  EXPECT_EQ("7|3", M().Query("SELECT Field3||'|'||Field4 FROM USysTable26"));
  EXPECT_EQ("7|3", M().Query("SELECT Field4||'|'||Field5 FROM USysTable27"));
  // An empty name and a null name both count as no user. The total grows by one each time, from 7
  // and 3 to 9 and 5, and the user table is not touched.
  for (BSTR nobody : {m_texts(u""), static_cast<BSTR>(nullptr)}) {
    ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(nobody, At(2020, 1, 1, 10, 40), 1, 1)));
  }
  EXPECT_EQ("9|5", M().Query("SELECT Field3||'|'||Field4 FROM USysTable26"));
  EXPECT_EQ("7|3", M().Query("SELECT Field4||'|'||Field5 FROM USysTable27"));

  // Volumes are unsigned 32-bit and wrap.
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 2, 10), 0xFFFFFFFF, 1)));
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 2, 10), 2, 1)));
  // 0xFFFFFFFF + 2 wraps to 1, and the other column is 1 + 1 = 2. The condition selects the row of
  // 2 January, whose date starts at 43832, and leaves out the buckets of the day before.
  EXPECT_EQ("1|2", M().Query("SELECT Field3||'|'||Field4 FROM USysTable26 WHERE Field2>43832"));
  // A long name is stored cut and found again by the cut text.
  BSTR longName = m_texts(std::u16string(300, u'n'));
  // Two calls with the same 300-character name must meet in one row. If the lookup used the full
  // name and the insert the cut one, the second call would not find the first row.
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(longName, bucket, 1, 1)));
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(longName, bucket, 1, 1)));
  EXPECT_EQ(1, M().Count("USysTable27 WHERE length(Field2)=255"));
  EXPECT_EQ("2|2", M().Query("SELECT Field4||'|'||Field5 FROM USysTable27 WHERE length(Field2)=255"));
  ASSERT_EQ(S_OK, m_traffic->get_SizeTrafficUserByDate(longName, bucket, bucket, &count));
  EXPECT_EQ(1, count);

  // Hours fold into days: the 2nd at 10:00 and 23:00, the 3rd at 00:00.
  M().Exec("DELETE FROM USysTable26; DELETE FROM USysTable27");
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 2, 10), 1, 10)));
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 2, 23), 2, 20)));
  ASSERT_EQ(S_OK, m_traffic->AddTraffic(Traffic(alice, At(2020, 1, 3, 0), 4, 40)));
  n = 3;
  ASSERT_EQ(S_OK, m_traffic->GetTrafficByDate(At(2020, 1, 1, 0), At(2020, 1, 4, 0), &n, read));
  ASSERT_EQ(2, n);
  // The folded day carries the date of its first bucket, 10:00, not midnight. Its volumes are 1 +
  // 2 = 3 in and 10 + 20 = 30 out; midnight of the 3rd already belongs to the next day.
  EXPECT_EQ(At(2020, 1, 2, 10), read[0].m_datetime);
  EXPECT_EQ(3u, read[0].m_volumeIN);
  EXPECT_EQ(30u, read[0].m_volumeOUT);
  EXPECT_EQ(At(2020, 1, 3, 0), read[1].m_datetime);
  EXPECT_EQ(4u, read[1].m_volumeIN);
  EXPECT_EQ(0.0, read[2].m_datetime) << "the slot folded away is cleared";
  // The capacity limits the hour rows read, not the days returned. With 2, the rows of 10:00 and
  // 23:00 use it up and fold into one day, so the 3rd is missing although a slot is free.
  n = 2;
  ASSERT_EQ(S_OK, m_traffic->GetTrafficByDate(At(2020, 1, 1, 0), At(2020, 1, 4, 0), &n, read));
  ASSERT_EQ(1, n) << "only the rows read are summed";
  EXPECT_EQ(3u, read[0].m_volumeIN);

  n = 3;
  ASSERT_EQ(S_OK, m_traffic->GetTrafficUserByDate(alice, At(2020, 1, 1, 0), At(2020, 1, 4, 0), &n, read));
  ASSERT_EQ(2, n);
  EXPECT_EQ("alice", Text(read[0].m_username));
  EXPECT_EQ(30u, read[0].m_volumeOUT);
  // The per-user reader returns an allocated name in each result, unlike the totals reader. The
  // cleared third slot is null, which SysFreeString ignores.
  for (LOG_TRAFFIC& entry : read) SysFreeString(entry.m_username);
  ASSERT_EQ(S_OK, m_traffic->get_SizeTrafficUserByDate(alice, At(2020, 1, 1, 0), At(2020, 1, 4, 0), &count));
  // The size call counts hour rows before folding: 3 here, against the 2 days returned. It is
  // therefore the capacity that reads the whole range.
  EXPECT_EQ(3, count);
  ASSERT_EQ(S_OK, m_traffic->get_SizeTrafficUserByDate(nullptr, At(2020, 1, 1, 0), At(2020, 1, 4, 0), &count));
  EXPECT_EQ(0, count);
}

// A process that waits on a named event and reports each signal (then
// resets the event) through a pipe.
class EventWatcher {
 public:
  explicit EventWatcher(const std::u16string& name) {
    int toParent[2];
    if (pipe(toParent) != 0) return;
    // A real second process is used so that the event has to be found by name across processes.
    // Sharing a handle inside the test would not show that.
    m_pid = fork();
    if (m_pid == 0) {
      close(toParent[0]);
      // A manual-reset event, initially unset. It stays set until the child resets it, so a signal
      // raised between two waits is not lost.
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
      const char ready = event != nullptr ? 'r' : 'x';
      // The ready byte is sent once the event exists, and the constructor waits for it. Without
      // this handshake a test could signal before the child is listening.
      if (write(toParent[1], &ready, 1) != 1) _exit(2);
      // The child gives up after 20 waits of 250 ms without a signal, about five seconds, so it
      // does not linger if the parent dies. A signal starts the count anew.
      for (int idle = 0; idle < 20;) {
        if (WaitForSingleObject(event, 250) == WAIT_OBJECT_0) {
          // Reset comes before the report. The parent may signal again as soon as it reads the
          // byte, and a reset after the write could wipe out that second signal.
          ResetEvent(event);
          if (write(toParent[1], "s", 1) != 1) _exit(2);
          idle = 0;
        } else {
          ++idle;
        }
      }
      // Leaves with _exit so that the forked copy of the test program runs no destructors or exit
      // handlers and flushes no inherited output.
      _exit(0);
    }
    // The parent closes its copy of the write end; otherwise the pipe would stay open after the
    // child ends and a read could not see the end of file.
    close(toParent[1]);
    m_fd = toParent[0];
    EXPECT_EQ('r', Read(5000));
  }
  ~EventWatcher() {
    if (m_pid > 0) {
      // The child may still be in its wait loop, so it is killed and then reaped to leave no
      // zombie process behind.
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) close(m_fd);
  }
  // True when a signal is reported within `ms` milliseconds.
  bool Signalled(int ms) { return Read(ms) == 's'; }

 private:
  // Returns one byte, or 0 on timeout, end of file or error. If the pipe was not created, m_fd is
  // -1, which poll ignores, so the call just times out.
  char Read(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, ms) == 1 && read(m_fd, &c, 1) == 1) return c;
    return 0;
  }
  pid_t m_pid = -1;
  int m_fd = -1;
};

TEST_F(LogsObject, UnblockRequestsAreRecordedOncePerDomainAndSignalledEachTime) {
  // Has to exist before the first request, since the event starts unset and the child reports what
  // happens from then on.
  EventWatcher watcher(kUnblockRequestEvent);
  BSTR domain = m_texts(u"example.com");
  ASSERT_EQ(S_OK, m_filter->EnableURL(domain, nullptr, VARIANT_FALSE));
  EXPECT_TRUE(watcher.Signalled(5000));
  // The same domain with a URL and the other flag value: the event is signalled and an entry
  // written again, but no second row appears. The domain alone decides whether a request is new.
  ASSERT_EQ(S_OK, m_filter->EnableURL(domain, m_texts(u"http://example.com/"), VARIANT_TRUE));
  EXPECT_TRUE(watcher.Signalled(5000));
  EXPECT_EQ(1, M().Count("USysTable24"));
  EXPECT_EQ(u"example.com", M().DecText(M().Query("SELECT Field2 FROM USysTable24")));
  EXPECT_EQ(platform::registry::ProcessUserSid(), M().DecText(M().Query("SELECT Field3 FROM USysTable24")));
  EXPECT_EQ(std::vector<std::string>(2, "Сообщение о разблокировании ресурса отправлено"), NewTexts());

  // The second pass repeats the three requests to show that these unusual domains are also
  // recognised. Null and empty share one row with an empty domain, so with example.com and the
  // long name there are three rows.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(S_OK, m_filter->EnableURL(nullptr, nullptr, VARIANT_FALSE));
    ASSERT_EQ(S_OK, m_filter->EnableURL(m_texts(u""), nullptr, VARIANT_FALSE));
    ASSERT_EQ(S_OK, m_filter->EnableURL(m_texts(std::u16string(600, u'x')), nullptr, VARIANT_FALSE));
  }
  EXPECT_EQ(3, M().Count("USysTable24"));
  EXPECT_EQ(1, M().Count("USysTable24 WHERE Field2=''"));
}

TEST_F(LogsObject, ObjectsRequestingOneDomainAtOnceRecordItOnce) {
  constexpr int kDomains = 100;
  std::vector<BSTR> domains;
  for (int i = 0; i < kDomains; ++i) {
    std::u16string name = platform::com::Utf8ToUtf16(std::to_string(i));
    name += u".example";
    domains.push_back(m_texts(name));
  }
  IFilter* other = nullptr;
  ASSERT_EQ(S_OK, M().Create(&other));
  // A starting gate: each thread lowers the count and spins until it is zero, so both begin
  // together. They then walk the same list in the same order, which keeps them competing for the
  // same domains.
  std::atomic<int> waiting{2};
  std::vector<HRESULT> results(2, S_OK);
  auto request = [&](IFilter* filter, HRESULT& result) {
    --waiting;
    while (waiting > 0) std::this_thread::yield();
    for (BSTR domain : domains) {
      const HRESULT hr = filter->EnableURL(domain, nullptr, VARIANT_FALSE);
      // Each thread has its own result slot, so no lock is needed, and a later success does not
      // hide an earlier failure.
      if (FAILED(hr)) result = hr;
    }
  };
  std::thread first(request, m_filter, std::ref(results[0]));
  std::thread second(request, other, std::ref(results[1]));
  first.join();
  second.join();
  other->Release();
  EXPECT_EQ(std::vector<HRESULT>(2, S_OK), results);
  // The total shows that no domain was recorded twice, and the count of distinct values that none
  // is missing.
  EXPECT_EQ(kDomains, M().Count("USysTable24"));
  EXPECT_EQ(kDomains, M().Count("(SELECT DISTINCT Field2 FROM USysTable24)"));
}

TEST_F(LogsObject, OnlyTheExactCommandGuidSetsTheCommandEvent) {
  EventWatcher watcher(std::u16string(u"Global\\") + kInternetCommandGuid);
  VARIANT none;
  VariantInit(&none);
  std::u16string lower = kInternetCommandGuid;
  for (char16_t& c : lower) c = static_cast<char16_t>(std::tolower(c));
  const struct {
    const char* name;
    BSTR guid;
  } mismatches[] = {
      {"lower case", m_texts(lower)},
      {"trailing blank", m_texts(std::u16string(kInternetCommandGuid) + u" ")},
      {"null", nullptr},
  };
  for (const auto& c : mismatches) {
    SCOPED_TRACE(c.name);
    // 0xA0 has the failure bit clear, so FAILED() would not notice it. A caller has to compare
    // with S_OK to learn that the command was not accepted.
    EXPECT_EQ(static_cast<HRESULT>(0xA0), m_filter->InternetCommand(c.guid, none));
  }
  // One short wait after the three mismatches is enough, because a signal from any of them would
  // already be waiting in the pipe. It also proves that the later signal comes from the exact
  // GUID.
  EXPECT_FALSE(watcher.Signalled(300));
  EXPECT_EQ(S_OK, m_filter->InternetCommand(m_texts(kInternetCommandGuid), none));
  EXPECT_TRUE(watcher.Signalled(5000));
  EXPECT_TRUE(NewTexts().empty());
}

TEST_F(LogsObject, FilterSettingsAndCategoriesOfTheSettingsRow) {
  // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so the check shows that the getter wrote the
  // value. The other outputs below also start from something other than the expected result.
  VARIANT_BOOL flag = 7;
  EXPECT_EQ(S_OK, m_filter->get_DebugLog(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  EXPECT_EQ(S_OK, m_filter->get_SafeSearchRedirect(&flag));
  EXPECT_EQ(VARIANT_FALSE, flag);
  UserIdentificationModes mode{};
  EXPECT_EQ(S_OK, m_filter->get_IdentificationMode(&mode));
  EXPECT_EQ(WindowsIdentification, mode);
  StatusFilter status = Disable;
  double period = -1;
  EXPECT_EQ(S_OK, m_filter->GetStatusFilter(&status, &period));
  EXPECT_EQ(Active, status);
  EXPECT_EQ(0.0, period);
  LONG locality = 0;
  EXPECT_EQ(S_OK, m_filter->get_Locality(&locality));
  EXPECT_EQ(1, locality);
  EXPECT_EQ(S_OK, m_filter->EnableHtmlInfo(nullptr, nullptr, VARIANT_TRUE));
  EXPECT_EQ(S_OK, m_filter->DisableHtmlInfo(nullptr, nullptr, VARIANT_TRUE));

  ILogs* logs = nullptr;
  EXPECT_EQ(E_POINTER, m_filter->get_Logs(nullptr));
  ASSERT_EQ(S_OK, m_filter->get_Logs(&logs));
  // The object hands out its own ILogs interface and not a new object. The pointer carries a
  // reference, hence the Release.
  EXPECT_EQ(static_cast<ILogs*>(m_logs), logs);
  logs->Release();

  // Field3 of a category row points to Field2 of its name rows. Category 1006 has two names, under
  // 1 and 2, and the one under 1 is expected, matching the locality read above.
  M().Exec("INSERT INTO USysTable7 (Field1,Field2,Field3) VALUES (5,'" + M().EncInt(1005) + "',50),(6,'" +
           M().EncInt(1006) + "',60)");
  M().Exec("INSERT INTO USysTable32 (Field2,Field3,Field4) VALUES (50,'" + M().EncInt(1) + "','" +
           M().EncText(u"Новости") + "'),(60,'" + M().EncInt(1) + "','" + M().EncText(u"Games") + "'),(60,'" +
           M().EncInt(2) + "','" + M().EncText(u"Игры") + "')");
  int count = 0;
  ASSERT_EQ(S_OK, m_filter->GetCountCategories(&count));
  EXPECT_EQ(2, count);
  _CATEGORY_INFO2 categories[3] = {};
  categories[0].m_name = SysAllocString(u"old");  // released and replaced
  categories[2].m_guid = 99;
  int n = 0;
  // With a capacity of 0 the array is left alone, and the old name is neither freed nor replaced.
  ASSERT_EQ(S_OK, m_filter->GetAllCategories(&n, categories));
  EXPECT_EQ(0, n);
  EXPECT_EQ("old", Text(categories[0].m_name));
  n = 3;
  ASSERT_EQ(S_OK, m_filter->GetAllCategories(&n, categories));
  ASSERT_EQ(2, n);
  EXPECT_EQ(1005, categories[0].m_guid);
  EXPECT_EQ("Новости", Text(categories[0].m_name));
  EXPECT_EQ(1006, categories[1].m_guid);
  EXPECT_EQ("Games", Text(categories[1].m_name));
  EXPECT_EQ(99, categories[2].m_guid);
  for (_CATEGORY_INFO2& c : categories) SysFreeString(c.m_name);

  // A settings row without a locality value that decrypts.
  M().Exec("UPDATE USysTable1 SET Field6='damaged'");
  locality = 42;
  EXPECT_EQ(E_FAIL, m_filter->get_Locality(&locality));
  EXPECT_EQ(42, locality);
  std::vector<std::string> texts = NewTexts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("Криптографическая ошибка при получении фильтром языка: Decrypt Error", texts[0]);
  // SetUp does not restore USysTable1, so the readable value has to be put back here for the tests
  // that follow in the shared module.
  M().Exec("UPDATE USysTable1 SET Field6='" + M().EncInt(1) + "'");
}

TEST_F(LogsObject, CallsFromSeveralThreadsOnOneObjectAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kReports = 25;
  BSTR alice = m_texts(u"alice");
  // Every report carries the same user and hour, so all of them update the same two rows. If two
  // updates overlapped, a report would be lost and the sums would fall short.
  const DATE hour = At(2020, 1, 1, 10, 15);
  std::vector<LOG_URL> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(Url(u"t.example", At(2020, 1, 1, 9), {1, 2}));
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(kThreads * 2, S_OK);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Reporters use the slots from 0 and writers those from kThreads, so no slot is
    // shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        const HRESULT hr = m_traffic->AddTraffic(Traffic(alice, hour, 1, 2));
        if (FAILED(hr)) results[t] = hr;
        int count = 0;
        if (FAILED(m_logs->get_SizeLogUrls(&count))) results[t] = E_FAIL;
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const HRESULT hr = m_logs->PutLogUrls(static_cast<int>(batch.size()), batch.data());
        if (FAILED(hr)) results[kThreads + t] = hr;
        LOG_URL read[2] = {};
        int n = 2;
        if (FAILED(m_logs->GetLogUrls(&n, read))) results[kThreads + t] = E_FAIL;
        FreeAll(read);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<HRESULT>(kThreads * 2, S_OK), results);
  // Four threads with 25 reports of 1 in and 2 out give 100 and 200.
  EXPECT_EQ(std::to_string(kThreads * kReports) + "|" + std::to_string(2 * kThreads * kReports),
            M().Query("SELECT Field3||'|'||Field4 FROM USysTable26"));
  EXPECT_EQ(1, M().Count("USysTable27"));
  // Four threads store five batches of five records, 100 rows, and each record has two categories,
  // 200 rows. The writers share the batch, which the test does not change while they run.
  EXPECT_EQ(kThreads * 5 * 5, M().Count("USysTable12"));
  EXPECT_EQ(kThreads * 5 * 5 * 2, M().Count("USysTable18"));
}

TEST_F(LogsObject, DatabaseErrorsWriteOneEntryWithTheMethodsPrefix) {
  // Renaming the tables makes a statement on them fail with "no such table" while the stored
  // structure survives for the renaming back.
  M().Exec("ALTER TABLE USysTable12 RENAME TO SavedUrls; ALTER TABLE USysTable13 RENAME TO SavedTerms");
  LOG_URL url = Url(u"e.example", 43831.5);
  _LOG_TERM term = Term(u"e", 43831.5);
  LOG_URL urls[1] = {};
  _LOG_TERM terms[1] = {};
  int n = 1;
  struct Case {
    const char* prefix;  // "" for the bare error text
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"Ошибка при обращении к БД get_SizeLogUrls: ", [&] { return m_logs->get_SizeLogUrls(&n); }},
      {"Ошибка при обращении к БД GetLogUrls: ", [&] { return m_logs->GetLogUrls(&n, urls); }},
      {"", [&] { return m_logs->GetNotSendLogUrls(&n, urls, 0, nullptr); }},
      {"Ошибка при обращении к БД PutLogUrls: ", [&] { return m_logs->PutLogUrls(1, &url); }},
      {"Ошибка при обращении к БД ClearLogUrlsBefore: ", [&] { return m_logs->ClearLogUrlsBefore(43831.5, 0); }},
      {"Ошибка при обращении к БД get_SizeNotSendLogTerms: ", [&] { return m_logs->get_SizeNotSendLogTerms(&n); }},
      {"", [&] { return m_logs->GetNotSendLogTerms(&n, terms); }},
      {"Ошибка при обращении к БД PutLogTerms: ", [&] { return m_logs->PutLogTerms(1, &term); }},
      {"Ошибка при обращении к БД ClearLogTerms: ", [&] { return m_logs->ClearLogTerms(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    m_entries = M().Entries().size();
    // Restored for every case because the calls share n as both capacity and output. A leftover 0
    // would let a reader return without touching the database.
    n = 1;
    EXPECT_EQ(DB_E_ERRORSINCOMMAND, c.call());
    const std::vector<std::string> texts = NewTexts();
    ASSERT_EQ(1u, texts.size());
    if (*c.prefix != 0) {
      EXPECT_EQ(0u, texts[0].find(c.prefix)) << texts[0];
    } else {
      EXPECT_NE(0u, texts[0].find("Ошибка")) << "the error text alone: " << texts[0];
    }
    EXPECT_NE(std::string::npos, texts[0].find("no such table")) << texts[0];
    EXPECT_EQ("error", M().Entries().back().type);
  }
  // The module is shared, and the next SetUp deletes from both tables by name, so they have to be
  // back before this test ends.
  M().Exec("ALTER TABLE SavedUrls RENAME TO USysTable12; ALTER TABLE SavedTerms RENAME TO USysTable13");
}

}  // namespace
