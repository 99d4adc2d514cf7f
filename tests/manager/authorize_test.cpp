// Authorisation of a Manager object: which client modules it accepts, what
// it reports, when it fails, and the settings it loads.
#include <sys/stat.h>

#include <functional>
#include <string>

#include "manager/module_ids.h"
#include "platform/registry/storage.h"
#include "support/database_settings.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/manager/in_process.h"

// ATL's CComObject counts its live objects in the one global module, so the program has to define
// it.
CAtlModule g_testModule;

namespace {

using kalvex::test::InProcessManager;
using kalvex::test::kGuiModuleId;
using Qub::Manager::ClientComponent;
using Qub::Manager::ModuleIdentifier;

std::string Utf8(std::u16string_view text) { return platform::com::Utf16ToUtf8(text); }

// The tests compare entries whole, so these texts have to match the Manager's wording to the
// letter.
std::string Start(const std::string& name) { return "Начало авторизации модуля \"" + name + "\""; }
std::string Success(const std::string& name) { return "Авторизация модуля \"" + name + "\" прошла успешно"; }
std::string Refusal(const std::string& name) { return "Запрос авторизации модуля \"" + name + "\" отклонён"; }
// Comes second when the settings cannot be loaded, after the entry that names the cause.
std::string LoadFailure(const std::string& name) {
  return "Ошибка чтения параметров при авторизации клиента \"" + name + "\".";
}

constexpr char16_t kListedModule[] = u"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
// Lowers only the letters A to F; digits and hyphens stay. The result is the same identifier to a
// reader but a different string to a comparison that minds letter case.
const std::u16string kGuiLower = [] {
  std::u16string text(kGuiModuleId);
  for (char16_t& c : text) c = (c >= u'A' && c <= u'F') ? static_cast<char16_t>(c - u'A' + u'a') : c;
  return text;
}();

// Tests take the number of entries before a call and pass it to Texts afterwards, so they see only
// what that call wrote.
class Authorization : public InProcessManager {
 public:  // the cases of a table reach the helpers through a reference
  void SetUp() override {
    InProcessManager::SetUp();
    Restore();
    // An accepted first call registers the object's event source, so that
    // the entries of the calls under test reach the file.
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    ASSERT_EQ(VARIANT_TRUE, m_accepted);
  }
  // A test may end with the file read-only or a registry value gone, so the state is put back
  // before the base class takes its fixture down.
  void TearDown() override {
    Restore();
    InProcessManager::TearDown();
  }
  // Undoes what the failure cases change. The file is made writable first because the last two
  // steps write to the database, and the settings are reset only after the key material is back,
  // so that they are not read from the damaged values.
  void Restore() {
    chmod(m_setup.DatabasePath().c_str(), 0644);
    m_setup.WriteKeyMaterial();
    Qub::internal::ResetDatabaseSettingsForTesting();
    m_setup.ResetSettingsRow(true);
    m_setup.Exec("DELETE FROM USysTable11");
  }
  // The column holds enciphered text, so the identifier goes through EncText. It is stored exactly
  // as given, letter case included.
  void List(const std::u16string& module) {
    m_setup.Exec("INSERT INTO USysTable11(Field1) VALUES('" + m_setup.EncText(module) + "')");
  }
  // Field 5 of an entry is its text; field 4, which the SID test reads, is the user's SID.
  std::vector<std::string> Texts(size_t from) const {
    std::vector<std::string> texts;
    for (const auto& fields : EntryFields(from)) texts.push_back(fields[5]);
    return texts;
  }
};

// A refusal is not an error: the call returns S_OK and tells the outcome through m_accepted,
// IsAuthorised and the second entry.
TEST_F(Authorization, ModulesAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::u16string module;
    std::function<void(Authorization&)> setup;
    bool accepted;
    std::string shown;  // the name the entries show
  };
  // Built-in modules are shown by name, others by their first eight characters and an ellipsis.
  // Being built in is not enough to be accepted: INIT has a name but is refused until the table
  // lists it. The lower-case GUI identifier matches no built-in one, so it is masked, and it too
  // needs its own row.
  const Case cases[] = {
      {"GUI", ModuleIdentifier(ClientComponent::kGui), nullptr, true, "GUI"},
      {"FILTER", ModuleIdentifier(ClientComponent::kFilter), nullptr, true, "FILTER"},
      {"SERVICE TARN THREAD", ModuleIdentifier(ClientComponent::kServiceTarnThread), nullptr, true,
       "SERVICE TARN THREAD"},
      {"TRAY", ModuleIdentifier(ClientComponent::kTray), nullptr, true, "TRAY"},
      {"letter case differs", kGuiLower, nullptr, false, "7a172ef4…"},
      {"letter case differs, listed", kGuiLower, [](Authorization& t) { t.List(kGuiLower); }, true, "7a172ef4…"},
      {"listed in the table", kListedModule, [](Authorization& t) { t.List(kListedModule); }, true, "0F1E2D3C…"},
      {"installer", ModuleIdentifier(ClientComponent::kInit), nullptr, false, "INIT"},
      {"installer, listed", ModuleIdentifier(ClientComponent::kInit),
       [](Authorization& t) { t.List(ModuleIdentifier(ClientComponent::kInit)); }, true, "INIT"},
      {"unknown", kListedModule, nullptr, false, "0F1E2D3C…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the row of "listed in the table" would still be there for "unknown", which uses
    // the same identifier and expects a refusal.
    m_setup.Exec("DELETE FROM USysTable11");
    if (c.setup) c.setup(*this);
    const size_t before = m_setup.Entries().size();
    // Starts from the opposite of a refusal, so that VARIANT_FALSE can only come from the call
    // itself.
    m_accepted = VARIANT_TRUE;
    EXPECT_EQ(S_OK, Authorize(c.module.c_str()));
    EXPECT_EQ(c.accepted ? VARIANT_TRUE : VARIANT_FALSE, m_accepted);
    EXPECT_EQ(c.accepted, Object().IsAuthorised());
    // Compared as a whole list: the start entry, then exactly one outcome entry and nothing more.
    const std::vector<std::string> expected = {Start(c.shown), c.accepted ? Success(c.shown) : Refusal(c.shown)};
    EXPECT_EQ(expected, Texts(before));
    // The identifier of a module that is not a built-in one never appears.
    for (const auto& text : Texts(before)) EXPECT_EQ(std::string::npos, text.find(Utf8(kListedModule)));
  }
}

// Each case breaks one thing the authorisation depends on, then expects its result code and its
// entries in order. When the settings cannot be loaded there are two entries after the start: the
// cause, then the general load failure.
TEST_F(Authorization, Failures) {
  struct Case {
    const char* name;
    std::function<void(Authorization&)> setup;
    HRESULT hr;
    std::vector<std::string> entries;  // after the start entry
  };
  // A path beside the real database at which no file is made, so the real file stays untouched.
  const std::string missing = m_setup.DatabasePath() + ".missing";
  const Case cases[] = {
      {"no key material",
       [](Authorization& t) {
         // The settings are reset after each registry change in these cases; otherwise the values
         // read by the accepted call before could still be in use.
         t.m_setup.DeleteValue(u"Vrel Administrator");
         Qub::internal::ResetDatabaseSettingsForTesting();
       },
       E_FAIL,
       {"Ошибочные параметры, авторизация не пройдена"}},
      {"no database file",
       [&](Authorization&) {
         HKEY key = nullptr;
         RegOpenKeyExW(HKEY_LOCAL_MACHINE, kalvex::test::ManagerSetup::kProductKey, 0, KEY_ALL_ACCESS, &key);
         const std::u16string path = platform::com::Utf8ToUtf16(missing);
         // The size is in bytes and includes the terminating null: a path of 20 characters is
         // written as 2 * 21 = 42 bytes.
         RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                        static_cast<DWORD>(2 * (path.size() + 1)));
         RegCloseKey(key);
         Qub::internal::ResetDatabaseSettingsForTesting();
       },
       E_FAIL,
       {"БД отсутствует или повреждена"}},
      {"read-only database file", [](Authorization& t) { chmod(t.m_setup.DatabasePath().c_str(), 0444); }, E_FAIL,
       {"Запись в файл БД запрещена"}},
      {"cipher cannot be keyed",
       [](Authorization&) {
         HKEY key = nullptr;
         RegOpenKeyExW(HKEY_LOCAL_MACHINE, kalvex::test::ManagerSetup::kProductKey, 0, KEY_ALL_ACCESS, &key);
         const char damaged[] = "AAAAAAAAAAAAAAAAAAAAAA==";
         RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(damaged), sizeof damaged);
         RegCloseKey(key);
         Qub::internal::ResetDatabaseSettingsForTesting();
       },
       E_FAIL,
       {"Криптографическая ошибка при установке пароля.",
        "Криптографическая ошибка во время авторизации модуля: Криптографическая ошибка при установке пароля."}},
      {"no settings row", [](Authorization& t) { t.m_setup.Exec("DELETE FROM USysTable1"); }, E_FAIL,
       {"Ошибка чтения настроек из БД", LoadFailure("GUI")}},
      {"settings name no server", [](Authorization& t) { t.m_setup.Exec("UPDATE USysTable1 SET Field9=99"); },
       E_FAIL, {"Ошибка чтения адреса сервера ТАРН", LoadFailure("GUI")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    // Authorises successfully first, so the refused state checked below has to come from the
    // failing call and not from an object that was never accepted.
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    c.setup(*this);
    // Taken after the good call and the setup, whose entries must not count as those of the
    // failure.
    const size_t before = m_setup.Entries().size();
    m_accepted = VARIANT_TRUE;
    EXPECT_EQ(c.hr, Authorize(kGuiModuleId));
    // A failed authorisation leaves the object refused, whatever step failed.
    EXPECT_EQ(VARIANT_FALSE, m_accepted);
    EXPECT_FALSE(Object().IsAuthorised());
    std::vector<std::string> expected = {Start("GUI")};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(expected, Texts(before));
    // And the gate holds.
    LONG locality = -1;
    // Other methods depend on the authorisation: get_Locality now denies access and leaves the
    // caller's variable at its starting -1.
    EXPECT_EQ(E_ACCESSDENIED, Manager()->get_Locality(&locality));
    EXPECT_EQ(-1, locality);
  }
}

// The SID text from the client is used in the entries only if it is a valid SID. For bad text or
// none, the entries carry the SID of the process user.
TEST_F(Authorization, EntriesCarryTheClientSidAndNeverLocalSystemForBadText) {
  const std::string processSid = platform::com::Utf16ToUtf8(Qub::GetProcessUserSid().Sid());
  struct Case {
    const char* name;
    const char16_t* usid;
    std::string entrySid;
  };
  const Case cases[] = {
      {"a SID", u"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {"not a SID", u"not a sid", processSid},
      {"none", nullptr, processSid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_setup.Entries().size();
    EXPECT_EQ(S_OK, Authorize(kGuiModuleId, c.usid));
    EXPECT_EQ(VARIANT_TRUE, m_accepted);
    // The object keeps the text as it was passed, even "not a sid", and an empty string for null.
    // Only the entry's SID field falls back.
    EXPECT_EQ(c.usid != nullptr ? std::u16string(c.usid) : std::u16string(), Object().m_identity.m_strSid);
    const auto entries = EntryFields(before);
    // Two entries, start and success. The assertion is fatal because the loop below would pass on
    // an empty list.
    ASSERT_EQ(2u, entries.size());
    for (const auto& fields : entries) EXPECT_EQ(c.entrySid, fields[4]);
  }
}

// Only the value 1 turns the entries on. With 2 and with 0 a failing method must leave no entry,
// and with 1 exactly one.
TEST_F(Authorization, DebugSwitchRegistersTheSourceOnlyWhenOne) {
  for (const LONG value : {2, 0, 1}) {
    SCOPED_TRACE(value);
    m_setup.SetSetting("Field4", m_setup.EncInt(value));
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    // Counted after Authorize, so that only an entry of PutPorts can show up.
    const size_t before = m_setup.Entries().size();
    // A count of 100 is more than PutPorts accepts, which makes it an easy way to get a failure
    // that would be logged.
    INT ports[100] = {};
    INT count = 100;
    EXPECT_EQ(E_FAIL, Manager()->PutPorts(&count, ports));
    EXPECT_EQ(value == 1 ? std::vector<std::string>{"Слишком много портов"} : std::vector<std::string>{},
              Texts(before));
  }
}

// The period is in minutes while times are in days, so 10.0 / 1440 is ten minutes. Of a period of
// 30 set ten minutes ago, 20 are left, and the time moves up to now. Set a whole day ago, 1440
// minutes, the period has run out and becomes 0, also as of now. With no period there is nothing
// to count down, and the stored time stays as it was.
TEST_F(Authorization, LoadsTheSettingsAndWhatIsLeftOfThePeriod) {
  // The test and the loader have to see the same time: the tolerance of 1e-9 day is less than a
  // tenth of a millisecond.
  SetClock(28, 10, 0);
  const DATE now = platform::com::LocalNow();
  struct Case {
    const char* name;
    double period;
    DATE setTime;
    double expectedPeriod;
    DATE expectedTime;
  };
  const Case cases[] = {
      {"period ended", 30, now - 1.0, 0, now},
      {"ten minutes gone", 30, now - 10.0 / 1440, 20, now},
      {"no period", 0, now - 1.0, 0, now - 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_setup.SetSetting("Field6", m_setup.EncInt(2));
    m_setup.SetSetting("Field5", m_setup.EncInt(0x2000003));
    m_setup.SetSetting("Field13", m_setup.EncInt(Pause));
    m_setup.SetSetting("Field14", m_setup.EncDouble(c.period));
    m_setup.SetSetting("Field15", m_setup.EncDouble(c.setTime));
    m_setup.SetSetting("Field19", m_setup.EncText(u"proxy.example"));
    m_setup.SetSetting("Field20", m_setup.EncInt(3128));
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    EXPECT_EQ(2, Object().m_locality);
    EXPECT_EQ(0x2000003, Object().m_version);
    // The filter state is loaded as stored in all three cases; a period that has ended does not
    // change it here.
    EXPECT_EQ(Pause, Object().m_statusFilter);
    EXPECT_NEAR(c.expectedPeriod, Object().m_statusPeriod, 1e-9);
    EXPECT_NEAR(c.expectedTime, Object().m_statusTime, 1e-9);
    EXPECT_EQ(u"proxy.example", Object().m_httpProxyHost);
    EXPECT_EQ(3128, Object().m_httpProxyPort);
    EXPECT_EQ(u"127.0.0.1", Object().m_serverAddress);
    EXPECT_EQ(8080, Object().m_serverPort);
    // The row itself is not written by the loader.
    EXPECT_EQ(c.period, m_setup.Setting<double>("Field14"));
  }
}

// A registry that another process holds busy leaves the module identifiers
// unknown: a module is then neither accepted by a default identifier (which
// the setting may have replaced) nor refused; the call fails busy.
TEST_F(Authorization, BusyRegistryAcceptsNoModuleByItsDefault) {
  // Sets the identifier that stands for the GUI module, or deletes the value when given null so
  // that the default applies again. A failed ASSERT_EQ in here leaves only the lambda; the test
  // goes on.
  const auto setGui = [](const char16_t* id) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kalvex::test::ManagerSetup::kProductKey, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key));
    if (id != nullptr) {
      RegSetValueExW(key, u"Module GUI", 0, REG_SZ, reinterpret_cast<const BYTE*>(id),
                     static_cast<DWORD>(2 * (std::char_traits<char16_t>::length(id) + 1)));
    } else {
      RegDeleteValueW(key, u"Module GUI");
    }
    RegCloseKey(key);
  };
  // Gives the GUI another identifier, so that accepting the default one during the hold would be
  // plainly wrong.
  setGui(kListedModule);
  ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
  ASSERT_EQ(VARIANT_FALSE, m_accepted);  // the setting replaced the default

  // A process of the registry's own account holds it exclusively, as a
  // writer in the middle of its commit does, past the busy time-out.
  kalvex::test::ExclusiveHold holder(platform::registry::RegistryPath());
  ASSERT_TRUE(holder.holding());
  const size_t before = m_setup.Entries().size();
  // The call must write the refusal even though it fails before it can tell which module is
  // asking.
  m_accepted = VARIANT_TRUE;
  const HRESULT busy = HRESULT_FROM_WIN32(ERROR_BUSY);
  EXPECT_EQ(busy, Authorize(kGuiModuleId));
  EXPECT_EQ(VARIANT_FALSE, m_accepted);
  EXPECT_FALSE(Object().IsAuthorised());
  CStringW busyText;
  FormatComError(busyText, _com_error(busy));
  std::string busyEntry;  // as the event-log file holds it
  // The file keeps an entry on one line, so a line break in the error text stands there as a
  // backslash followed by the letter n.
  for (const char c : Utf8(std::u16string_view(busyText))) busyEntry += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The name of a module that could not be told is masked.
  EXPECT_EQ((std::vector<std::string>{Start("7A172EF4…"), busyEntry}), Texts(before));
  // The hold has to end before the next call, which needs to read the identifiers.
  holder.Release();

  EXPECT_EQ(S_OK, Authorize(kListedModule));
  EXPECT_EQ(VARIANT_TRUE, m_accepted);
  // Entries 0 and 1 belong to the busy call, so 2 is the start entry of this one. It says GUI
  // instead of a masked identifier because the setting can be read again.
  EXPECT_EQ(Start("GUI"), Texts(before).at(2));
  // The value would outlast the test, and SetUp of the next one needs the default GUI identifier
  // to be accepted.
  setGui(nullptr);
}

// Needs no fixture: the null result pointer is rejected on an object with no database prepared for
// it. CreateInstance hands the object over with a reference count of 0, hence the AddRef; the
// Release then destroys it.
TEST(AuthorizationArguments, NullResultPointer) {
  CComObject<Qub::Manager::CManager>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<Qub::Manager::CManager>::CreateInstance(&object));
  object->AddRef();
  EXPECT_EQ(E_POINTER, object->Authorize(nullptr, nullptr, nullptr));
  object->Release();
}

}  // namespace
