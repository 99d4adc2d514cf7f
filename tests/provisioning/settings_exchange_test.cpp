// The settings facet of a Manager created through the registry: URL-list
// text files, the policy document export and import, the settings-file
// check and the fixed answers of the other methods.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "platform/com/guid.h"
#include "schema/engine_accessors.h"
#include "tests/fixtures/manager.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/manager/policy_rows.h"
#include "tests/peers/http_peer.h"

namespace {

using kalvex::test::ClearPolicyTables;
using kalvex::test::InsertPolicy;
using kalvex::test::ManagerTest;
using kalvex::test::TempDir;

// kFirst is the policy that SetUp stores. kSecond is free for the tests to import or insert, and
// kUnknown is not stored by any of them, so it stands for a policy that does not exist.
constexpr GUID kFirst = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr GUID kSecond = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
constexpr GUID kUnknown = MakeGuid("99999999-9999-9999-9999-999999999999");
// The same identifiers in the form the documents carry: in braces and with upper-case hex digits,
// as the export writes them.
constexpr char kFirstText[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kSecondText[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";
// Failures of the list import, the policy import and also the list export are logged with this
// prefix. The policy export has a text of its own.
constexpr const char* kImportPrefix = "Ошибка импорта данных: ";

// Binary mode keeps "\r\n" as it is, so line ends can be compared byte by byte. A file that cannot
// be opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file. The string is written by its length, so zero bytes inside it reach the
// file, which the encoding cases need.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::u16string Wide(const std::string& text) { return platform::com::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return platform::com::Utf16ToUtf8(text); }

// Owns a BSTR for the length of a call. As a temporary argument it lives until the full expression
// ends, so the callee can use the text throughout. Do not copy an object: both copies would free
// the same string.
class Bstr {
 public:
  explicit Bstr(const std::string& text) : m_text(SysAllocString(Wide(text).c_str())) {}
  ~Bstr() { SysFreeString(m_text); }
  operator BSTR() const { return m_text; }  // NOLINT

 private:
  BSTR m_text;
};

// One stored list entry in decrypted form: type -1 is a black entry and type 0 a white one.
struct ListRow {
  LONG type;
  std::u16string url;
  bool operator==(const ListRow&) const = default;
};

// The common ground of these tests: an authorised Manager, its settings facet and one stored
// policy, kFirst. Rows are added and read directly in the database, while the calls under test go
// through m_settings, so both sides are checked independently.
class SettingsExchange : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_setup.ResetSettingsRow(true);
    ASSERT_EQ(S_OK, Authorize(kalvex::test::kGuiModuleId));
    ClearPolicyTables(m_setup);
    // Emptied so that row counts, and the positions the Id helper uses, see just the rows of the
    // running test.
    for (const char* table : {"USysTable7", "USysTable22", "USysTable30", "USysTable34", "USysTable35"}) {
      m_setup.Exec(std::string("DELETE FROM ") + table);
    }
    // The row id of the policy, which the related tables link to. The last two arguments come back
    // in the exported text as known="1" and unknown="2".
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая", 1, 2);
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_settings));
  }
  void TearDown() override { m_setup.ResetSettingsRow(false); }

  // The text, type and times are stored encrypted, but the policy id stays plain, so that ListRows
  // can select by it. Start and stop of 0 make an untimed entry; a time window such as 46000 to
  // 46001 keeps an entry out of the exports.
  void AddListRow(LONG policy, const std::u16string& url, LONG type, DATE start = 0, DATE stop = 0) {
    m_setup.Exec("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES('" + m_setup.EncText(url) +
                 "','" + m_setup.EncInt(type) + "','" + m_setup.EncDouble(start) + "','" + m_setup.EncDouble(stop) +
                 "'," + std::to_string(policy) + ")");
  }

  // Gives the entries in row-id order, so a test can compare them with the order of lines in an
  // imported file. It decrypts the url and the type; the times are left out of the result.
  std::vector<ListRow> ListRows(LONG policy) {
    std::vector<ListRow> rows;
    const CStringW sql = u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 WHERE Field6=" +
                         CStringW(Wide(std::to_string(policy))) + u" ORDER BY Field1";
    OLEDBCryptoRecordSet<CListUrlAccessor> set(m_setup.Session(), &m_setup.Crypto(), sql.c_str());
    for (bool row = set.MoveFirst(); row; row = set.MoveNext() == S_OK) {
      CStringW url;
      m_setup.Crypto().DecryptStr(url, set.m_url.value);
      LONG type = 0;
      m_setup.Crypto().Decrypt(set.m_type.value, type);
      rows.push_back({type, url});
    }
    return rows;
  }

  // `where` is whatever follows FROM, so a table name can carry its own WHERE clause. The count
  // comes back as text, which is why the tests compare it with "1" or "2".
  std::string Count(const std::string& where) { return m_setup.Query("SELECT COUNT(*) FROM " + where); }

  // A null result shows up as "<null>", which keeps it apart from an empty document: an unknown
  // policy gives S_OK with "". The text is freed here, and SysFreeString accepts null.
  HRESULT Export(const GUID& guid, std::string& text) {
    BSTR xml = nullptr;
    const HRESULT hr = m_settings->ExportPolicyToString(guid, &xml);
    text = xml == nullptr ? std::string("<null>") : Narrow(xml);
    SysFreeString(xml);
    return hr;
  }
  HRESULT Import(const std::string& xml, VARIANT_BOOL update) {
    return m_settings->ImportPolicyFromString(Bstr(xml), update);
  }

  TempDir m_dir;
  LONG m_firstId = 0;
  CComPtr<ISettings> m_settings;
};

// ---- URL-list text files ------------------------------------------------------

TEST_F(SettingsExchange, ExportWritesUntimedEntriesBlackFirst) {
  // The white entry is stored first and still comes out last. The timed one lies between two black
  // ones and leaves no gap in the file.
  AddListRow(m_firstId, u"c", 0);
  AddListRow(m_firstId, u"a", -1);
  AddListRow(m_firstId, u"timed", -1, 46000.0, 46001.0);
  AddListRow(m_firstId, u"b", -1);
  const std::string path = m_dir.File("lists.txt");
  // The old content has 26 bytes and the export 15, so a file overwritten without being cut would
  // show a leftover tail.
  WriteAll(path, "old content that is longer");
  const size_t before = m_setup.Entries().size();
  ASSERT_EQ(S_OK, m_settings->ExportListsToFile(kFirst, Bstr(path)));
  EXPECT_EQ("-,a\r\n-,b\r\n+,c\r\n", ReadAll(path));
  EXPECT_EQ(before, m_setup.Entries().size());

  // An export without untimed entries writes an empty file.
  m_setup.Exec("DELETE FROM USysTable17 WHERE Field2<>'" + m_setup.EncText(u"timed") + "'");
  ASSERT_EQ(S_OK, m_settings->ExportListsToFile(kFirst, Bstr(path)));
  EXPECT_EQ("", ReadAll(path));
}

TEST_F(SettingsExchange, ImportReplacesTheListsLineByLine) {
  // Both old entries must be gone afterwards, including the timed one that an export would not
  // have carried.
  AddListRow(m_firstId, u"old", -1);
  AddListRow(m_firstId, u"old timed", 0, 46000.0, 46001.0);
  const std::string path = m_dir.File("lists.txt");
  // The lines mix "\r\n" and "\n", and the last has no line end. Blanks around the sign are
  // ignored. The blank line gives no entry, while "x,srv" and "srv" together give a single black
  // "srv".
  WriteAll(path, "  + ,http://Srv/page?b=2&a=1#top  \r\n-,srv/a?b=2&a=1\nx,srv\r\nsrv\n+,\r\n\r\n-,dup\n-,dup\n-,a,b\n-,u/" +
                     std::string(2998, 'u') + "\n-,1.2.3.4\n+,last");
  ASSERT_EQ(S_OK, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
  const std::vector<ListRow> expected = {
      {0, u"srv/page?a=1&b=2"}, {-1, u"srv/a?b=2&a=1"}, {-1, u"srv"},   {0, u""},
      {-1, u"dup"},             {-1, u"dup"},           {-1, u"a,b"},   {-1, u"u/" + std::u16string(2045, u'u')},
      {-1, u"4.3.2.1.IN-ADDR.ARPA"}, {0, u"last"},
  };
  EXPECT_EQ(expected, ListRows(m_firstId));
}

TEST_F(SettingsExchange, ListFileRoundTripKeepsTheEntries) {
  for (const char16_t* url : {u"a.example/x?b=1", u"Большой.рф/путь", u"*.pattern", u"1.2.3.4"}) {
    AddListRow(m_firstId, url, -1);
  }
  AddListRow(m_firstId, u"white.example", 0);
  const std::string path = m_dir.File("round.txt");
  ASSERT_EQ(S_OK, m_settings->ExportListsToFile(kFirst, Bstr(path)));
  const std::string first = ReadAll(path);
  // The import deletes the rows and builds them anew from the file. Equal files before and after
  // show that its rewriting, for instance of addresses, does not alter what is exported.
  ASSERT_EQ(S_OK, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
  ASSERT_EQ(S_OK, m_settings->ExportListsToFile(kFirst, Bstr(path)));
  EXPECT_EQ(first, ReadAll(path));
  // Four black entries and one white one. The count makes sure that the two files are not equal
  // merely because entries were lost.
  EXPECT_EQ(5u, ListRows(m_firstId).size());
}

TEST_F(SettingsExchange, UnknownPolicyChangesNothing) {
  AddListRow(m_firstId, u"kept", -1);
  const std::string path = m_dir.File("lists.txt");
  WriteAll(path, "-,new\n");
  // An unknown policy is refused without an event-log entry, unlike a file that cannot be read or
  // written. The refusal comes before the file is touched: the export leaves the old text in
  // place.
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_FAIL, m_settings->ImportListsFromFile(kUnknown, Bstr(path)));
  EXPECT_EQ(E_FAIL, m_settings->ExportListsToFile(kUnknown, Bstr(path)));
  EXPECT_EQ("-,new\n", ReadAll(path));
  EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
  EXPECT_EQ(before, m_setup.Entries().size());
}

TEST_F(SettingsExchange, ImportThatCannotReadTheFileKeepsTheLists) {
  AddListRow(m_firstId, u"kept", -1);
  const std::string fifo = m_dir.File("fifo");
  // Opening a FIFO for plain reading waits until somebody opens it for writing. Nobody does here,
  // so the import has to refuse it instead of waiting, or the test would hang.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* name;
    std::string path;
    HRESULT hr;
  };
  // 0x80070002 is "file not found" and 0x80070005 "access denied". A URL is taken as a file name,
  // which does not exist. Folders, devices and FIFOs are refused as such, so the endless device
  // cannot keep the import reading.
  const Case cases[] = {
      {"missing file", m_dir.File("missing.txt"), static_cast<HRESULT>(0x80070002)},
      {"a folder", m_dir.path(), static_cast<HRESULT>(0x80070005)},
      {"an endless device", "/dev/zero", static_cast<HRESULT>(0x80070005)},
      {"a FIFO nobody writes", fifo, static_cast<HRESULT>(0x80070005)},
      {"a URL", "http://127.0.0.1:1/x", static_cast<HRESULT>(0x80070002)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is taken for each case, so that exactly one new entry per failure can be
    // required.
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(c.hr, m_settings->ImportListsFromFile(kFirst, Bstr(c.path)));
    EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
    const std::vector<std::string> entries = m_setup.EntriesSince(before);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }
}

TEST_F(SettingsExchange, ImportRefusesTextInAnotherEncoding) {
  AddListRow(m_firstId, u"kept", -1);
  // "+,a" and a line end in each encoding.
  const std::string line = "+,a\r\n";
  // The UTF-32 marks contain zero bytes, so their length of 4 is given explicitly; otherwise the
  // text would end at the first zero.
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF", utf32le = std::string("\xFF\xFE\0\0", 4),
              utf32be = std::string("\0\0\xFE\xFF", 4);
  // Widens the ASCII line by padding with zero bytes: "a" becomes 61 00 in UTF-16LE and 00 61 in
  // UTF-16BE, with three zeros in UTF-32.
  for (char c : line) {
    utf16le += std::string{c, '\0'};
    utf16be += std::string{'\0', c};
    utf32le += std::string{c, '\0', '\0', '\0'};
    utf32be += std::string{'\0', '\0', '\0', c};
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // substr(2) removes the two-byte mark, leaving the zero bytes as the sign of the encoding. In
  // the last case the first line is a good one, and it must not be stored either. Its length of 12
  // is five bytes for "-,b\r\n" and seven for the line with the zero.
  const Case cases[] = {
      {"UTF-16LE with its mark", utf16le},
      {"UTF-16BE with its mark", utf16be},
      {"UTF-16BE without a mark", utf16be.substr(2)},
      {"UTF-32LE with its mark", utf32le},
      {"UTF-32BE with its mark", utf32be},
      {"a zero byte inside a line", std::string("-,b\r\n-,a\0b\r\n", 12)},
  };
  const std::string path = m_dir.File("lists.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, c.bytes);
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(E_FAIL, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
    EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
    const std::vector<std::string> entries = m_setup.EntriesSince(before);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }

  // A UTF-8 byte-order mark is no part of the first line.
  WriteAll(path, "\xEF\xBB\xBF+,white.example\r\n-,Чёрный.рф\r\n");
  ASSERT_EQ(S_OK, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
  // The white entry is recognised although the mark stands before its sign, and the Cyrillic text
  // arrives unchanged.
  EXPECT_EQ((std::vector<ListRow>{{0, u"white.example"}, {-1, u"Чёрный.рф"}}), ListRows(m_firstId));
}

TEST_F(SettingsExchange, ExportThatCannotWriteKeepsTheOldFile) {
  AddListRow(m_firstId, u"a", -1);
  const std::string path = m_dir.File("kept.txt");
  WriteAll(path, "old");
  // Writes beyond two bytes fail: the new file cannot be written.
  rlimit saved{};
  // The limit holds for the whole process, so the old values are kept and put back later.
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the export can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The soft limit alone is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 2;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  // (The limit keeps the event log from growing as well, so the entry is
  // checked with the cases below.)
  const HRESULT hr = m_settings->ExportListsToFile(kFirst, Bstr(path));
  // Restored before the checks, since until then the limit applies to whatever file this process
  // writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  // 0xDF is 223, the Windows error for a file that is too large, wrapped as an HRESULT.
  EXPECT_EQ(static_cast<HRESULT>(0x800700DF), hr);
  EXPECT_EQ("old", ReadAll(path));
  // Counts the regular files in the folder. One means just kept.txt: the export must not leave a
  // half-written file beside it.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(1, files) << "the temporary file is removed";

  struct Case {
    const char* name;
    std::string path;
    HRESULT hr;
  };
  // A missing folder is reported as "file not found", the same code as for a missing file on
  // import. The device is refused although writing to it would succeed.
  const Case cases[] = {
      {"missing folder", m_dir.File("no/such/file.txt"), static_cast<HRESULT>(0x80070002)},
      {"a folder", m_dir.path(), static_cast<HRESULT>(0x80070005)},
      {"a device", "/dev/null", static_cast<HRESULT>(0x80070005)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the file size limit is lifted again, so the event log can grow and the entry can be
    // checked.
    const size_t count = m_setup.Entries().size();
    EXPECT_EQ(c.hr, m_settings->ExportListsToFile(kFirst, Bstr(c.path)));
    const std::vector<std::string> entries = m_setup.EntriesSince(count);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }
}

// ---- Policy documents ------------------------------------------------------------

constexpr char kBareAttributes[] =
    "id=\"{11111111-2222-3333-4444-555555555555}\" idBase=\"{00000000-0000-0000-0000-000000000000}\" "
    "name_ru=\"Первая\" description_ru=\"описание Первая\" standard=\"false\" cookies=\"true\" banners=\"false\" "
    "viewhtml=\"true\" postquery=\"true\" known=\"1\" unknown=\"2\" indefinites=\"0\" dynamic=\"1\" "
    "content=\"true\" processing=\"true\" stealth=\"false\" blocktext=\"\" redirect=\"\"";

// The catalogue rows a rich policy links: categories 10 and 20, ports 80
// and 443, extensions "AVI" and "mp3".
class PolicyDocuments : public SettingsExchange {
 protected:
  // The base set-up has to run first, because it empties two of the catalogue tables filled below.
  void SetUp() override {
    SettingsExchange::SetUp();
    for (int number : {10, 20}) {
      m_setup.Exec("INSERT INTO USysTable7 (Field2,Field3) VALUES('" + m_setup.EncInt(number) + "',0)");
    }
    for (int port : {80, 443}) {
      m_setup.Exec("INSERT INTO USysTable22 (Field2,Field3,Field4) VALUES('" + m_setup.EncInt(port) + "',0,0)");
    }
    for (const char16_t* name : {u"AVI", u"mp3"}) {
      m_setup.Exec("INSERT INTO USysTable20 (Field2,Field3,Field4) VALUES(1,'" + m_setup.EncText(name) + "',0)");
    }
  }

  // Gives the row id of the entry at a position counted from 0, in row-id order. With the rows
  // from SetUp, position 1 of USysTable7 is category 20, position 0 of USysTable22 is port 80 and
  // position 1 of USysTable20 is "mp3".
  std::string Id(const std::string& table, int index) {
    return m_setup.Query("SELECT Field1 FROM " + table + " ORDER BY Field1 LIMIT 1 OFFSET " + std::to_string(index));
  }

  // Gives the first policy one row of every kind the document carries.
  void FillFirstPolicy() {
    // Link tables refer to the policy by this row id. The values stored below are the ones
    // kRichPolicy spells out, so the two must be changed together.
    const std::string id = std::to_string(m_firstId);
    // Six switches in the order of the exported attributes: 1, 0, 1, 0, 0, 1 become blocktskman
    // true, blockregedt false, blockctrlpan true, blockrunprog and blocksearch false and blocknet
    // true.
    m_setup.Exec("INSERT INTO USysTable33 (Field2,Field3,Field4,Field5,Field6,Field7,Field8) VALUES(" + id + ",'" +
                 m_setup.EncInt(1) + "','" + m_setup.EncInt(0) + "','" + m_setup.EncInt(1) + "','" +
                 m_setup.EncInt(0) + "','" + m_setup.EncInt(0) + "','" + m_setup.EncInt(1) + "')");
    // The link rows hold row ids of the catalogues, not the category or port numbers. The export
    // looks the numbers up, so guid="20" appears and not the row id.
    m_setup.Exec("INSERT INTO USysTable6 VALUES(" + id + "," + Id("USysTable7", 1) + ")");
    m_setup.Exec("INSERT INTO USysTable23 VALUES(" + id + "," + Id("USysTable22", 0) + ")");
    m_setup.Exec("INSERT INTO USysTable21 VALUES(" + id + "," + Id("USysTable20", 1) + ")");
    m_setup.Exec("INSERT INTO USysTable2 (Field2,Field3,Field4,Field5) VALUES(" + id + ",'" + m_setup.EncInt(2) +
                 "','" + m_setup.EncInt(3600) + "','" + m_setup.EncInt(7200) + "')");
    AddListRow(m_firstId, u"black.example/a&b", -1);
    // This entry has a time window and is the one row here that the exported text must not
    // contain.
    AddListRow(m_firstId, u"timed.example", -1, 46000.0, 46001.0);
    AddListRow(m_firstId, u"white.example", 0);
    // The access value 2 means "networkblock" for a process, while the same 2 in the device row
    // below means "onlyoneblock".
    m_setup.Exec("INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES(" + id + ",'" + m_setup.EncText(u"game.exe") +
                 "','" + m_setup.EncShort(2) + "')");
    // The angle brackets in the name check the escaping: they must come out as &lt; and &gt;.
    m_setup.Exec("INSERT INTO USysTable35 (Field2,Field3,Field4) VALUES(" + id + ",'" + m_setup.EncText(u"USB<1>") +
                 "','" + m_setup.EncShort(2) + "')");
    m_setup.Exec("INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) VALUES(" + id + ",'" + m_setup.EncInt(2) +
                 "','" + m_setup.EncInt(100) + "','" + m_setup.EncInt(200) + "')");
    m_setup.Exec("INSERT INTO USysTable30 (Field2,Field3,Field4) VALUES(" + id + ",'" + m_setup.EncInt(3) + "','" +
                 m_setup.EncInt(60) + "')");
    // Value 2 is the "shutdown" mode. The time is a date plus 23.5 of 24 hours, and the export
    // keeps the time of day alone, "23:30:00".
    m_setup.Exec("UPDATE USysTable4 SET Field20='" + m_setup.EncShort(2) + "',Field21='" +
                 m_setup.EncDouble(46000.0 + 23.5 / 24) + "' WHERE Field1=" + id);
  }

  // Empties the policies and what hangs on them, keeping the catalogues.
  void ClearPolicies() {
    // Besides the policies this empties their names, switches, links and the default policy in
    // USysTable9. The category, port and extension catalogues stay, so an imported document can
    // link to them again.
    for (const char* table : {"USysTable2", "USysTable4", "USysTable6", "USysTable9", "USysTable17", "USysTable21",
                              "USysTable23", "USysTable28", "USysTable30", "USysTable32", "USysTable33",
                              "USysTable34", "USysTable35"}) {
      m_setup.Exec(std::string("DELETE FROM ") + table);
    }
  }
};

// The export of the rows that FillFirstPolicy stores. The tests compare the whole string, so the
// order of attributes and elements counts as well as the values. "extentions" is the spelling used
// by the format.
constexpr char kRichPolicy[] =
    "<policy id=\"{11111111-2222-3333-4444-555555555555}\" idBase=\"{00000000-0000-0000-0000-000000000000}\" "
    "name_ru=\"Первая\" description_ru=\"описание Первая\" standard=\"false\" cookies=\"true\" banners=\"false\" "
    "viewhtml=\"true\" postquery=\"true\" known=\"1\" unknown=\"2\" indefinites=\"0\" dynamic=\"1\" "
    "content=\"true\" processing=\"true\" stealth=\"false\" blocktext=\"\" redirect=\"\" blocktskman=\"true\" "
    "blockregedt=\"false\" blockctrlpan=\"true\" blockrunprog=\"false\" blocksearch=\"false\" blocknet=\"true\">"
    "<standby mode=\"shutdown\" time=\"23:30:00\"/>"
    "<categories><category guid=\"20\"/></categories>"
    "<ports><port num=\"80\"/></ports>"
    "<extentions><extention name=\"mp3\"/></extentions>"
    "<worktimes><time day=\"2\" from=\"3600\" to=\"7200\"/></worktimes>"
    "<lists><blackurls><url>black.example/a&amp;b</url></blackurls><whiteurls><url>white.example</url></whiteurls>"
    "</lists>"
    "<processes><process access=\"networkblock\">game.exe</process></processes>"
    "<devices><device access=\"onlyoneblock\">USB&lt;1&gt;</device></devices>"
    "<trafficlimit><limit type=\"2\" valuein=\"100\" valueout=\"200\"/></trafficlimit>"
    "<timelimit><limit type=\"3\" value=\"60\"/></timelimit>"
    "</policy>";

TEST_F(PolicyDocuments, ExportWritesTheAttributesAndChildrenInOrder) {
  std::string text;
  ASSERT_EQ(S_OK, Export(kFirst, text));
  // Without a switch row the six block attributes are left out, and without related rows the
  // standby element is the sole child.
  EXPECT_EQ(std::string("<policy ") + kBareAttributes + "><standby mode=\"online\" time=\"00:00:00\"/></policy>",
            text);

  FillFirstPolicy();
  ASSERT_EQ(S_OK, Export(kFirst, text));
  EXPECT_EQ(kRichPolicy, text);

  const size_t before = m_setup.Entries().size();
  // An unknown policy is no failure here: the call gives S_OK and an empty text, not a null one,
  // which the helper would show as "<null>".
  ASSERT_EQ(S_OK, Export(kUnknown, text));
  EXPECT_EQ("", text);
  EXPECT_EQ(E_POINTER, m_settings->ExportPolicyToString(kFirst, nullptr));
  EXPECT_EQ(before, m_setup.Entries().size());
}

TEST_F(PolicyDocuments, ExportOfTimedEntriesOnlyAndOfADamagedRow) {
  AddListRow(m_firstId, u"timed.example", -1, 46000.0, 46001.0);
  std::string text;
  ASSERT_EQ(S_OK, Export(kFirst, text));
  // A black entry creates the blackurls element even when its time window keeps the address out of
  // it. There is no white entry, so no whiteurls element appears.
  EXPECT_NE(std::string::npos, text.find("<lists><blackurls/></lists></policy>")) << text;

  // Field13 holds the encrypted value behind "dynamic". Empty text is no valid cipher text, so
  // reading the policy fails.
  m_setup.Exec("UPDATE USysTable4 SET Field13='' WHERE Field1=" + std::to_string(m_firstId));
  const size_t before = m_setup.Entries().size();
  // A marker that is not a real string and is never dereferenced or freed. Finding it unchanged
  // shows that a failed export does not write to the output.
  BSTR xml = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(E_FAIL, m_settings->ExportPolicyToString(kFirst, &xml));
  EXPECT_EQ(reinterpret_cast<BSTR>(1), xml);
  EXPECT_EQ(std::vector<std::string>{"Ошибка экспорта данных: Decrypt Error"}, m_setup.EntriesSince(before));
}

// Export, then import into emptied policy tables with the same catalogues,
// then export again: the same text.
TEST_F(PolicyDocuments, RoundTripGivesTheSameText) {
  FillFirstPolicy();
  std::string first;
  ASSERT_EQ(S_OK, Export(kFirst, first));
  ClearPolicies();
  // The policy tables are empty at this point, so the document inserts its policy as a new one and
  // no update is needed.
  ASSERT_EQ(S_OK, Import(first, VARIANT_FALSE));
  std::string second;
  ASSERT_EQ(S_OK, Export(kFirst, second));
  EXPECT_EQ(first, second);

  // The time-windowed entry was not carried.
  EXPECT_EQ("2", Count("USysTable17"));
}

// What a round trip changes: each case edits the exported policy's rows
// (or the target's catalogue) and names the text that changes.
TEST_F(PolicyDocuments, RoundTripChangesOnlyWhatTheFormatCannotKeep) {
  struct Case {
    const char* name;
    std::string sourceSql;
    std::string targetSql;
    std::string from;
    std::string to;
  };
  // `from` is a piece of the first export and `to` what stands in its place after import and
  // second export. For example, dynamic="-4" is exported as stored but read back as 1. The SQL
  // conditions compare cipher text, which works because equal values encrypt to equal text here.
  const Case cases[] = {
      {"a missing switch row gives six false switches", "DELETE FROM USysTable33", "",
       "stealth=\"false\" blocktext=\"\" redirect=\"\">",
       "stealth=\"false\" blocktext=\"\" redirect=\"\" blocktskman=\"false\" blockregedt=\"false\" "
       "blockctrlpan=\"false\" blockrunprog=\"false\" blocksearch=\"false\" blocknet=\"false\">"},
      {"a negative dynamic becomes 1", "UPDATE USysTable4 SET Field13='" + m_setup.EncInt(-4) + "'", "",
       "dynamic=\"-4\"", "dynamic=\"1\""},
      {"an invalid standby time becomes midnight", "UPDATE USysTable4 SET Field21='" + m_setup.EncDouble(1e9) + "'",
       "", "time=\"Invalid DateTime\"", "time=\"00:00:00\""},
      {"an empty name becomes [indefinite]", "UPDATE USysTable32 SET Field4='" + m_setup.EncText(u"") +
       "' WHERE Field2=(SELECT Field4 FROM USysTable4)", "", "name_ru=\"\"", "name_ru=\"[indefinite]\""},
      {"a list of timed entries only is dropped", "DELETE FROM USysTable17 WHERE Field3='" + m_setup.EncInt(-1) +
       "' AND Field4='" + m_setup.EncDouble(0) + "'", "", "<blackurls/>", ""},
      // Last: it removes a catalogue row the other cases link.
      {"a category the target does not know is dropped", "", "DELETE FROM USysTable7 WHERE Field2='" +
       m_setup.EncInt(20) + "'", "<categories><category guid=\"20\"/></categories>", ""},
  };
  // The policy is built anew for each case, so changes to it do not carry over. The catalogues are
  // not rebuilt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPolicies();
    // The new row has a new id, and FillFirstPolicy links its rows to m_firstId, so the member has
    // to follow.
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая", 1, 2);
    FillFirstPolicy();
    if (!c.sourceSql.empty()) m_setup.Exec(c.sourceSql);
    std::string exported;
    ASSERT_EQ(S_OK, Export(kFirst, exported));
    const size_t at = exported.find(c.from);
    // Stops the test if the piece is absent, because replace would throw on a position of npos.
    ASSERT_NE(std::string::npos, at) << exported;
    // The source rows go first and the catalogue is changed after the export, so the document
    // still names what the target no longer knows.
    ClearPolicies();
    if (!c.targetSql.empty()) m_setup.Exec(c.targetSql);
    ASSERT_EQ(S_OK, Import(exported, VARIANT_FALSE));
    std::string again;
    ASSERT_EQ(S_OK, Export(kFirst, again));
    // Replaces that one place and compares the whole text, so any further difference also fails
    // the case.
    EXPECT_EQ(std::string(exported).replace(at, c.from.size(), c.to), again);
  }
}

TEST_F(PolicyDocuments, ReaderRulesAndDefaults) {
  // Each element breaks one rule. The two long texts are one and 89 characters over their limits
  // of 2047 and 511, and the process name of 3000 is over its limit of 2048. The id is in lower
  // case and comes back in upper case.
  const std::string document =
      "<policy id='{66666666-7777-8888-9999-aaaaaaaaaaaa}' name_ru='' description_ru='' standard='TRUE' "
      "cookies='' known='3' unknown='4' indefinites='' dynamic='true' blocktext='" + std::string(2048, 'b') +
      "' redirect='" + std::string(600, 'r') + "'>"
      "<standby mode='Standby' time='25:00:00'/>"
      "<categories><category guid='{10}'/><category guid='10'/><category guid='10'/><category guid=' 20'/>"
      "</categories>"
      "<extensions><extension name='AVI'/></extensions>"
      "<worktimes><time day='9' from='0' to='100'/><time day='1' from='-5' to='90000'/><time/></worktimes>"
      "<processes><process>noaccess.exe</process><process access='onlyoneblock'>" + std::string(3000, 'p') +
      "</process></processes>"
      "<trafficlimit><limit type='0'/><limit type='2' valuein='1'/><limit type='2' valuein='2'/>"
      "<limit type='2' valuein='3'/><limit type='3' valueout='9'/></trafficlimit>"
      "</policy>";
  ASSERT_EQ(S_OK, Import(document, VARIANT_FALSE));
  std::string text;
  ASSERT_EQ(S_OK, Export(kSecond, text));
  // Text that is no valid flag gives the default, so standard='TRUE' is false and cookies='' true.
  // Of the categories one "10" is left: the duplicate, the braced one and ' 20' with its blank are
  // dropped. Work time day 9 goes, day 1 is clamped to 0 and 86400, and the bare element becomes
  // day 0 from 0 to 86400. A process without access is dropped, while an unknown access word reads
  // as "allow". Of the limits, type 0 and the later ones of type 2 go.
  const std::string expected =
      "<policy id=\"{66666666-7777-8888-9999-AAAAAAAAAAAA}\" idBase=\"{00000000-0000-0000-0000-000000000000}\" "
      "name_ru=\"[indefinite]\" description_ru=\"\" standard=\"false\" cookies=\"true\" banners=\"false\" "
      "viewhtml=\"true\" postquery=\"true\" known=\"3\" unknown=\"4\" indefinites=\"4\" dynamic=\"0\" "
      "content=\"true\" processing=\"true\" stealth=\"false\" blocktext=\"" + std::string(2047, 'b') +
      "\" redirect=\"" + std::string(511, 'r') + "\" blocktskman=\"false\" blockregedt=\"false\" "
      "blockctrlpan=\"false\" blockrunprog=\"false\" blocksearch=\"false\" blocknet=\"false\">"
      "<standby mode=\"online\" time=\"00:00:00\"/>"
      "<categories><category guid=\"10\"/></categories>"
      "<worktimes><time day=\"1\" from=\"0\" to=\"86400\"/><time day=\"0\" from=\"0\" to=\"86400\"/></worktimes>"
      "<processes><process access=\"allow\">" + std::string(2048, 'p') + "</process></processes>"
      "<trafficlimit><limit type=\"2\" valuein=\"1\" valueout=\"0\"/><limit type=\"3\" valuein=\"0\" "
      "valueout=\"9\"/></trafficlimit>"
      "</policy>";
  EXPECT_EQ(expected, text);

  // Standby "shutdown" at half past eleven; a negative dynamic reads as 1.
  ClearPolicies();
  ASSERT_EQ(S_OK, Import("<policy id='{66666666-7777-8888-9999-AAAAAAAAAAAA}' known='1' unknown='1' dynamic='-3'>"
                         "<standby mode='shutdown' time='23:30:00'/></policy>",
                         VARIANT_FALSE));
  // The stored values are read directly, because the exported text would not show whether a date
  // is kept with the time. 23.5 / 24 is the bare time of day, without a day part.
  EXPECT_EQ(2, m_setup.Dec<SHORT>(m_setup.Query("SELECT Field20 FROM USysTable4")));
  EXPECT_DOUBLE_EQ(23.5 / 24, m_setup.Dec<double>(m_setup.Query("SELECT Field21 FROM USysTable4")));
  EXPECT_EQ(1, m_setup.Dec<LONG>(m_setup.Query("SELECT Field13 FROM USysTable4")));
}

TEST_F(PolicyDocuments, SkippedPoliciesAndAPortWithoutNumber) {
  // The first three policies are skipped without failing the import: one has known='0', one lacks
  // unknown and one has no valid id. In the fourth, the port without a number ends the reading of
  // its links, so port 80 and the extension behind it are passed over.
  const std::string document =
      "<policies default=''>"
      "<policy id='{AAAAAAAA-0000-0000-0000-000000000001}' known='0' unknown='1'/>"
      "<policy id='{AAAAAAAA-0000-0000-0000-000000000002}' known='1'/>"
      "<policy id='not a guid' known='1' unknown='1'/>"
      "<policy id='{AAAAAAAA-0000-0000-0000-000000000003}' known='1' unknown='1'>"
      "<ports><port num='443'/><port/><port num='80'/></ports>"
      "<extentions><extention name='AVI'/></extentions></policy>"
      "</policies>";
  ASSERT_EQ(S_OK, Import(document, VARIANT_FALSE));
  // The policy from SetUp and the one that was accepted.
  EXPECT_EQ("2", Count("USysTable4"));
  // The accepted policy was inserted last, so it has the highest row id.
  const std::string id = m_setup.Query("SELECT MAX(Field1) FROM USysTable4");
  // Position 1 in the port catalogue is 443, the port that stands before the one without a number.
  EXPECT_EQ(Id("USysTable22", 1), m_setup.Query("SELECT Field2 FROM USysTable23 WHERE Field1=" + id));
  EXPECT_EQ("1", Count("USysTable23"));
  EXPECT_EQ("0", Count("USysTable21"));

  // On an update the old extension links stay, since their deletion is
  // passed over as well; the port links are replaced.
  FillFirstPolicy();
  ASSERT_EQ(S_OK, Import(std::string("<policy id='") + kFirstText + "' known='1' unknown='1'><ports><port/></ports>"
                         "<extentions><extention name='AVI'/></extentions></policy>",
                         VARIANT_TRUE));
  const std::string first = std::to_string(m_firstId);
  // Position 1 is "mp3", the old link. The document asked for "AVI", at position 0, which was not
  // linked.
  EXPECT_EQ(Id("USysTable20", 1), m_setup.Query("SELECT Field2 FROM USysTable21 WHERE Field1=" + first));
  EXPECT_EQ("1", Count("USysTable21"));
  // The old link to port 80 is deleted, and the element without a number adds no new one.
  EXPECT_EQ("0", Count("USysTable23 WHERE Field1=" + first));
}

TEST_F(PolicyDocuments, UpdateOnlyWhenAskedAndTheDefaultPolicy) {
  FillFirstPolicy();
  // Names kFirst, which exists, with new values, and kSecond, which does not, as the default
  // policy. One document thus covers an existing policy, an insertion and the choice of the
  // default.
  const std::string changed = std::string("<policies default='") + kSecondText + "'><policy id='" + kFirstText +
                              "' name_ru='Новое' known='5' unknown='6'/><policy id='" + kSecondText +
                              "' known='1' unknown='1'/></policies>";
  const size_t before = m_setup.Entries().size();
  // Without the update flag the existing policy keeps its content, but the new one is still
  // inserted and made the default.
  ASSERT_EQ(S_OK, Import(changed, VARIANT_FALSE));
  std::string text;
  ASSERT_EQ(S_OK, Export(kFirst, text));
  EXPECT_EQ(kRichPolicy, text);
  const std::string secondId = m_setup.Query("SELECT MAX(Field1) FROM USysTable4");
  EXPECT_EQ(secondId, m_setup.Query("SELECT Field1 FROM USysTable9"));
  EXPECT_EQ(before, m_setup.Entries().size());

  // VARIANT_TRUE is -1, so a plain 1 counts as "no update", although C++ would treat it as true.
  ASSERT_EQ(S_OK, Import(changed, static_cast<VARIANT_BOOL>(1)));
  ASSERT_EQ(S_OK, Export(kFirst, text));
  EXPECT_EQ(kRichPolicy, text) << "only VARIANT_TRUE updates";

  ASSERT_EQ(S_OK, Import(changed, VARIANT_TRUE));
  ASSERT_EQ(S_OK, Export(kFirst, text));
  // An update replaces the policy instead of merging into it. What the document does not mention
  // goes back to its default: the description becomes empty, indefinites becomes 4 and the standby
  // time midnight.
  EXPECT_EQ(std::string("<policy id=\"") + kFirstText +
                "\" idBase=\"{00000000-0000-0000-0000-000000000000}\" name_ru=\"Новое\" description_ru=\"\" "
                "standard=\"false\" cookies=\"true\" banners=\"false\" viewhtml=\"true\" postquery=\"true\" "
                "known=\"5\" unknown=\"6\" indefinites=\"4\" dynamic=\"0\" content=\"true\" processing=\"true\" "
                "stealth=\"false\" blocktext=\"\" redirect=\"\" blocktskman=\"false\" blockregedt=\"false\" "
                "blockctrlpan=\"false\" blockrunprog=\"false\" blocksearch=\"false\" blocknet=\"false\">"
                "<standby mode=\"online\" time=\"00:00:00\"/></policy>",
            text);
  // The update reuses the existing policy row, so there are still two policies. Its list entries
  // and traffic limits are gone because the document has none.
  EXPECT_EQ("2", Count("USysTable4"));
  EXPECT_EQ("0", Count("USysTable17"));
  EXPECT_EQ("0", Count("USysTable28"));
}

TEST_F(PolicyDocuments, RefusedDocumentsChangeNothing) {
  struct Case {
    const char* name;
    std::string document;
    HRESULT hr;
    std::vector<std::string> entries;
  };
  // The first two documents are refused with E_FAIL and no event-log entry. An unexpected top
  // element fails later with E_POINTER, whose code 80004003 appears in the logged text.
  const Case cases[] = {
      {"not XML", "<policy", E_FAIL, {}},
      {"policies without default", std::string("<policies><policy id='") + kSecondText + "' known='1' unknown='1'/>"
                                   "</policies>", E_FAIL, {}},
      {"another top element", "<settings/>", E_POINTER,
       {std::string(kImportPrefix) +
        "Cause an error!\\nCode = 80004003\\nCode meaning = Invalid pointer\\nSource = null\\nDescription = "
        "null\\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(c.hr, Import(c.document, VARIANT_TRUE));
    // Checked after each case: just the policy from SetUp is there, although the second document
    // contains a well-formed policy.
    EXPECT_EQ("1", Count("USysTable4"));
    EXPECT_EQ(c.entries, m_setup.EntriesSince(before));
  }
  EXPECT_EQ(E_FAIL, m_settings->ImportPolicyFromString(nullptr, VARIANT_TRUE));
}

// An entry that names no host that can be stored refuses the whole import:
// a list file and a policy document alike.
TEST_F(PolicyDocuments, AnEntryWithoutAStorableHostRefusesTheImport) {
  AddListRow(m_firstId, u"kept", -1);
  const std::string path = m_dir.File("bad.txt");
  // A zero byte makes the file no list file at all (E_FAIL) before any
  // entry is read.
  const std::pair<std::string, HRESULT> cases[] = {
      {"-,:80", E_INVALIDARG}, {"+,host:", E_INVALIDARG}, {std::string("-,a\0b", 5), E_FAIL}};
  for (const auto& [line, hr] : cases) {
    // Leaves out the sign and the comma, so the trace shows the entry itself.
    SCOPED_TRACE(line.substr(2));
    // A good line stands before the bad one. Neither it nor the deletion of the old entries may
    // survive the failure, so "kept" must still be the sole entry.
    WriteAll(path, "-,good.example\r\n" + line + "\r\n");
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(hr, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
    EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
    const std::vector<std::string> entries = m_setup.EntriesSince(before);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }
  // The same in a document: one good address, then ":" which names no host. The policy around them
  // must not stay behind either.
  const std::string document = std::string("<policy id='") + kSecondText +
                               "' known='1' unknown='1'><lists><blackurls><url>good.example</url><url>:</url>"
                               "</blackurls></lists></policy>";
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_INVALIDARG, Import(document, VARIANT_FALSE));
  EXPECT_EQ("1", Count("USysTable4"));
  EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
  const std::vector<std::string> entries = m_setup.EntriesSince(before);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
}

TEST_F(PolicyDocuments, AFailingPolicyTakesTheEarlierOnesBack) {
  // One policy exists already. The first insertion finds a count of 1 and passes, the second finds
  // 2 and is aborted, so the import fails with one policy already inserted.
  m_setup.Exec("CREATE TRIGGER refuse_second BEFORE INSERT ON USysTable4 WHEN (SELECT COUNT(*) FROM USysTable4) >= 2 "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string document = std::string("<policies default=''><policy id='") + kSecondText +
                               "' known='1' unknown='1'/><policy id='{AAAAAAAA-0000-0000-0000-000000000009}' "
                               "known='1' unknown='1'/></policies>";
  const size_t before = m_setup.Entries().size();
  const HRESULT hr = Import(document, VARIANT_FALSE);
  // The result is kept and the trigger removed before the checks, so it does not outlive this
  // step.
  m_setup.Exec("DROP TRIGGER refuse_second");
  // 0x80040E2F is DB_E_INTEGRITYVIOLATION, the code an aborting trigger leads to.
  EXPECT_EQ(static_cast<HRESULT>(0x80040E2F), hr) << std::hex << hr;
  EXPECT_EQ("1", Count("USysTable4"));
  // An accepted policy also gets a switch row. None is left, so the related rows of the first
  // policy were taken back with it.
  EXPECT_EQ("0", Count("USysTable33"));
  const std::vector<std::string> entries = m_setup.EntriesSince(before);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
}

TEST_F(PolicyDocuments, WithoutADefaultPolicyTheImportStandsAndIsReported) {
  const size_t before = m_setup.Entries().size();
  // Neither the document nor the database names a default policy. The call still returns S_OK and
  // the new policy stays; the two entries are the one sign of the problem.
  ASSERT_EQ(S_OK, Import(std::string("<policy id='") + kSecondText + "' known='1' unknown='1'/>", VARIANT_FALSE));
  EXPECT_EQ("2", Count("USysTable4"));
  EXPECT_EQ((std::vector<std::string>{"Не выбрана политика по умолчанию",
                                      std::string(kImportPrefix) +
                                          "Cause an error!\\nCode = 80004005\\nCode meaning = Unspecified error\\n"
                                          "Source = null\\nDescription = null\\n"}),
            m_setup.EntriesSince(before));
}

// An update of the default policy while the filter is active re-evaluates
// the filter status, which rewrites the period of an expired status.
TEST_F(PolicyDocuments, UpdatingTheDefaultPolicyReevaluatesAnActiveFilter) {
  // Stored beforehand, so that the case with another policy is an update too and differs from the
  // first case just in which policy it changes.
  InsertPolicy(m_setup, kSecond, u"Вторая", 1, 1);
  m_setup.Exec("INSERT INTO USysTable9 VALUES(" + std::to_string(m_firstId) + ")");
  const std::string update = std::string("<policy id='") + kFirstText + "' known='1' unknown='1'/>";
  const std::string other = std::string("<policy id='") + kSecondText + "' known='1' unknown='1'/>";
  const std::string newDefault = "<policies default='{AAAAAAAA-0000-0000-0000-00000000000A}'><policy "
                                 "id='{AAAAAAAA-0000-0000-0000-00000000000A}' known='1' unknown='1'/></policies>";
  // `document` is a reference to one of the three strings above, which live longer than the cases.
  struct Case {
    const char* name;
    StatusFilter status;
    const std::string& document;
    VARIANT_BOOL update;
    bool reevaluated;
  };
  // Re-evaluation needs three things together: an active filter, the update flag and the present
  // default policy as the one updated. Each further case takes one of them away, the last by
  // naming a different, new policy as the default.
  const Case cases[] = {
      {"default updated while active", Active, update, VARIANT_TRUE, true},
      {"default updated while disabled", Disable, update, VARIANT_TRUE, false},
      {"default updated while stopped", Stop, update, VARIANT_TRUE, false},
      {"default updated while paused", Pause, update, VARIANT_TRUE, false},
      {"default not updated", Active, update, VARIANT_FALSE, false},
      {"another policy updated", Active, other, VARIANT_TRUE, false},
      {"a new default policy", Active, newDefault, VARIANT_TRUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_setup.SetSetting("Field13", m_setup.EncInt(c.status));
    // 5.0 is a date long past, so an evaluation finds the period expired and rewrites Field14. A
    // value other than 5.0 afterwards therefore shows that the status was evaluated.
    m_setup.SetSetting("Field14", m_setup.EncDouble(5.0));
    m_setup.SetSetting("Field15", m_setup.EncDouble(1.0));
    // The Manager is authorised again after the settings are written, so that it works from this
    // case's status.
    ASSERT_EQ(S_OK, Authorize(kalvex::test::kGuiModuleId));
    ASSERT_EQ(S_OK, Import(c.document, c.update));
    EXPECT_EQ(c.reevaluated, m_setup.Setting<double>("Field14") != 5.0);
    // The last case changes the default policy, and the others rely on the first one being it, so
    // the link is set back after each.
    m_setup.Exec("DELETE FROM USysTable9");
    m_setup.Exec("INSERT INTO USysTable9 VALUES(" + std::to_string(m_firstId) + ")");
  }
}

// ---- The settings-file check and the fixed answers ---------------------------------

TEST_F(SettingsExchange, ImportFromFileOnlyChecksTheFile) {
  const std::string good = m_dir.File("settings.xml");
  WriteAll(good, std::string("<policy id='") + kSecondText + "' known='1' unknown='1'/>");
  const std::string bad = m_dir.File("settings.txt");
  WriteAll(bad, "not xml");
  // Would answer with a readable document if the URL were fetched. The test later requires that
  // nobody connected.
  kalvex::test::HttpPeer peer(0, [](const kalvex::test::HttpRequest&) {
    kalvex::test::HttpResponse response;
    response.body = "<policy/>";
    return response;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  const size_t before = m_setup.Entries().size();
  // The file is well formed and names a new policy, yet the count stays at 1: this call reads the
  // file without storing anything.
  EXPECT_EQ(S_OK, m_settings->ImportFromFile(Bstr(good), VARIANT_TRUE));
  EXPECT_EQ("1", Count("USysTable4"));
  for (const std::string& path : {bad, m_dir.File("missing.xml"), url, "file://" + good, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(E_FAIL, m_settings->ImportFromFile(Bstr(path), VARIANT_TRUE));
    EXPECT_EQ(E_FAIL, m_settings->ImportPolicyFromFile(Bstr(path), VARIANT_TRUE));
  }
  EXPECT_EQ(E_FAIL, m_settings->ImportFromFile(nullptr, VARIANT_TRUE));
  EXPECT_EQ(before, m_setup.Entries().size());
  // Proves that the URL was not fetched at all, which the E_FAIL alone would not show.
  EXPECT_EQ(0, peer.connections());
  EXPECT_EQ("1", Count("USysTable4"));

  // The policy file import reads the same file into the database.
  ASSERT_EQ(S_OK, m_settings->ImportPolicyFromFile(Bstr(good), VARIANT_TRUE));
  EXPECT_EQ("2", Count("USysTable4"));
}

TEST_F(SettingsExchange, StubsGiveTheirFixedAnswer) {
  const size_t before = m_setup.Entries().size();
  // The two counts joined as text serve as a mark, compared again at the end to show that no call
  // changed the rows.
  const std::string rows = Count("USysTable4") + Count("USysTable17");
  ISettings* s = m_settings;
  const Bstr name(m_dir.File("stub.txt"));
  struct Case {
    const char* name;
    std::function<HRESULT(BSTR)> call;
    HRESULT hr;
  };
  // The methods for logs answer E_FAIL and the others S_OK. The policies passed, known or unknown,
  // make no difference.
  const Case calls[] = {
      {"ExportToFile", [&](BSTR f) { return s->ExportToFile(f); }, S_OK},
      {"ImportFromString", [&](BSTR f) { return s->ImportFromString(f, VARIANT_TRUE); }, S_OK},
      {"ImportLogFromFile", [&](BSTR f) { return s->ImportLogFromFile(f, VARIANT_TRUE); }, E_FAIL},
      {"ExportLogToFile", [&](BSTR f) { return s->ExportLogToFile(f); }, E_FAIL},
      {"ImportLogFromString", [&](BSTR f) { return s->ImportLogFromString(f, VARIANT_TRUE); }, E_FAIL},
      {"ImportWhiteListFromFile", [&](BSTR f) { return s->ImportWhiteListFromFile(f, VARIANT_TRUE); }, S_OK},
      {"ExportWhiteListToFile", [&](BSTR f) { return s->ExportWhiteListToFile(kFirst, f); }, S_OK},
      {"ImportWhiteListFromString", [&](BSTR f) { return s->ImportWhiteListFromString(f, VARIANT_TRUE); }, S_OK},
      {"ImportBlackListFromFile", [&](BSTR f) { return s->ImportBlackListFromFile(f, VARIANT_TRUE); }, S_OK},
      {"ExportBlackListToFile", [&](BSTR f) { return s->ExportBlackListToFile(kUnknown, f); }, S_OK},
      {"ImportBlackListFromString", [&](BSTR f) { return s->ImportBlackListFromString(f, VARIANT_TRUE); }, S_OK},
      {"ExportPolicyToFile", [&](BSTR f) { return s->ExportPolicyToFile(kFirst, f); }, S_OK},
      {"ExportAllPolicyToFile", [&](BSTR f) { return s->ExportAllPolicyToFile(f); }, S_OK},
  };
  for (const Case& c : calls) {
    SCOPED_TRACE(c.name);
    // Null and a usable file name must give the same answer, so the result does not depend on the
    // argument.
    EXPECT_EQ(c.hr, c.call(nullptr));
    EXPECT_EQ(c.hr, c.call(name));
  }
  struct OutCase {
    const char* name;
    std::function<HRESULT(BSTR*)> call;
    HRESULT hr;
  };
  // As above, the log method is the one that answers E_FAIL.
  const OutCase outs[] = {
      {"ExportToString", [&](BSTR* x) { return s->ExportToString(x); }, S_OK},
      {"ExportLogToString", [&](BSTR* x) { return s->ExportLogToString(x); }, E_FAIL},
      {"ExportWhiteListToString", [&](BSTR* x) { return s->ExportWhiteListToString(kFirst, x); }, S_OK},
      {"ExportBlackListToString", [&](BSTR* x) { return s->ExportBlackListToString(kFirst, x); }, S_OK},
      {"ExportAllPolicyToString", [&](BSTR* x) { return s->ExportAllPolicyToString(x); }, S_OK},
  };
  for (const OutCase& c : outs) {
    SCOPED_TRACE(c.name);
    // A null output pointer gives the same answer too, so these methods must check it before
    // writing the result.
    EXPECT_EQ(c.hr, c.call(nullptr));
    // The marker is not null, so finding null afterwards shows that the output was set. This holds
    // for the method that answers E_FAIL as well.
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(c.hr, c.call(&text));
    EXPECT_EQ(nullptr, text);
  }
  // The export methods answered S_OK with this name, yet no file was created.
  EXPECT_FALSE(std::filesystem::exists(m_dir.File("stub.txt")));
  EXPECT_EQ(rows, Count("USysTable4") + Count("USysTable17"));
  EXPECT_EQ(before, m_setup.Entries().size());
}

}  // namespace
