// The settings facet of a Manager created through the registry: URL-list
// text files, the policy document export and import, the settings-file
// check and the fixed answers of the other methods.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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

constexpr GUID kFirst = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr GUID kSecond = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
constexpr GUID kUnknown = MakeGuid("99999999-9999-9999-9999-999999999999");
constexpr char kFirstText[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kSecondText[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";
constexpr const char* kImportPrefix = "Ошибка импорта данных: ";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::u16string Wide(const std::string& text) { return platform::com::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return platform::com::Utf16ToUtf8(text); }

class Bstr {
 public:
  explicit Bstr(const std::string& text) : m_text(SysAllocString(Wide(text).c_str())) {}
  ~Bstr() { SysFreeString(m_text); }
  operator BSTR() const { return m_text; }  // NOLINT

 private:
  BSTR m_text;
};

struct ListRow {
  LONG type;
  std::u16string url;
  bool operator==(const ListRow&) const = default;
};

class SettingsExchange : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_setup.ResetSettingsRow(true);
    ASSERT_EQ(S_OK, Authorize(kalvex::test::kGuiModuleId));
    ClearPolicyTables(m_setup);
    for (const char* table : {"USysTable7", "USysTable22", "USysTable30", "USysTable34", "USysTable35"}) {
      m_setup.Exec(std::string("DELETE FROM ") + table);
    }
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая", 1, 2);
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_settings));
  }
  void TearDown() override { m_setup.ResetSettingsRow(false); }

  void AddListRow(LONG policy, const std::u16string& url, LONG type, DATE start = 0, DATE stop = 0) {
    m_setup.Exec("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES('" + m_setup.EncText(url) +
                 "','" + m_setup.EncInt(type) + "','" + m_setup.EncDouble(start) + "','" + m_setup.EncDouble(stop) +
                 "'," + std::to_string(policy) + ")");
  }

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

  std::string Count(const std::string& where) { return m_setup.Query("SELECT COUNT(*) FROM " + where); }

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
  AddListRow(m_firstId, u"c", 0);
  AddListRow(m_firstId, u"a", -1);
  AddListRow(m_firstId, u"timed", -1, 46000.0, 46001.0);
  AddListRow(m_firstId, u"b", -1);
  const std::string path = m_dir.File("lists.txt");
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
  AddListRow(m_firstId, u"old", -1);
  AddListRow(m_firstId, u"old timed", 0, 46000.0, 46001.0);
  const std::string path = m_dir.File("lists.txt");
  WriteAll(path, "  + ,http://Srv/page?b=2&a=1#top  \r\n-,srv/a?b=2&a=1\nx,srv\r\nsrv\n+,\r\n\r\n-,dup\n-,dup\n-,a,b\n-," +
                     std::string(3000, 'u') + "\n-,1.2.3.4\n+,last");
  ASSERT_EQ(S_OK, m_settings->ImportListsFromFile(kFirst, Bstr(path)));
  const std::vector<ListRow> expected = {
      {0, u"Srv/page?a=1&b=2"}, {-1, u"srv/a?b=2&a=1"}, {-1, u"srv"},   {0, u""},
      {-1, u"dup"},             {-1, u"dup"},           {-1, u"a,b"},   {-1, std::u16string(2047, u'u')},
      {-1, u"4.3.2.1.IN-ADDR.ARPA"}, {0, u"last"},
  };
  EXPECT_EQ(expected, ListRows(m_firstId));
}

TEST_F(SettingsExchange, UnknownPolicyChangesNothing) {
  AddListRow(m_firstId, u"kept", -1);
  const std::string path = m_dir.File("lists.txt");
  WriteAll(path, "-,new\n");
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
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* name;
    std::string path;
    HRESULT hr;
  };
  const Case cases[] = {
      {"missing file", m_dir.File("missing.txt"), static_cast<HRESULT>(0x80070002)},
      {"a folder", m_dir.path(), static_cast<HRESULT>(0x80070005)},
      {"an endless device", "/dev/zero", static_cast<HRESULT>(0x80070005)},
      {"a FIFO nobody writes", fifo, static_cast<HRESULT>(0x80070005)},
      {"a URL", "http://127.0.0.1:1/x", static_cast<HRESULT>(0x80070002)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(c.hr, m_settings->ImportListsFromFile(kFirst, Bstr(c.path)));
    EXPECT_EQ((std::vector<ListRow>{{-1, u"kept"}}), ListRows(m_firstId));
    const std::vector<std::string> entries = m_setup.EntriesSince(before);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }
}

TEST_F(SettingsExchange, ExportThatCannotWriteKeepsTheOldFile) {
  AddListRow(m_firstId, u"a", -1);
  const std::string path = m_dir.File("kept.txt");
  WriteAll(path, "old");
  // Writes beyond two bytes fail: the new file cannot be written.
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 2;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  // (The limit keeps the event log from growing as well, so the entry is
  // checked with the cases below.)
  const HRESULT hr = m_settings->ExportListsToFile(kFirst, Bstr(path));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(static_cast<HRESULT>(0x800700DF), hr);
  EXPECT_EQ("old", ReadAll(path));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(1, files) << "the temporary file is removed";

  struct Case {
    const char* name;
    std::string path;
    HRESULT hr;
  };
  const Case cases[] = {
      {"missing folder", m_dir.File("no/such/file.txt"), static_cast<HRESULT>(0x80070002)},
      {"a folder", m_dir.path(), static_cast<HRESULT>(0x80070005)},
      {"a device", "/dev/null", static_cast<HRESULT>(0x80070005)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = m_setup.Entries().size();
    EXPECT_EQ(c.hr, m_settings->ExportListsToFile(kFirst, Bstr(c.path)));
    const std::vector<std::string> entries = m_setup.EntriesSince(count);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind(kImportPrefix, 0)) << entries[0];
  }
}

}  // namespace
