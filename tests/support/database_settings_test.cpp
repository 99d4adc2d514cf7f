/*
 * Checks how the database settings are loaded from a registry key into storage shared by the whole
 * process, and how single values are read. The fixture points the registry at a file in a
 * temporary directory, clears the shared storage and creates the key in the 64-bit view. A test
 * then writes raw bytes with Set, calls a loader or reader and compares the copy that
 * GetDatabaseSettings returns. Connection strings are taken apart again by Parse, so the quoting
 * is checked by its effect. Contention is tested with threads, and with a registry storage that
 * answers busy for a chosen stretch of transactions.
 */
#include "support/database_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/storage.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

constexpr char16_t kKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";

// Gives UTF-16 text as the bytes a registry value stores, so a case can choose whether the
// terminator is there: "db" is 4 bytes without it and 6 with it.
std::vector<BYTE> Bytes(const std::u16string& text, bool terminated) {
  // The end pointer is advanced in char16_t units before the cast, so both bytes of the last unit
  // are included. Zeros inside the text are kept.
  std::vector<BYTE> data(reinterpret_cast<const BYTE*>(text.data()),
                         reinterpret_cast<const BYTE*>(text.data() + text.size()));
  // Two zero bytes make one UTF-16 terminator.
  if (terminated) data.insert(data.end(), {0, 0});
  return data;
}

// Takes the text by its size, so an embedded zero is kept and no terminator is added.
std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Reads back what the OLE DB and ODBC quoting of a connection string holds:
// the Extended Properties value between double quotes ("" for one quote),
// in it the Database value between braces (}} for one brace). Empty when
// the text does not have that form.
struct Parsed {
  std::u16string database;
  std::u16string afterDatabase;  // the ODBC options after the Database value
  std::u16string afterProperties;
};

// Reads from just after an opening quote up to the single closing character, turning each doubled
// one back into one. On success *end is the index behind the closing character: reading a""b";
// from 0 with a double quote as close gives a"b and an end of 5. If the text runs out first the
// result is false, *value holds what was read so far and *end is unchanged.
bool ReadQuoted(std::u16string_view text, std::size_t start, char16_t close, std::u16string* value, std::size_t* end) {
  value->clear();
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] != close) {
      value->push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == close) {
      value->push_back(close);
      // Steps over the second half of the pair, which would otherwise be taken as the end.
      ++i;
    } else {
      *end = i + 1;
      return true;
    }
  }
  return false;
}

// Undoes the two layers of quoting from the outside in: the double quotes first, then the braces
// in the unquoted result. When it returns false, parsed may be partly filled.
bool Parse(std::u16string_view text, Parsed* parsed) {
  constexpr std::u16string_view kPrefix = u"Provider=MSDASQL.1;Extended Properties=\"";
  // On a text shorter than the prefix, substr returns what there is, so the comparison fails
  // without an exception.
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::u16string properties;
  std::size_t end = 0;
  // The prefix ends with the opening quote, so its size is the index of the first character of the
  // value. The same holds for the brace that ends the ODBC prefix.
  if (!ReadQuoted(text, kPrefix.size(), u'"', &properties, &end)) return false;
  // Has to be taken now, because the second ReadQuoted reuses end as an index into properties.
  parsed->afterProperties = std::u16string(text.substr(end));
  constexpr std::u16string_view kOdbcPrefix = u"DRIVER=SQLite3 ODBC Driver;Database={";
  if (properties.substr(0, kOdbcPrefix.size()) != kOdbcPrefix) return false;
  if (!ReadQuoted(properties, kOdbcPrefix.size(), u'}', &parsed->database, &end)) return false;
  parsed->afterDatabase = properties.substr(end);
  return true;
}

class DatabaseSettingsTest : public ::testing::Test {
 public:  // the cases of a table reach the helpers through a reference
  // The loaded settings outlive a test object, so they are cleared before each test as well as
  // after it.
  void SetUp() override {
    Qub::internal::ResetDatabaseSettingsForTesting();
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &m_key, nullptr)));
  }
  void TearDown() override {
    // Tests that open the key anew close the old handle first, so exactly one handle is left to
    // close here.
    RegCloseKey(m_key);
    Qub::internal::ResetDatabaseSettingsForTesting();
  }

  // Stores the bytes unchanged under the given type, so malformed values can be written too. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void Set(const char16_t* name, const std::vector<BYTE>& data, DWORD type = REG_BINARY) {
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegSetValueExW(m_key, name, 0, type, data.data(), static_cast<DWORD>(data.size()))));
  }
  void Delete(const char16_t* name) { ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteValueW(m_key, name))); }

  // The three values of a complete installation.
  void SetAll(const std::u16string& path = u"/var/lib/kalvex/kalvex.db") {
    Set(u"DB", Bytes(path, true), REG_SZ);
    // The zero and the bytes after it are there to show that the loaded settings text stops at the
    // first zero.
    Set(u"Settings", Bytes(std::string("c2V0dGluZ3M=") + '\0' + "tail"));
    // Three different bytes, so that their reversal in the stored key can be seen.
    Set(u"Vrel Administrator", {0x01, 0x02, 0x03});
  }

  // Compares field by field with EXPECT, so one run reports every field that differs.
  static void ExpectSame(const Qub::DatabaseSettings& expected, const Qub::DatabaseSettings& actual) {
    EXPECT_EQ(expected.m_connectionString, actual.m_connectionString);
    EXPECT_EQ(expected.m_databasePath, actual.m_databasePath);
    EXPECT_EQ(expected.m_settingsText, actual.m_settingsText);
    EXPECT_EQ(expected.m_adminKey, actual.m_adminKey);
    EXPECT_EQ(expected.m_adminKeySize, actual.m_adminKeySize);
  }

  // Must be declared before m_env, whose initialiser asks it for the file path. Members are
  // destroyed in reverse, so the variable is restored before the directory goes.
  TempDir m_dir;
  ScopedEnv m_env{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  // Handle to kKey, through which Set and Delete write. One test exchanges it for a handle in the
  // 32-bit view.
  HKEY m_key = nullptr;
};

TEST_F(DatabaseSettingsTest, LoadsTheThreeValues) {
  EXPECT_TRUE(Qub::DatabaseSettingsNeedLoad());
  SetAll();
  EXPECT_EQ(1, Qub::LoadDatabaseSettings());
  Qub::DatabaseSettings s = Qub::GetDatabaseSettings();
  EXPECT_EQ(u"/var/lib/kalvex/kalvex.db", s.m_databasePath);
  EXPECT_EQ(
      u"Provider=MSDASQL.1;Extended Properties=\"DRIVER=SQLite3 ODBC Driver;Database={/var/lib/kalvex/kalvex.db};"
      u"LongNames=0;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;\"",
      s.m_connectionString);
  EXPECT_EQ("c2V0dGluZ3M=", s.m_settingsText);
  // The key blob is held in reverse byte order.
  EXPECT_EQ((std::vector<BYTE>{0x03, 0x02, 0x01}), s.m_adminKey);
  EXPECT_EQ(3u, s.m_adminKeySize);
  // Turns false only after a load that brought in a key blob that is not empty; the tests of the
  // administrator value below show the other outcomes.
  EXPECT_FALSE(Qub::DatabaseSettingsNeedLoad());
}

// Probes both sides of each size limit: a path may have 259 characters and a settings value 1024
// bytes. One more makes the load return 0 and store nothing.
TEST_F(DatabaseSettingsTest, LimitsOfTheValues) {
  struct Case {
    const char* name;
    std::vector<BYTE> db;
    std::vector<BYTE> settings;
    int expected;
    std::u16string path;
    std::size_t settingsLength;
  };
  // The path limit counts characters, not stored bytes: 259 characters with a terminator and 260
  // without one both take 520 bytes, yet only the first is accepted.
  const std::u16string path259(259, u'p');
  const std::u16string path260(260, u'p');
  const Case cases[] = {
      {"259 characters", Bytes(path259, true), Bytes("s"), 1, path259, 1},
      {"259 characters without terminator", Bytes(path259, false), Bytes("s"), 1, path259, 1},
      {"260 characters", Bytes(path260, true), Bytes("s"), 0, u"", 0},
      {"260 characters without terminator", Bytes(path260, false), Bytes("s"), 0, u"", 0},
      {"settings of 1024 bytes without a zero", Bytes(u"db", true), std::vector<BYTE>(1024, 'a'), 1, u"db", 1024},
      {"settings of 1025 bytes", Bytes(u"db", true), std::vector<BYTE>(1025, 'a'), 0, u"", 0},
      {"empty settings", Bytes(u"db", true), {}, 1, u"db", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a refused case would still show the values of the case before it, since a
    // failed load leaves the storage alone.
    Qub::internal::ResetDatabaseSettingsForTesting();
    Set(u"DB", c.db, REG_SZ);
    Set(u"Settings", c.settings);
    Set(u"Vrel Administrator", {0x01});
    EXPECT_EQ(c.expected, Qub::LoadDatabaseSettings());
    Qub::DatabaseSettings s = Qub::GetDatabaseSettings();
    EXPECT_EQ(c.path, s.m_databasePath);
    // The length is 0 for empty settings as well as for a refused load; the return value above
    // tells the two apart.
    EXPECT_EQ(c.settingsLength, s.m_settingsText.size());
    // The administrator value is present in each case, so a missing key blob shows that a refused
    // path or settings text keeps it out as well.
    EXPECT_EQ(c.expected == 1, s.m_adminKey.has_value());
  }
}

// A failed load of the key, "DB" or "Settings" leaves what an earlier load
// stored.
TEST_F(DatabaseSettingsTest, FailedLoadLeavesTheStorage) {
  // The path differs from the "/second.db" written later, so anything that slips through a failed
  // load shows up in the comparison.
  SetAll(u"/first.db");
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  const Qub::DatabaseSettings first = Qub::GetDatabaseSettings();

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they get the fixture
    // as an argument.
    void (*breakIt)(DatabaseSettingsTest&);
  };
  const Case cases[] = {
      {"DB too long", [](DatabaseSettingsTest& t) { t.Set(u"DB", Bytes(std::u16string(260, u'x'), true), REG_SZ); }},
      {"DB missing", [](DatabaseSettingsTest& t) { t.Delete(u"DB"); }},
      {"Settings too long", [](DatabaseSettingsTest& t) { t.Set(u"Settings", std::vector<BYTE>(1025, 'a')); }},
      {"Settings missing", [](DatabaseSettingsTest& t) { t.Delete(u"Settings"); }},
      {"key missing",
       [](DatabaseSettingsTest&) {
         ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey)));
       }},
      {"key only in the 32-bit view",
       [](DatabaseSettingsTest& t) {
         // Removes the key from the 64-bit view and writes a complete set of values under the same
         // path in the 32-bit view. The load must still return 0, which shows that it does not
         // fall back to that view.
         ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey)));
         // Closed before RegCreateKeyExW overwrites the member, or the old handle would leak.
         RegCloseKey(t.m_key);
         ASSERT_EQ(ERROR_SUCCESS,
                   static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &t.m_key, nullptr)));
         t.SetAll(u"/second.db");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have deleted the key or switched the handle to the other view, so each
    // case starts with a fresh handle in the 64-bit view. RegCreateKeyExW opens the key if it
    // still exists.
    RegCloseKey(m_key);
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &m_key, nullptr)));
    // Writes a complete second set first, so the one thing breakIt spoils is the only reason for
    // the load to fail.
    SetAll(u"/second.db");
    c.breakIt(*this);
    EXPECT_EQ(0, Qub::LoadDatabaseSettings());
    ExpectSame(first, Qub::GetDatabaseSettings());
  }
}

// A missing administrator value is a milder failure than the ones above: the load returns 0, yet
// the path, connection string and settings text are stored. Only the key blob stays out, and
// DatabaseSettingsNeedLoad keeps asking for another load.
TEST_F(DatabaseSettingsTest, MissingAdministratorValueLoadsAgainLater) {
  SetAll(u"/db/path.db");
  Delete(u"Vrel Administrator");
  EXPECT_EQ(0, Qub::LoadDatabaseSettings());
  Qub::DatabaseSettings s = Qub::GetDatabaseSettings();
  EXPECT_EQ(Qub::BuildConnectionString(u"/db/path.db"), s.m_connectionString);
  EXPECT_EQ(u"/db/path.db", s.m_databasePath);
  EXPECT_EQ("c2V0dGluZ3M=", s.m_settingsText);
  EXPECT_FALSE(s.m_adminKey.has_value());
  EXPECT_EQ(0u, s.m_adminKeySize);
  EXPECT_TRUE(Qub::DatabaseSettingsNeedLoad());

  // The next initialisation loads again and completes the storage.
  Set(u"Vrel Administrator", {0xAA, 0xBB});
  EXPECT_EQ(1, Qub::LoadDatabaseSettings());
  EXPECT_EQ((std::vector<BYTE>{0xBB, 0xAA}), Qub::GetDatabaseSettings().m_adminKey);
  EXPECT_FALSE(Qub::DatabaseSettingsNeedLoad());

  // A key blob that goes away again is dropped with its size.
  Delete(u"Vrel Administrator");
  EXPECT_EQ(0, Qub::LoadDatabaseSettings());
  EXPECT_FALSE(Qub::GetDatabaseSettings().m_adminKey.has_value());
  EXPECT_EQ(0u, Qub::GetDatabaseSettings().m_adminKeySize);

  // An empty one is read, but counts as not loaded.
  Set(u"Vrel Administrator", {});
  EXPECT_EQ(1, Qub::LoadDatabaseSettings());
  // The optional holds an empty vector here. That differs from the missing value above, where it
  // holds nothing at all and would not compare equal.
  EXPECT_EQ(std::vector<BYTE>{}, Qub::GetDatabaseSettings().m_adminKey);
  EXPECT_TRUE(Qub::DatabaseSettingsNeedLoad());
}

TEST_F(DatabaseSettingsTest, ConnectionStringQuotesThePath) {
  const std::u16string kOptions = u";LongNames=0;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;";
  // The paths hold the characters that end a value or separate options. Badly quoted, they would
  // close the braces or quotes early and pass their remainder off as further options.
  const char16_t* paths[] = {
      u"/var/lib/kalvex/kalvex.db",
      u"/tmp/a;Timeout=1;b.db",
      u"/tmp/quote\"here.db",
      u"/tmp/\";Provider=Other;x=\".db",
      u"/tmp/brace}};NoTXN=1;{x}.db",
      u"/tmp/all \";}{\"\" }.db",
      u"",
  };
  for (const char16_t* path : paths) {
    // Narrows each UTF-16 unit to a char for the trace, which loses nothing because the paths are
    // plain ASCII.
    SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
    std::u16string text = Qub::BuildConnectionString(path);
    Parsed parsed;
    ASSERT_TRUE(Parse(text, &parsed));
    EXPECT_EQ(path, parsed.database);
    // A path that broke out of its quoting would leave part of itself here or behind the
    // properties, so both remainders are compared exactly.
    EXPECT_EQ(kOptions, parsed.afterDatabase);
    EXPECT_EQ(u"", parsed.afterProperties);
  }
  // Compares the literal text, independently of Parse: in a"b}c the double quote and the brace are
  // each doubled, giving a""b}}c.
  EXPECT_EQ(
      u"Provider=MSDASQL.1;Extended Properties=\"DRIVER=SQLite3 ODBC Driver;Database={a\"\"b}}c};LongNames=0;"
      u"Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;\"",
      Qub::BuildConnectionString(u"a\"b}c"));

  // The same quoting on the way through the registry.
  SetAll(u"/tmp/x;\"y}.db");
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  Parsed parsed;
  ASSERT_TRUE(Parse(Qub::GetDatabaseSettings().m_connectionString, &parsed));
  EXPECT_EQ(u"/tmp/x;\"y}.db", parsed.database);
}

// Shows how stored bytes become text: reading stops at the first zero unit, and a missing
// terminator does no harm. A missing value or key gives the empty string, just as a value of size
// 0 does.
TEST_F(DatabaseSettingsTest, ReadSettingsString) {
  struct Case {
    const char* name;
    const char16_t* value;
    std::vector<BYTE> data;
    std::u16string expected;
  };
  // The text with a zero inside needs its length of 7 spelled out, since the constructor would
  // otherwise stop at the zero. In the odd-sized case the first two bytes form "a" and the lone
  // third byte is dropped.
  const Case cases[] = {
      {"text with terminator", u"AddressDNS", Bytes(u"dns.example.net", true), u"dns.example.net"},
      {"text without terminator", u"MasterTarn", Bytes(u"master", false), u"master"},
      {"text up to the first zero", u"Two", Bytes(std::u16string(u"one\0two", 7), true), u"one"},
      {"size 0", u"Empty", {}, u""},
      {"odd size", u"Odd", {'a', 0, 'b'}, u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.value, c.data, REG_SZ);
    EXPECT_EQ(c.expected, Qub::ReadSettingsString(c.value));
  }
  EXPECT_EQ(u"", Qub::ReadSettingsString(u"Missing"));
  // The value was stored as "AddressDNS", so names are matched without regard to case.
  EXPECT_EQ(u"dns.example.net", Qub::ReadSettingsString(u"addressdns"));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey)));
  EXPECT_EQ(u"", Qub::ReadSettingsString(u"AddressDNS"));
}

// The size decides, not the type: four bytes of REG_BINARY are accepted, while two bytes or a
// REG_QWORD are refused.
TEST_F(DatabaseSettingsTest, ReadRegistryDword) {
  struct Case {
    const char* name;
    const char16_t* subKey;
    std::vector<BYTE> data;
    DWORD type;
    bool expected;
    DWORD value;
  };
  // The bytes are in little-endian order, so 78 56 34 12 reads as 0x12345678.
  const Case cases[] = {
      {"dword", kKey, {0x78, 0x56, 0x34, 0x12}, REG_DWORD, true, 0x12345678},
      {"four bytes of another type", kKey, {1, 0, 0, 0}, REG_BINARY, true, 1},
      {"two bytes", kKey, {1, 0}, REG_BINARY, false, 0xDEAD},
      {"eight bytes", kKey, {1, 0, 0, 0, 0, 0, 0, 0}, REG_QWORD, false, 0xDEAD},
      {"missing key", u"SOFTWARE\\Ostrel\\Missing", {1, 0, 0, 0}, REG_DWORD, false, 0xDEAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Always written under kKey, so in the missing key case only the subkey passed to the reader
    // can make it fail.
    Set(u"Number", c.data, c.type);
    // A marker that no case stores; finding it again afterwards proves that a failed read leaves
    // the output alone.
    DWORD value = 0xDEAD;
    EXPECT_EQ(c.expected, Qub::ReadRegistryDword(HKEY_LOCAL_MACHINE, c.subKey, u"Number", value));
    EXPECT_EQ(c.value, value);
  }
  DWORD value = 0xDEAD;
  EXPECT_FALSE(Qub::ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, u"Missing", value));
  EXPECT_EQ(0xDEADu, value);
}

// Object initialisations on several threads load at once while others read:
// every load succeeds and every copy read is either empty or complete.
TEST_F(DatabaseSettingsTest, ConcurrentFirstLoads) {
  SetAll(u"/concurrent.db");
  const Qub::DatabaseSettings expectedEmpty;
  // Holds the threads back until all of them exist, so that the first loads really overlap.
  std::atomic<bool> go{false};
  std::atomic<int> failedLoads{0}, tornReads{0};
  std::vector<std::thread> threads;
  // Even numbers load and odd ones read, which gives four threads of each kind with ten rounds
  // apiece.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          if (Qub::LoadDatabaseSettings() != 1) ++failedLoads;
        } else {
          Qub::DatabaseSettings s = Qub::GetDatabaseSettings();
          bool empty = s.m_databasePath.empty() && s.m_connectionString.empty() && !s.m_adminKey;
          bool full = s.m_databasePath == u"/concurrent.db" &&
                      s.m_connectionString == Qub::BuildConnectionString(u"/concurrent.db") &&
                      s.m_adminKey == std::vector<BYTE>{3, 2, 1} && s.m_adminKeySize == 3;
          // Before the first load a copy is empty and after it complete; any mixture means that a
          // reader saw a half-written store.
          if (!empty && !full) ++tornReads;
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failedLoads.load());
  EXPECT_EQ(0, tornReads.load());
  EXPECT_FALSE(Qub::DatabaseSettingsNeedLoad());
}

// The registry's storage that answers ERROR_BUSY to its transactions from
// the `pass`-th one on, `busy` times (negative: for good).
class BusyStorage : public platform::registry::Storage {
 public:
  // Puts itself in front of the current storage for as long as it lives. Nested instances have to
  // end in reverse order, which block scope ensures, because the destructor puts back the storage
  // that was found here.
  BusyStorage(int pass, int busy) : m_pass(pass), m_busy(busy) {
    m_previous = platform::registry::internal::SetStorageForTesting(this);
  }
  ~BusyStorage() override { platform::registry::internal::SetStorageForTesting(m_previous); }
  // Uses up m_pass first, then m_busy. With (1, 3) the first transaction passes, the next three
  // get ERROR_BUSY and from the fifth on all pass. A negative m_busy only moves further from 0, so
  // it keeps refusing.
  LONG Begin(bool forWrite, std::unique_ptr<platform::registry::Transaction>* transaction) override {
    if (m_pass > 0) {
      --m_pass;
    } else if (m_busy != 0) {
      --m_busy;
      return ERROR_BUSY;
    }
    return m_previous->Begin(forWrite, transaction);
  }

 private:
  int m_pass, m_busy;
  platform::registry::Storage* m_previous;
};

// A busy registry must not be taken for a missing configuration: a load that stays blocked changes
// nothing, whereas a missing administrator value clears the stored key blob.
TEST_F(DatabaseSettingsTest, BusyRegistryIsNoMissingConfiguration) {
  SetAll();
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  const Qub::DatabaseSettings loaded = Qub::GetDatabaseSettings();
  // New values, so that a load that got through would show.
  SetAll(u"/var/lib/kalvex/other.db");
  // Busy at each read of a load, the administrator value's included.
  for (int pass = 0; pass < 6; ++pass) {
    SCOPED_TRACE(pass);
    // Lets `pass` transactions through before refusing, so each round stops the load one read
    // later. Leaving the round restores the real storage.
    BusyStorage busy(pass, -1);
    EXPECT_EQ(Qub::SettingsLoad::kBusy, Qub::LoadDatabaseSettingsStatus());
    ExpectSame(loaded, Qub::GetDatabaseSettings());
    EXPECT_FALSE(Qub::DatabaseSettingsNeedLoad());
  }
  {
    // Asked again for about a second, then 0 with nothing changed.
    BusyStorage busy(0, -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Qub::LoadDatabaseSettings());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the load keeps asking instead of giving up at the first refusal,
    // the upper bound that it does not wait for good.
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(3));
    ExpectSame(loaded, Qub::GetDatabaseSettings());
  }
  // Busy for a moment only: the load goes through and tells what it found.
  BusyStorage busy(1, 3);
  // One transaction passes and three are refused, which is within the time the load keeps asking.
  // The refusals are then used up, so the calls below reach the registry normally.
  EXPECT_EQ(1, Qub::LoadDatabaseSettings());
  EXPECT_EQ(u"/var/lib/kalvex/other.db", Qub::GetDatabaseSettings().m_databasePath);
  // A value that is missing is no busy registry.
  Delete(u"Vrel Administrator");
  EXPECT_EQ(Qub::SettingsLoad::kNotConfigured, Qub::LoadDatabaseSettingsStatus());
  EXPECT_FALSE(Qub::GetDatabaseSettings().m_adminKey.has_value());
}

// The single-value readers tell a busy registry from a missing value: asked
// again for about a second, then reported busy with nothing read.
TEST_F(DatabaseSettingsTest, SingleValueReadersReportABusyRegistry) {
  Set(u"AddressDNS", Bytes(u"dns.example.net", true), REG_SZ);
  Set(u"Number", {0x78, 0x56, 0x34, 0x12}, REG_DWORD);
  // What one call of a reader reported, so that both readers can go through the same checks.
  struct Read {
    bool found;
    bool busy;
  };
  struct Case {
    const char* name;
    std::function<Read()> read;
  };
  const Case readers[] = {
      {"ReadSettingsString",
       [] {
         // Starts as true, so the check for false further down proves that the reader clears the
         // flag itself.
         bool busy = true;
         const std::u16string text = Qub::ReadSettingsString(u"AddressDNS", &busy);
         EXPECT_TRUE(text.empty() || text == u"dns.example.net");
         return Read{!text.empty(), busy};
       }},
      {"ReadRegistryDword",
       [] {
         bool busy = true;
         DWORD value = 0xDEAD;
         const bool found = Qub::ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, u"Number", value, &busy);
         // A read that found nothing must leave the marker in place.
         EXPECT_EQ(found ? 0x12345678u : 0xDEADu, value);
         return Read{found, busy};
       }},
  };
  for (const Case& c : readers) {
    SCOPED_TRACE(c.name);
    {
      BusyStorage busy(0, -1);
      const auto start = std::chrono::steady_clock::now();
      const Read read = c.read();
      EXPECT_FALSE(read.found);
      EXPECT_TRUE(read.busy);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    {
      BusyStorage busy(0, 3);  // for a moment only
      const Read read = c.read();
      EXPECT_TRUE(read.found);
      EXPECT_FALSE(read.busy);
    }
  }
  bool busy = true;
  // The text is empty for a missing value and for a busy registry alike; only the flag tells a
  // caller which it was.
  EXPECT_EQ(u"", Qub::ReadSettingsString(u"Missing", &busy));
  EXPECT_FALSE(busy);
}

}  // namespace
