// The black and white lists of a Manager created through the registry:
// the one stored form of every writer, reading back, removal, the list
// events, a failed replacement, and the entry whose window ends first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/unicode.h"
#include "platform/kernel/event.h"
#include "tests/fixtures/manager.h"
#include "tests/manager/policy_rows.h"

namespace {

using kalvex::test::InsertPolicy;
using kalvex::test::PolicyTablesTest;
using kalvex::test::ExpectAtEnd;
using kalvex::test::SelectPolicy;

// Checks how the black and white lists normalise, store, return and remove addresses, which input
// they refuse, and how entries with a time window are signalled and expire. List calls work on the
// Manager's current policy, so the fixture inserts two policies and selects the first by stepping
// through the enumeration; tests switch with SelectPolicy. Both lists of all policies share
// USysTable17, and the tests compare its encrypted texts with what the readers return. The
// earliest end of a window is asked through a second interface, which looks across policies and
// lists.
constexpr GUID kFirst = kalvex::test::kFirstPolicy;
constexpr GUID kSecond = kalvex::test::kSecondPolicy;
constexpr const char16_t* kTimedEvent = u"Global\\A69872A2-7C88-42b6-8206-50041D33BED1";
constexpr const char16_t* kWindowEvent = u"Global\\49262C4B-4AFC-448b-BE69-8F219B5EF527";

class UrlLists : public PolicyTablesTest {
 public:  // table cases reach the helpers through a reference
  void SetUp() override {
    PolicyTablesTest::SetUp();
    // The id is kept for the test that writes a raw row into the first policy's list.
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая");
    InsertPolicy(m_setup, kSecond, u"Вторая");
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_policies));
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_lists));
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_update));
    SelectPolicy(m_policies, 0);
  }

  // The strings belong to this helper and are freed after the call whatever it returned. With the
  // default 0 and 0 an entry has no time window.
  HRESULT Put(bool black, const std::vector<std::u16string>& texts, DATE start = 0, DATE stop = 0) {
    std::vector<LIST_URL> urls;
    for (const auto& text : texts) urls.push_back({SysAllocString(text.c_str()), start, stop});
    const INT n = static_cast<INT>(urls.size());
    const HRESULT hr = black ? m_lists->PutBlackURLs(n, urls.data()) : m_lists->PutWhiteURLs(n, urls.data());
    for (auto& url : urls) SysFreeString(url.m_url);
    return hr;
  }
  template <class Call>
  HRESULT WithText(const std::u16string& text, Call&& call) {
    BSTR b = SysAllocString(text.c_str());
    const HRESULT hr = call(b);
    SysFreeString(b);
    return hr;
  }
  // Reads up to `capacity` entries of a list; the texts in order.
  std::vector<std::u16string> Read(bool black, INT capacity = 20, HRESULT expected = S_OK) {
    // Holds at least one element even for a capacity of 0 or -1, so the pointer is valid and the
    // check below can look at the first element.
    std::vector<LIST_URL> urls(static_cast<size_t>(std::max(capacity, 1)), LIST_URL{nullptr, -1, -1});
    INT n = capacity;
    EXPECT_EQ(expected, black ? m_lists->GetBlackURLs(&n, urls.data()) : m_lists->GetWhiteURLs(&n, urls.data()));
    std::vector<std::u16string> texts;
    // The call has replaced the capacity in n by the number of entries it filled, and the caller
    // owns their strings.
    for (INT i = 0; i < n; ++i) {
      texts.emplace_back(urls[i].m_url);
      SysFreeString(urls[i].m_url);
    }
    if (capacity <= 0) {
      // The start value -1 must survive, which shows that nothing was written when there was no
      // room.
      EXPECT_EQ(-1, urls[0].m_startTime);
    }
    return texts;
  }
  // With no rows group_concat yields SQL NULL, which arrives here as the text "NULL"; tests take
  // that as an empty table.
  std::string StoredTexts() { return m_setup.Query("SELECT group_concat(Field2) FROM USysTable17"); }

  LONG m_firstId = 0;
  CComPtr<IEnumPolicy> m_policies;
  CComPtr<IListUrls> m_lists;
  CComPtr<IUpdateData> m_update;
};

TEST_F(UrlLists, EveryWriterStoresOneForm) {
  using Writer = std::function<HRESULT(UrlLists&, const std::u16string&)>;
  const Writer putBlack = [](UrlLists& t, const std::u16string& s) { return t.Put(true, {s}); };
  const Writer putWhite = [](UrlLists& t, const std::u16string& s) { return t.Put(false, {s}); };
  const Writer addBlack = [](UrlLists& t, const std::u16string& s) {
    return t.WithText(s, [&](BSTR b) { return t.m_lists->AddBlackURL(b); });
  };
  const Writer addWhiteTime = [](UrlLists& t, const std::u16string& s) {
    return t.WithText(s, [&](BSTR b) { return t.m_lists->AddWhiteTimeURL(b, 0, 0); });
  };
  // 4 + 2996 characters make 3000. The host is short, so the text is not refused but cut to its
  // first 2047 characters.
  const std::u16string long3000 = u"srv/" + std::u16string(2996, u'a');
  struct Case {
    const char* name;
    const Writer* writer;
    bool black;
    std::u16string text;
    std::u16string stored;  // empty: nothing stored
    std::u16string read;
  };
  // With a scheme the query is sorted and the fragment dropped, so b=2&a=1#top becomes a=1&b=2;
  // without one the query keeps its order. Srv:8080/A?b loses its port and gets a lower-case host,
  // while the case of its path stays.
  const Case cases[] = {
      {"URL trimmed and canonical", &putBlack, true, u" http://Srv/page?b=2&a=1#top ", u"srv/page?a=1&b=2",
       u"srv/page?a=1&b=2"},
      {"added URL likewise", &addBlack, true, u"\thttp://Srv/page?b=2&a=1#top", u"srv/page?a=1&b=2",
       u"srv/page?a=1&b=2"},
      {"numeric host, replaced", &putBlack, true, u"http://1.2.3.4/a", u"1.2.3.4/a", u"1.2.3.4/a"},
      {"numeric host, added black", &addBlack, true, u"http://1.2.3.4/a", u"1.2.3.4/a", u"1.2.3.4/a"},
      {"reverse name with a path", &putBlack, true, u"4.3.2.1.IN-ADDR.ARPA/a", u"1.2.3.4/a", u"1.2.3.4/a"},
      {"reverse name typed", &addWhiteTime, false, u"4.3.2.1.in-addr.arpa.", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4"},
      {"host and port, no scheme", &putWhite, false, u"Srv:8080/A?b", u"srv/A?b", u"srv/A?b"},
      {"bare address, replaced", &putWhite, false, u"1.2.3.4", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4"},
      {"bare address, added white", &addWhiteTime, false, u"1.2.3.4", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4"},
      {"bare address, added black", &addBlack, true, u"1.2.3.4", u"4.3.2.1.IN-ADDR.ARPA", u"1.2.3.4"},
      {"no scheme", &putWhite, false, u"srv/a?b=2&a=1", u"srv/a?b=2&a=1", u"srv/a?b=2&a=1"},
      {"3000 characters", &addWhiteTime, false, long3000, long3000.substr(0, 2047), long3000.substr(0, 2047)},
      {"blanks, replaced", &putBlack, true, u"  \t ", u"", u""},
      {"blanks, added", &addBlack, true, u"   ", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_setup.Exec("DELETE FROM USysTable17");
    // Blank text also returns S_OK; that it was skipped shows only in the empty table.
    ASSERT_EQ(S_OK, (*c.writer)(*this, c.text));
    if (c.stored.empty()) {
      EXPECT_EQ("NULL", StoredTexts());
      continue;
    }
    EXPECT_EQ(m_setup.EncText(c.stored), StoredTexts());
    EXPECT_EQ(std::vector<std::u16string>{c.read}, Read(c.black));
    // The entry must appear in the list it was written to and not in the other one.
    EXPECT_TRUE(Read(!c.black).empty());
  }
}

TEST_F(UrlLists, TextsWithoutAStorableHostAreRefusedAndChangeNothing) {
  ASSERT_EQ(S_OK, Put(true, {u"kept.example"}));
  ASSERT_EQ(S_OK, Put(false, {u"white.example"}));
  // Covers the entries of both lists, since they share the table.
  const std::string before = StoredTexts();
  struct Writer {
    const char* name;
    std::function<HRESULT(BSTR)> call;
    const char* prefix;
  };
  const Writer writers[] = {
      {"PutBlackURLs",
       [&](BSTR b) {
         // A good entry stands before the bad one, so a replacement that began writing before it
         // had checked all texts would change the table. Only this first string is freed here; the
         // other belongs to the loop below.
         LIST_URL urls[] = {{SysAllocString(u"new.example"), 0, 0}, {b, 0, 0}};
         const HRESULT hr = m_lists->PutBlackURLs(2, urls);
         SysFreeString(urls[0].m_url);
         return hr;
       },
       "Ошибка записи чёрного списка: "},
      {"AddBlackURL", [&](BSTR b) { return m_lists->AddBlackURL(b); }, "Ошибка добавления в чёрный список: "},
      {"AddWhiteTimeURL", [&](BSTR b) { return m_lists->AddWhiteTimeURL(b, 1, 2); },
       "Ошибка добавления в белый список: "},
      {"RemoveWhiteURL", [&](BSTR b) { return m_lists->RemoveWhiteURL(b); }, "Ошибка удаления из списка: "},
  };
  // The 2048 characters have no slash, so they are all host and are refused, unlike a long path,
  // which is cut. The last text is 13 characters, a null and 5 more; it must not be taken for the
  // stored white.example.
  const std::u16string texts[] = {u":", u"host:", u":80", u" :80/x", u"http://", std::u16string(2048, u'h'),
                                  std::u16string(u"white.example\0.evil", 19)};
  for (const Writer& w : writers) {
    for (const std::u16string& text : texts) {
      SCOPED_TRACE(std::string(w.name) + " " + platform::com::Utf16ToUtf8(text.substr(0, 20)));
      // The explicit length keeps the embedded null and what follows it; SysAllocString would stop
      // at the null.
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      const size_t entries = m_setup.Entries().size();
      EXPECT_EQ(E_INVALIDARG, w.call(b));
      SysFreeString(b);
      const std::vector<std::string> written = m_setup.EntriesSince(entries);
      ASSERT_EQ(1u, written.size());
      // Position 0 means that the entry begins with the prefix; the rest of its wording is left
      // open.
      EXPECT_EQ(0u, written[0].find(w.prefix)) << written[0];
      EXPECT_EQ(before, StoredTexts());
    }
  }
}

// A policy that has no row yet (CreatePolicy before put_Params) takes no
// entries, schedules, limits or link removals: they would belong to no
// policy.
TEST_F(UrlLists, WritesWithoutAStoredPolicyAreRefused) {
  CComPtr<IPolicy> created;
  // Creating a policy also makes it the current one, so the calls through m_lists below act on it
  // and no longer on the first policy.
  ASSERT_EQ(S_OK, m_manager->CreatePolicy(&created));
  CComPtr<IWorkTimes> times;
  ASSERT_EQ(S_OK, created->get_WorkTimes(&times));
  CComPtr<ITrafficLimit> limit;
  ASSERT_EQ(S_OK, created->get_TrafficLimit(&limit));
  const size_t entries = m_setup.Entries().size();
  LIST_URL url{SysAllocString(u"lost.example"), 0, 0};
  WORKTIME time{1, 0, 3600};
  EXPECT_EQ(E_FAIL, m_lists->PutBlackURLs(1, &url));
  // Even a replacement with nothing is refused, although it would store no row.
  EXPECT_EQ(E_FAIL, m_lists->PutWhiteURLs(0, nullptr));
  EXPECT_EQ(E_FAIL, m_lists->AddBlackURL(url.m_url));
  EXPECT_EQ(E_FAIL, m_lists->AddWhiteTimeURL(url.m_url, 1, 2));
  EXPECT_EQ(E_FAIL, m_lists->RemoveBlackURL(url.m_url));
  EXPECT_EQ(E_FAIL, times->SetWorkTimes(1, &time));
  EXPECT_EQ(E_FAIL, limit->PutLimit(Days, 10, 20));
  EXPECT_EQ(E_FAIL, created->RemoveCategory(1));
  EXPECT_EQ(E_FAIL, created->RemoveServicePorts(1));
  EXPECT_EQ(E_FAIL, created->RemoveExtension(1));
  SysFreeString(url.m_url);
  EXPECT_EQ("0", m_setup.Query("SELECT (SELECT COUNT(*) FROM USysTable17) + (SELECT COUNT(*) FROM USysTable2) + "
                               "(SELECT COUNT(*) FROM USysTable28)"));
  // Unlike the refusal of a bad text, these failures leave no log entry.
  EXPECT_TRUE(m_setup.EntriesSince(entries).empty());
  // Reads answer the empty lists.
  EXPECT_TRUE(Read(true).empty());
}

TEST_F(UrlLists, CountsCapacityAndPolicies) {
  // Six texts but five entries: the empty one is passed over without failing the call.
  ASSERT_EQ(S_OK, Put(true, {u"a", u"b", u"", u"c", u"d", u"e"}));
  ASSERT_EQ(S_OK, Put(false, {u"w"}));
  INT n = 0;
  ASSERT_EQ(S_OK, m_lists->GetCountBlackURLs(&n));
  EXPECT_EQ(5, n);
  CComPtr<IManager> old;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&old));
  // The count is also reachable through IManager and must agree, as both interfaces belong to the
  // same object.
  ASSERT_EQ(S_OK, old->GetCountWhiteURLs(&n));
  EXPECT_EQ(1, n);
  // Five entries are stored; the reader stops at the capacity and still returns S_OK.
  EXPECT_EQ(3u, Read(true, 3).size());
  EXPECT_TRUE(Read(true, 0).empty());
  EXPECT_TRUE(Read(true, -1).empty());
  n = 2;
  EXPECT_EQ(E_POINTER, m_lists->GetBlackURLs(&n, nullptr));
  EXPECT_EQ(E_POINTER, m_lists->GetCountBlackURLs(nullptr));
  // Null is refused for one entry but accepted below with a count of 0, which empties the list.
  EXPECT_EQ(E_POINTER, m_lists->PutBlackURLs(1, nullptr));

  // Replacing with nothing empties that list only; another policy sees none.
  ASSERT_EQ(S_OK, m_lists->PutBlackURLs(0, nullptr));
  EXPECT_TRUE(Read(true).empty());
  EXPECT_EQ(1u, Read(false).size());
  // The white entry remains stored under the first policy; only the current policy has changed.
  SelectPolicy(m_policies, 1);
  EXPECT_TRUE(Read(false).empty());
}

TEST_F(UrlLists, RemovalMatchesStoredFormOrTextInItsOwnList) {
  ASSERT_EQ(S_OK, Put(false, {u"1.2.3.4", u"http://srv/x", u"keep"}));
  ASSERT_EQ(S_OK, Put(true, {u"1.2.3.4", u"http://srv/x"}));
  // What the reader answered removes its entry, in the list it names.
  ASSERT_EQ(S_OK, WithText(u" 1.2.3.4 ", [&](BSTR b) { return m_lists->RemoveWhiteURL(b); }));
  ASSERT_EQ(S_OK, WithText(u"http://srv/x", [&](BSTR b) { return m_lists->RemoveWhiteURL(b); }));
  EXPECT_EQ(std::vector<std::u16string>{u"keep"}, Read(false));
  EXPECT_EQ((std::vector<std::u16string>{u"1.2.3.4", u"srv/x"}), Read(true));
  // The reversed stored form is accepted too, although a reader would answer 1.2.3.4.
  ASSERT_EQ(S_OK, WithText(u"4.3.2.1.IN-ADDR.ARPA", [&](BSTR b) { return m_lists->RemoveBlackURL(b); }));
  ASSERT_EQ(S_OK, WithText(u"srv/x", [&](BSTR b) { return m_lists->RemoveBlackURL(b); }));
  EXPECT_TRUE(Read(true).empty());
  // A null text succeeds and removes nothing.
  EXPECT_EQ(S_OK, m_lists->RemoveBlackURL(nullptr));
  EXPECT_EQ(std::vector<std::u16string>{u"keep"}, Read(false));
}

TEST_F(UrlLists, AddingATimedEntrySignals) {
  // The name connects this handle to the event that the object signals. It is a manual-reset
  // event, so a signal stays until ResetEvent and the wait with timeout 0 only looks at the state.
  HANDLE timed = CreateEventW(nullptr, TRUE, FALSE, kTimedEvent);
  HANDLE window = CreateEventW(nullptr, TRUE, FALSE, kWindowEvent);
  ASSERT_NE(nullptr, timed);
  ASSERT_NE(nullptr, window);
  struct Case {
    const char* name;
    DATE start;
    DATE stop;
    bool first;
    bool second;
  };
  // The limit 1e-9 itself does not count. A stop of 1e-9 signals nothing; a stop of 2e-9 signals
  // the first event, but its distance from the start 1e-9 is again just 1e-9, so the second stays
  // silent.
  const Case cases[] = {
      {"no window", 0, 0, false, false},
      {"start equals stop", 45000.5, 45000.5, true, false},
      {"start 0", 0, 45000.5, true, true},
      {"stop exactly 1e-9", 0, 1e-9, false, false},
      {"gap exactly 1e-9", 1e-9, 2e-9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset a signal from the previous case would still be seen here.
    ResetEvent(timed);
    ResetEvent(window);
    ASSERT_EQ(S_OK, WithText(u"timed.example", [&](BSTR b) { return m_lists->AddWhiteTimeURL(b, c.start, c.stop); }));
    EXPECT_EQ(c.first, WaitForSingleObject(timed, 0) == WAIT_OBJECT_0);
    EXPECT_EQ(c.second, WaitForSingleObject(window, 0) == WAIT_OBJECT_0);
  }
  // Nothing stored, nothing signalled.
  ResetEvent(timed);
  ASSERT_EQ(S_OK, WithText(u" ", [&](BSTR b) { return m_lists->AddBlackTimeURL(b, 1, 2); }));
  EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(timed, 0));
  CloseHandle(timed);
  CloseHandle(window);
}

TEST_F(UrlLists, AFailedReplacementKeepsTheOldList) {
  ASSERT_EQ(S_OK, Put(true, {u"old.example"}));
  // Makes the database refuse the second of the two new entries, when the old list would already
  // be gone and new.example written. The condition compares encrypted text, because that is what
  // the column holds.
  m_setup.Exec("CREATE TRIGGER refuse BEFORE INSERT ON USysTable17 WHEN NEW.Field2='" +
               m_setup.EncText(u"refused.example") + "' BEGIN SELECT RAISE(ABORT,'refused'); END");
  const size_t before = m_setup.Entries().size();
  EXPECT_TRUE(FAILED(Put(true, {u"new.example", u"refused.example"})));
  m_setup.Exec("DROP TRIGGER refuse");
  // The old entry is back and new.example is absent, so removal and inserts take effect together
  // or not at all.
  EXPECT_EQ(std::vector<std::u16string>{u"old.example"}, Read(true));
  const std::vector<std::string> entries = m_setup.EntriesSince(before);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].find("Ошибка записи чёрного списка: ")) << entries[0];
}

TEST_F(UrlLists, AFailedReadHandsOutNothing) {
  ASSERT_EQ(S_OK, Put(true, {u"a", u"b"}));
  // Adds a third black entry to the first policy whose empty Field4 cannot be decrypted.
  m_setup.Exec("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES('" + m_setup.EncText(u"c") +
               "','" + m_setup.EncInt(-1) + "','','" + m_setup.EncDouble(0) + "'," + std::to_string(m_firstId) + ")");
  const size_t before = m_setup.Entries().size();
  // Rows a and b are readable, yet the count comes back as 0: a failure part of the way hands out
  // no strings that the caller would have to free.
  EXPECT_TRUE(Read(true, 5, E_FAIL).empty());
  EXPECT_EQ(std::vector<std::string>{"Ошибка получения чёрного списка: Decrypt Error"}, m_setup.EntriesSince(before));
}

TEST_F(UrlLists, EarliestStopAcrossPoliciesAndLists) {
  auto add = [&](bool black, DATE start, DATE stop) {
    return WithText(u"t.example", [&](BSTR b) {
      return black ? m_lists->AddBlackTimeURL(b, start, stop) : m_lists->AddWhiteTimeURL(b, start, stop);
    });
  };
  DATE time = -1;
  ASSERT_EQ(S_OK, m_update->GetEarlyTimeUrl(&time));
  // With no timed entry the call succeeds and overwrites the -1 with 0.
  EXPECT_EQ(0, time);
  ASSERT_EQ(S_OK, add(true, 0, 0));
  ASSERT_EQ(S_OK, add(true, 45000.6, 45000.6));  // no window
  ASSERT_EQ(S_OK, add(true, 45000.1, 45000.5));
  // The entries below go to the second policy, and the later queries must still find the 45000.5
  // of the first.
  SelectPolicy(m_policies, 1);
  ASSERT_EQ(S_OK, add(false, 45000.1, 45000.25));
  ASSERT_EQ(S_OK, add(false, 45000.2, 0));  // a start without a stop takes no part
  ASSERT_EQ(S_OK, add(false, 0, 45000.75));  // a stop without a start does
  // The order is by stop time alone: second policy, first policy, second policy again. The closing
  // 0 means that no window is left.
  const DATE expected[] = {45000.25, 45000.5, 45000.75, 0};
  for (const DATE stop : expected) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(S_OK, m_update->GetEarlyTimeUrl(&time));
    EXPECT_EQ(stop, time);
    // Removes the entry just reported, so the next pass sees the following stop; on the last pass
    // there is nothing to remove and it still succeeds.
    ASSERT_EQ(S_OK, m_update->RemoveEarlyTimeUrl());
  }
  // Six entries were added and three removed. Those left are the one without times, the one whose
  // start equals its stop and the one without a stop. All share one text, so adding does not merge
  // equal texts and removal takes one entry at a time.
  EXPECT_EQ("3", m_setup.Query("SELECT COUNT(*) FROM USysTable17"));
  EXPECT_EQ(E_POINTER, m_update->GetEarlyTimeUrl(nullptr));
}

}  // namespace
