// Creating Logs objects through the registry: aggregation, a missing
// database, and the debug-log switch of the settings row.
#include <gtest/gtest.h>

#include "tests/logs/logs_module.h"

namespace {

using kalvex::test::LogsModule;
using kalvex::test::SharedLogsModule;

// The process's setup; its database file is created by the first test that
// needs it, after the missing-database test (which runs first) has looked.
LogsModule& Module() { return SharedLogsModule(kalvex::test::kSettingsText, /*createDatabase=*/false); }

// This test has to run first in the process: it needs a module that has logged nothing and a
// database file that does not exist yet. Any test calling EnsureDatabase earlier would take both
// conditions away.
TEST(LogsCreation, RefusesAggregationAndReportsAMissingDatabaseWhateverTheSwitch) {
  LogsModule& module = Module();
  ASSERT_TRUE(module.Entries().empty()) << "the first Logs object of the process";

  // The pointer starts as a non-null dummy, so the null check below proves that the failed call
  // cleared it.
  ILogs2* logs = reinterpret_cast<ILogs2*>(0x1);
  EXPECT_EQ(E_FAIL, module.Create(&logs));
  EXPECT_EQ(nullptr, logs);
  std::vector<kalvex::test::LoggedEntry> entries = module.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Logining", entries[0].source);
  EXPECT_EQ("error", entries[0].type);
  EXPECT_EQ("Невозможно подключится к базе данных", entries[0].text);

  // With the database in place, the refusal below can only come from the outer object.
  // IID_IUnknown is requested because COM allows no other interface when aggregating. The outer
  // pointer is a dummy and must not be dereferenced.
  module.EnsureDatabase();
  IUnknown* outer = reinterpret_cast<IUnknown*>(0x1);
  IUnknown* aggregated = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_Logs, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&aggregated)));
  EXPECT_EQ(nullptr, aggregated);
  // The count is still the one entry of the failed creation: refusing aggregation logs nothing.
  EXPECT_EQ(1u, module.Entries().size());
}

TEST(LogsCreation, OnlyDebugLogOneRegistersTheSource) {
  LogsModule& module = Module();
  module.EnsureDatabase();
  struct Case {
    const char* name;
    LONG debugLog;
    bool registered;
  };
  // "minus one" follows "one" on purpose: an object created after a logging one must be silent
  // again, so the switch is read for each new object.
  const Case cases[] = {{"zero", 0, false}, {"two", 2, false}, {"one", 1, true}, {"minus one", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module.SetDebugLog(c.debugLog);
    // The event-log file grows through the whole process, so each case looks only at the entries
    // added after this count.
    const std::size_t before = module.Entries().size();
    ILogs2* logs = nullptr;
    ASSERT_EQ(S_OK, module.Create(&logs));
    // An empty batch is enough: it succeeds in every case, and the success entry appears only when
    // the switch is 1.
    EXPECT_EQ(S_OK, logs->PutLogUrls(0, nullptr));
    logs->Release();
    const std::vector<std::string> texts = module.TextsSince(before);
    if (c.registered) {
      ASSERT_EQ(1u, texts.size());
      EXPECT_EQ("Статистика по доменам успешно сохранена.", texts[0]);
      EXPECT_EQ("success", module.Entries().back().type);
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
  // Every object released: nothing holds the module.
  auto* canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(module.m_module, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, canUnloadNow);
  EXPECT_EQ(S_OK, canUnloadNow());
}

TEST(LogsCreation, AnEmptySettingsTableGivesAWorkingObjectAndABadDebugLogFails) {
  LogsModule& module = Module();
  module.EnsureDatabase();
  const std::string settingsRow = "SELECT * FROM USysTable1";
  // The settings row is set aside in a table of its own, because the other tests of the process
  // share this database and need the row back at the end.
  module.Exec("CREATE TABLE SavedSettings AS " + settingsRow);
  module.Exec("DELETE FROM USysTable1");
  const std::size_t before = module.Entries().size();
  ILogs2* logs = nullptr;
  ASSERT_EQ(S_OK, module.Create(&logs));
  int count = -1;
  EXPECT_EQ(S_OK, logs->get_SizeLogUrls(&count));
  EXPECT_EQ(0, count);
  logs->Release();
  EXPECT_EQ(before, module.Entries().size());

  // Field4 is the column that SetDebugLog fills with an encrypted number. This row holds none
  // there, and creation has to fail and clear the pointer, whereas no row at all was accepted
  // above.
  module.Exec("INSERT INTO USysTable1 (Field4) VALUES ('')");
  ILogs2* failed = reinterpret_cast<ILogs2*>(0x1);
  EXPECT_EQ(E_FAIL, module.Create(&failed));
  EXPECT_EQ(nullptr, failed);
  module.Exec("DELETE FROM USysTable1; INSERT INTO USysTable1 SELECT * FROM SavedSettings; DROP TABLE SavedSettings");
}

// The text of a value under the machine's classes; "<missing>" when absent.
std::u16string ClassesText(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\" + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return u"<missing>";
  }
  char16_t data[512] = {};
  // Two bytes are held back so that the last unit of the zeroed buffer stays zero: at most 1022 of
  // the 1024 bytes are filled, and the text ends even if the stored value has no terminator.
  DWORD size = sizeof data - 2;
  DWORD type = 0;
  const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? std::u16string(data) : u"<missing>";
}

TEST(LogsCreation, TheClassIsRegisteredWithItsProgIdsAndThreadingModel) {
  // Called for its effect: building the shared module runs DllRegisterServer, which writes the
  // entries checked here. No database is needed.
  Module();
  const std::u16string clsid = u"CLSID\\" + platform::com::GuidText(CLSID_Logs);
  struct Case {
    std::u16string path;
    const char16_t* name;
    std::u16string text;
  };
  // A null name reads a key's default value. The entries must agree in both directions: the class
  // names its ProgIDs, the version-independent one leads to the current one through CurVer, and
  // that one leads back to the class id.
  const Case cases[] = {
      {clsid, nullptr, u"Logs Class"},
      {clsid + u"\\ProgID", nullptr, u"zedidororud.logs.1"},
      {clsid + u"\\VersionIndependentProgID", nullptr, u"zedidororud.logs"},
      {clsid + u"\\InprocServer32", u"ThreadingModel", u"Both"},
      {clsid + u"\\TypeLib", nullptr, platform::com::GuidText(MakeGuid("56BF72F1-C336-42C9-A903-B730B70A3D99"))},
      {u"zedidororud.logs\\CurVer", nullptr, u"zedidororud.logs.1"},
      {u"zedidororud.logs.1", nullptr, u"Logs Class"},
      {u"zedidororud.logs.1\\CLSID", nullptr, platform::com::GuidText(CLSID_Logs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.path));
    EXPECT_EQ(c.text, ClassesText(c.path, c.name));
  }
}

}  // namespace
