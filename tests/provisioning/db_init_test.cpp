// Database initialisation through the registered module, as the installer
// reaches it: IDBInit on a Manager made by CoCreateInstance, a database
// made from the shipped schema, the product key of a temporary registry.
// Stored values are checked decrypted, with keys derived from the password
// as the installer's are.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "platform/com/guid.h"
#include "support/data_source.h"
#include "support/database_settings.h"
#include "support/event_log.h"
#include "tests/provisioning/provisioning_world.h"

namespace kalvex::test {
namespace {

// Initialises fresh databases through IDBInit as the installer does, then reads the rows directly
// and decrypts them with keys made from the password. ProvisioningWorld supplies the registry, the
// database files and the event log for the whole process, so tests count log entries from a mark
// taken just before the call. NewDatabase must come before Init, which gets no path and works on
// the database that the registry names. Refusal tests compare dumps and key material from before
// and after. Later tests go on to InitGroup, which adds the file type catalogue.
constexpr char16_t kPassword[] = u"Пароль установки 1";
constexpr char16_t kServer[] = u"tarn.example.invalid";

class DBInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module has to be registered before the first CoCreateInstance, and each test then starts
    // on an empty database of its own.
    m_world.RegisterModule(KALVEX_MODULE_PATH);
    m_database = m_world.NewDatabase();
  }

  // A new Manager's installer interface.
  CComPtr<IDBInit> NewInstaller() {
    // The object is created through IAuthorize and then asked for IDBInit. If creation fails, the
    // result is a null pointer; callers going through Init get E_UNEXPECTED for it, a code that
    // none of the tests expects.
    CComPtr<IAuthorize> authorize;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &authorize));
    CComPtr<IDBInit> init;
    if (authorize) {
      EXPECT_EQ(S_OK, authorize->QueryInterface(&init));
    }
    return init;
  }

  HRESULT Init(LONG locality = 2, const char16_t* password = kPassword, const char16_t* server = kServer,
               INT port = 8080, VARIANT_BOOL safeSearch = VARIANT_FALSE, const char16_t* progID = kInstallerId) {
    // The objects stay until the test ends, so that the entries of their
    // release do not mix with those of the calls.
    CComPtr<IDBInit> installer = NewInstaller();
    m_installers.push_back(installer);
    return installer ? CallInit(installer, progID, locality, password, server, port, safeSearch) : E_UNEXPECTED;
  }

  // The name of the built-in policy as a new administrator reads it.
  std::u16string BuiltInPolicyName() {
    // Reads through a second, separately authorised object. A correct name therefore proves more
    // than the stored row: the registry keys open the database, and the stored locality picks the
    // language of the text.
    CComPtr<IManager2> manager = NewAdministrator<IManager2>();
    if (!manager) return u"<no manager>";
    CComPtr<IPolicy> policy;
    EXPECT_EQ(S_OK, manager->GetPolicy(kBuiltInGuid, &policy));
    if (!policy) return u"<no policy>";
    _POLICY_INFO info{};
    EXPECT_EQ(S_OK, policy->get_Params(&info));
    // The two strings in the structure belong to the caller. The name is copied first, then both
    // are freed; a null name becomes an empty string.
    std::u16string name = info.m_name != nullptr ? std::u16string(info.m_name) : u"";
    SysFreeString(info.m_name);
    SysFreeString(info.m_description);
    return name;
  }

  // Returns the value as stored, mostly cipher text, and always from m_database. Tests that keep
  // their new database in a local variable use QueryDirect instead.
  std::string Setting(const char* column) { return QueryDirect(m_database, std::string("SELECT ") + column + " FROM USysTable1"); }

  ProvisioningWorld& m_world = ProvisioningWorld::Get();
  std::string m_database;
  std::vector<CComPtr<IDBInit>> m_installers;
};

TEST_F(DBInitTest, InitWritesTheRowsOfANewDatabase) {
  const size_t before = m_world.Entries().size();
  ASSERT_EQ(S_OK, Init());
  EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", "Инициализация БД успешно завершена"}),
            m_world.EntriesSince(before));

  struct TableCount {
    const char* table;
    LONG rows;
  };
  // The 56 texts follow from the other rows: the policy and the 13 ports have a name and a
  // description each, which makes 28 string ids, and each id is stored in two languages.
  for (const TableCount& c : {TableCount{"USysTable14", 1}, {"USysTable1", 1}, {"USysTable25", 7}, {"USysTable5", 4},
                              {"USysTable4", 1}, {"USysTable9", 1}, {"USysTable2", 7}, {"USysTable22", 13},
                              {"USysTable33", 1}, {"USysTable32", 56}, {"USysTable19", 0}, {"USysTable20", 0}}) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(c.rows, Count(m_database, c.table));
  }
  PasswordCipher cipher(kPassword);

  const auto servers = Rows(m_database, "SELECT Field1,Field2,Field3,Field4 FROM USysTable14");
  ASSERT_EQ(1u, servers.size());
  // The first column is a generated id and is left out of the comparison. It is checked further
  // down, where Field9 of the settings row must refer to it.
  EXPECT_EQ((std::vector<std::string>{"tarn.example.invalid", "8080", "1"}),
            std::vector<std::string>(servers[0].begin() + 1, servers[0].end()));

  // The settings row.
  EXPECT_EQ("", Setting("Field3"));
  EXPECT_EQ(0, cipher.Dec<BYTE>(Setting("Field4")));
  EXPECT_EQ(0x2000003, cipher.Dec<LONG>(Setting("Field5")));
  EXPECT_EQ(2, cipher.Dec<LONG>(Setting("Field6")));
  EXPECT_EQ(servers[0][0], Setting("Field9"));
  EXPECT_EQ(2, cipher.Dec<LONG>(Setting("Field13")));
  EXPECT_EQ(0, cipher.Dec<LONG>(Setting("Field14")));
  // The time of the call is not known exactly, so only a lower bound is checked.
  EXPECT_GT(cipher.Dec<double>(Setting("Field15")), 46000.0);  // set now
  EXPECT_EQ(0, cipher.Dec<BYTE>(Setting("Field16")));
  EXPECT_EQ(1, cipher.Dec<SHORT>(Setting("Field17")));
  EXPECT_EQ("", Setting("Field19"));
  EXPECT_EQ(0, cipher.Dec<LONG>(Setting("Field20")));
  EXPECT_EQ("", Setting("Field21"));
  EXPECT_EQ(0, cipher.Dec<LONG>(Setting("Field22")));

  // The whole week, for the filter and for the built-in policy.
  std::vector<std::vector<LONG>> filterTimes;
  for (const auto& row : Rows(m_database, "SELECT Field2,Field3,Field4 FROM USysTable25 ORDER BY Field1")) {
    filterTimes.push_back({cipher.Dec<LONG>(row[0]), cipher.Dec<LONG>(row[1]), cipher.Dec<LONG>(row[2])});
  }
  // Each row is a day, a start and an end in seconds; 86400 is 24 * 3600, so a row covers its day
  // from midnight to midnight.
  const std::vector<std::vector<LONG>> week = {{0, 0, 86400}, {1, 0, 86400}, {2, 0, 86400}, {3, 0, 86400},
                                               {4, 0, 86400}, {5, 0, 86400}, {6, 0, 86400}};
  EXPECT_EQ(week, filterTimes);

  // The actions, in order, and the built-in policy on "Block and save".
  const auto actions = Rows(m_database, "SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable5 ORDER BY Field1");
  ASSERT_EQ(4u, actions.size());
  struct ActionRow {
    LONG allow, monitoring;
    std::u16string english, russian;
    bool operator==(const ActionRow&) const = default;
  };
  std::vector<ActionRow> actionRows;
  for (const auto& row : actions) {
    actionRows.push_back({cipher.Dec<LONG>(row[1]), cipher.Dec<LONG>(row[2]), cipher.DecText(row[3]),
                          cipher.DecText(row[4])});
  }
  EXPECT_EQ((std::vector<ActionRow>{{0, 0, u"Block", u"Блокировать без записи в журнал"},
                                    {0, 1, u"Block and save", u"Блокировать и записать в журнал"},
                                    {1, 0, u"Allow", u"Разрешить без записи в журнал"},
                                    {1, 1, u"Allow and save", u"Разрешить и записать в журнал"}}),
            actionRows);
  // Sorted by id, the second action is "Block and save". Its generated id is kept because the
  // policy row refers to it in three columns.
  const std::string blockAndSave = actions[1][0];

  // The columns are read in order, so policy[n] holds Field(n+1): policy[8] is Field9 and
  // policy[16] is Field17. Inserting a column into this list shifts each index after it.
  const auto policies = Rows(m_database,
                             "SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,"
                             "Field12,Field13,Field14,Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM "
                             "USysTable4");
  ASSERT_EQ(1u, policies.size());
  const std::vector<std::string>& policy = policies[0];
  EXPECT_EQ(blockAndSave, policy[1]);
  EXPECT_EQ(blockAndSave, policy[2]);
  // These two are plain string ids, not cipher text: 1 is the policy's name and 2 its description,
  // as the first four text rows below show.
  EXPECT_EQ("1", policy[3]);
  EXPECT_EQ("2", policy[4]);
  EXPECT_EQ(blockAndSave, policy[8]);
  // DenyBanner, AllowCookies, Standard; ViewHtmlInfo, PostQuery, ProcessingURL, DynamicFiltration,
  // ContentFiltering; StealthMode.
  const std::vector<LONG> flags = {cipher.Dec<LONG>(policy[5]),  cipher.Dec<LONG>(policy[6]),
                                   cipher.Dec<LONG>(policy[7]),  cipher.Dec<LONG>(policy[9]),
                                   cipher.Dec<LONG>(policy[10]), cipher.Dec<LONG>(policy[11]),
                                   cipher.Dec<LONG>(policy[12]), cipher.Dec<LONG>(policy[13]),
                                   cipher.Dec<LONG>(policy[16])};
  EXPECT_EQ((std::vector<LONG>{1, 1, 1, 1, 0, 1, 1, 1, 0}), flags);
  EXPECT_EQ("", policy[14]);
  EXPECT_EQ("", policy[15]);
  EXPECT_EQ(u"{25D8A183-6F75-4F9E-9611-9D212E910A70}", cipher.DecText(policy[17]));
  EXPECT_EQ(u"{00000000-0000-0000-0000-000000000000}", cipher.DecText(policy[18]));
  EXPECT_EQ(0, cipher.Dec<SHORT>(policy[19]));
  EXPECT_EQ(0.0, cipher.Dec<double>(policy[20]));
  EXPECT_EQ(policy[0], QueryDirect(m_database, "SELECT Field1 FROM USysTable9"));
  for (const auto& row : Rows(m_database, "SELECT Field2 FROM USysTable2")) EXPECT_EQ(policy[0], row[0]);

  // The texts: (string id, locality, text) in row order.
  std::vector<std::tuple<LONG, LONG, std::u16string>> strings;
  for (const auto& row : Rows(m_database, "SELECT Field2,Field3,Field4 FROM USysTable32 ORDER BY Field1")) {
    // The string id is stored in plain form so that rows can be found by it, while locality and
    // text are encrypted. TextOf further down relies on the same split.
    strings.emplace_back(std::stol(row[0]), cipher.Dec<LONG>(row[1]), cipher.DecText(row[2]));
  }
  ASSERT_EQ(56u, strings.size());
  using Text = std::tuple<LONG, LONG, std::u16string>;
  // Texts are written in groups of four: name and description in locality 1, then the same two ids
  // in locality 2. Group 0 is the policy and group k is port k, so the last port fills rows 52 to
  // 55.
  EXPECT_EQ(Text(1, 1, u"Все запрещено"), strings[0]);
  EXPECT_EQ(Text(2, 1,
                 u"Доступ запрещен ко всем доменным адресам. Статистика запросов ведется. Режим фильтрации "
                 u"встроенный, редактированию не подлежит."),
            strings[1]);
  EXPECT_EQ(Text(1, 2, u"Block access"), strings[2]);
  EXPECT_EQ(Text(2, 2, u"Deny access to all URLs. Statistics are disabled. This is built-in policy and it's not editing."),
            strings[3]);

  // The ports, in order, each with two consecutive string ids, name first.
  const auto ports = Rows(m_database, "SELECT Field2,Field3,Field4 FROM USysTable22 ORDER BY Field1");
  std::vector<LONG> numbers;
  for (const auto& row : ports) {
    numbers.push_back(cipher.Dec<LONG>(row[0]));
    // A port's description id is its name id plus one, which holds only if both are drawn one
    // after the other.
    EXPECT_EQ(std::stol(row[1]) + 1, std::stol(row[2]));
  }
  EXPECT_EQ((std::vector<LONG>{110, 109, 143, 220, 406, 585, 993, 995, 25, 174, 209, 465, 587}), numbers);
  EXPECT_EQ("3", ports[0][1]);
  // The policy takes ids 1 and 2, so the first port starts at 3 and the thirteenth at 3 + 2 * 12 =
  // 27. Its description is then 28, the id of the last text row.
  EXPECT_EQ("27", ports[12][1]);
  EXPECT_EQ(Text(3, 1, u"Прием/отправка: POP3"), strings[4]);
  EXPECT_EQ(Text(4, 1, u"Прием почтовых сообщений через все почтовые программы\nпо протоколу POP3"), strings[5]);
  EXPECT_EQ(Text(3, 2, u"Receiving/Sending: POP3"), strings[6]);
  EXPECT_EQ(Text(4, 2, u"Receiving mail using POP3 protocol"), strings[7]);
  EXPECT_EQ(Text(28, 2, u"submission"), strings[55]);

  // The switch row of the built-in policy.
  const auto switches = Rows(m_database, "SELECT Field2 FROM USysTable33");
  ASSERT_EQ(1u, switches.size());
  EXPECT_EQ(policy[0], switches[0][0]);
}

TEST_F(DBInitTest, KeyMaterialOpensTheDatabaseForEveryLaterObject) {
  ASSERT_EQ(S_OK, Init());
  const auto material = m_world.KeyMaterial();
  // The first two values are the key blob in the two registry views, the last two are "Settings"
  // in the same views. They are optional, so this must hold before they are dereferenced below.
  ASSERT_TRUE(material[0] && material[1] && material[2] && material[3]);
  // The same blob and the same "Settings" in both views.
  EXPECT_EQ(16u, material[0]->size());
  EXPECT_EQ(*material[0], *material[1]);
  EXPECT_EQ(*material[2], *material[3]);
  // "Settings" is Base64 text and one zero byte.
  const std::vector<BYTE>& settings = *material[2];
  // At least one character and the closing zero; this also makes end() - 1 below a valid position.
  ASSERT_GE(settings.size(), 2u);
  EXPECT_EQ(0, settings.back());
  const std::string text(settings.begin(), settings.end() - 1);
  EXPECT_EQ(std::string::npos,
            text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));

  // Keys from the reversed blob decrypt it to the password.
  std::vector<BYTE> reversed(material[0]->rbegin(), material[0]->rend());
  CColumnCrypto admin;
  ASSERT_EQ(1, admin.DeriveKeys(reversed.data(), static_cast<DWORD>(reversed.size())));
  CStringW password;
  admin.DecryptStr(password, text.c_str());
  EXPECT_EQ(std::u16string(kPassword), std::u16string(password));

  EXPECT_EQ(u"Block access", BuiltInPolicyName());
}

TEST_F(DBInitTest, LocalityIsStoredAsGiven) {
  struct Case {
    LONG locality;
    const char16_t* name;
  };
  // Locality 7 has no texts. It is stored unchanged all the same, and the policy then reads with
  // an empty name instead of failing.
  for (const Case& c : {Case{1, u"Все запрещено"}, Case{2, u"Block access"}, Case{7, u""}}) {
    SCOPED_TRACE(c.locality);
    const std::string database = m_world.NewDatabase();
    ASSERT_EQ(S_OK, Init(c.locality));
    EXPECT_EQ(c.locality, PasswordCipher(kPassword).Dec<LONG>(QueryDirect(database, "SELECT Field6 FROM USysTable1")));
    EXPECT_EQ(c.name, BuiltInPolicyName());
  }
}

TEST_F(DBInitTest, ArgumentsAreStoredAsTheInstallerStoresThem) {
  // The server address is cut to 511 characters without an error, as the third case shows with
  // 600.
  const std::u16string longServer(600, u's');
  struct Case {
    const char* name;
    VARIANT_BOOL safeSearch;
    std::u16string server;
    BYTE storedSafeSearch;
    std::string storedServer;
  };
  // VARIANT_TRUE is -1, and only that exact value switches safe search on. A caller passing 1 gets
  // the setting stored as 0.
  const Case cases[] = {
      {"VARIANT_TRUE", VARIANT_TRUE, u"a.invalid", 1, "a.invalid"},
      {"one is not VARIANT_TRUE", 1, u"", 0, ""},
      {"false, a long server address", VARIANT_FALSE, longServer, 0, std::string(511, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = m_world.NewDatabase();
    ASSERT_EQ(S_OK, Init(2, kPassword, c.server.c_str(), 1, c.safeSearch));
    EXPECT_EQ(c.storedSafeSearch,
              PasswordCipher(kPassword).Dec<BYTE>(QueryDirect(database, "SELECT Field16 FROM USysTable1")));
    EXPECT_EQ(c.storedServer, QueryDirect(database, "SELECT Field2 FROM USysTable14"));
  }
}

TEST_F(DBInitTest, OnlyTheInstallerIdentifierIsAccepted) {
  // Without "DB" a call that read the registry would fail with another entry.
  m_world.DeleteValue(u"DB");
  const auto keys = m_world.KeyMaterial();
  std::u16string otherCase(kInstallerId);
  // Changes ASCII letters only: 'a' (97) becomes 'A' (65), while digits and punctuation stay. The
  // result differs from the accepted identifier in case alone, so its refusal shows that the
  // comparison is case-sensitive.
  std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(),
                 [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
  // The cast is needed because a bare nullptr has a type of its own, and the list could then not
  // be deduced as one of pointers.
  for (const char16_t* progID : {otherCase.c_str(), u"", static_cast<const char16_t*>(nullptr), kGuiId}) {
    SCOPED_TRACE(progID != nullptr ? platform::com::Utf16ToUtf8(progID) : "null");
    const size_t before = m_world.Entries().size();
    EXPECT_EQ(E_FAIL, Init(2, kPassword, kServer, 8080, VARIANT_FALSE, progID));
    EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", "Ошибка авторизации инсталятора"}),
              m_world.EntriesSince(before));
  }
  // The identifier is checked before anything is written, so neither the registry keys nor the
  // database may change.
  EXPECT_EQ(keys, m_world.KeyMaterial());
  EXPECT_EQ(0, Count(m_database, "USysTable1"));
}

TEST_F(DBInitTest, AFilledDatabaseIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    LONG servers;  // rows of USysTable14 afterwards
  };
  // A row in either table is enough for a refusal. The second case has no server row, so a check
  // of USysTable14 alone would let it through.
  const Case cases[] = {
      {"a server row", [](const std::string& path) {
         ExecDirect(path, "INSERT INTO USysTable14(Field2,Field3,Field4) VALUES('old.invalid',1,5)");
       }, 1},
      {"a settings row only", [](const std::string& path) {
         ExecDirect(path, "INSERT INTO USysTable1(Field3,Field9) VALUES('',7)");
       }, 0},
      {"an initialised database", [this](const std::string&) { ASSERT_EQ(S_OK, Init()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = m_world.NewDatabase();
    c.prepare(database);
    // Dump, keys and log mark are taken after prepare, because the third case runs a full Init
    // there, which writes all three.
    const std::string dump = DumpDatabase(database);
    const auto keys = m_world.KeyMaterial();
    const size_t before = m_world.Entries().size();
    // Locality and password differ from those of the earlier Init. Had the refused call written
    // anything, the dump or the key material would show it.
    EXPECT_EQ(E_FAIL, Init(1, u"другой пароль"));
    EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", "БД не пуста! Возможно, система уже установлена"}),
              m_world.EntriesSince(before));
    EXPECT_EQ(dump, DumpDatabase(database));
    EXPECT_EQ(c.servers, Count(database, "USysTable14"));
    EXPECT_EQ(keys, m_world.KeyMaterial());
  }
}

TEST_F(DBInitTest, RegistryAndDatabaseFailuresWriteNothing) {
  const std::string noSchema = m_world.File("no_schema.db");
  std::ofstream(noSchema).close();  // an empty file: a database without tables
  Qub::OLEDB::OLEDBDataSource probe;
  const std::string missing = m_world.File("missing.db");
  // Opening the missing file directly gives the error code that Init is expected to pass on, so
  // the test does not have to name it.
  const HRESULT missingHr = probe.Open(CStringW(Qub::BuildConnectionString(platform::com::Utf8ToUtf16(missing))));
  ASSERT_TRUE(FAILED(missingHr));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    HRESULT result;
    std::string entry;
  };
  // The cases build on one another's registry state: the first removes "DB", the second writes it
  // again, and the third points it elsewhere. Each sets what it needs itself, so the order may
  // change.
  const Case cases[] = {
      {"no DB value", [this] { m_world.DeleteValue(u"DB"); }, E_FAIL, "Ошибка чтения из реестра значения пути к БД"},
      {"a DB value of 260 characters", [this] {
         // The 260 characters are stored as 520 bytes with no closing zero. Init must report this
         // like a value that is absent, not use a shortened path.
         const std::u16string path(260, u'x');
         m_world.SetValue(u"DB", REG_SZ, reinterpret_cast<const BYTE*>(path.data()), 2 * path.size());
       }, E_FAIL, "Ошибка чтения из реестра значения пути к БД"},
      {"a missing database file", [&] { m_world.PointAt(missing); }, missingHr, "Невозможно подключится к базе данных"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto keys = m_world.KeyMaterial();
    const size_t before = m_world.Entries().size();
    EXPECT_EQ(c.result, Init());
    EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", c.entry}), m_world.EntriesSince(before));
    EXPECT_EQ(keys, m_world.KeyMaterial());
  }
  // A failed open must not create the file, which SQLite would do if it were allowed to.
  EXPECT_NE(0, access(missing.c_str(), F_OK));

  // A file without the schema: the first query fails, as a database error.
  m_world.PointAt(noSchema);
  // Both marks are taken again, since the cases above have added log entries.
  const auto keys = m_world.KeyMaterial();
  const size_t before = m_world.Entries().size();
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, Init());
  const auto entries = m_world.EntriesSince(before);
  ASSERT_EQ(2u, entries.size());
  // The log text begins with a fixed prefix and goes on with the database engine's own message,
  // which names the first table queried. Only these two parts are compared.
  EXPECT_EQ(0u, entries[1].find("Ошибка при инициализации БД: ")) << entries[1];
  EXPECT_NE(std::string::npos, entries[1].find("no such table: USysTable14")) << entries[1];
  EXPECT_EQ(keys, m_world.KeyMaterial());
  EXPECT_EQ("", QueryDirect(noSchema, "SELECT name FROM sqlite_master"));
}

TEST_F(DBInitTest, PasswordLimits) {
  // The empty password keys the columns from no bytes, as later objects do.
  ASSERT_EQ(S_OK, Init(2, u""));
  EXPECT_EQ(2, PasswordCipher(u"").Dec<LONG>(QueryDirect(m_database, "SELECT Field6 FROM USysTable1")));
  EXPECT_EQ(u"Block access", BuiltInPolicyName());

  // 370 characters are the most whose encrypted form fits "Settings".
  const std::u16string longest(370, u'п');
  // Init refuses a filled database, so each further password needs a new one. Assigning the member
  // keeps the direct queries below on the same file.
  m_database = m_world.NewDatabase();
  ASSERT_EQ(S_OK, Init(1, longest.c_str()));
  // 1016 characters of Base64 and the closing zero byte.
  EXPECT_EQ(1017u, m_world.Value(u"Settings")->size());
  EXPECT_EQ(u"Все запрещено", BuiltInPolicyName());

  const std::u16string tooLong(371, u'п');
  m_database = m_world.NewDatabase();
  const auto keys = m_world.KeyMaterial();
  const size_t before = m_world.Entries().size();
  // One character more is refused before any row or registry value is written, so an overlong
  // password leaves the database ready for another attempt.
  EXPECT_EQ(E_INVALIDARG, Init(1, tooLong.c_str()));
  EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", "Ошибка установки пароля"}),
            m_world.EntriesSince(before));
  EXPECT_EQ(keys, m_world.KeyMaterial());
  EXPECT_EQ(0, Count(m_database, "USysTable14"));
}

TEST_F(DBInitTest, ARefusedInitLeavesAnAuthorisedObjectWorking) {
  ASSERT_EQ(S_OK, Init());
  CComPtr<IManager2> manager = NewAdministrator<IManager2>();
  CComPtr<IDBInit> init;
  // This is the same object as the manager, seen through its other interface, so the refused call
  // runs on an object that already holds an open session and keys.
  ASSERT_EQ(S_OK, manager->QueryInterface(&init));
  // The database is filled, so the call fails, but it carries another password. If the object took
  // over its keys before the refusal, the policy name below could no longer be decrypted.
  EXPECT_EQ(E_FAIL, CallInit(init, kInstallerId, 1, u"другой пароль", kServer, 1, VARIANT_FALSE));
  // Its session and cipher context are still those of the database.
  CComPtr<IPolicy> policy;
  ASSERT_EQ(S_OK, manager->GetPolicy(kBuiltInGuid, &policy));
  ASSERT_NE(nullptr, policy.p);
  _POLICY_INFO info{};
  ASSERT_EQ(S_OK, policy->get_Params(&info));
  EXPECT_EQ(u"Block access", std::u16string(info.m_name));
  SysFreeString(info.m_name);
  SysFreeString(info.m_description);
}

TEST_F(DBInitTest, UninstallChangesNothing) {
  ASSERT_EQ(S_OK, Init());
  const std::string dump = DumpDatabase(m_database);
  const auto keys = m_world.KeyMaterial();
  size_t before = m_world.Entries().size();
  // A new object has no registered source: the entry is dropped.
  EXPECT_EQ(S_OK, NewInstaller()->Uninstall());
  EXPECT_EQ(std::vector<std::string>{}, m_world.EntriesSince(before));
  // After Init on the same object it is written.
  CComPtr<IDBInit> installer = NewInstaller();
  // The call is refused because the database is filled, yet it gets far enough to set up the
  // object's log source. That is all the test needs for the entry of Uninstall to appear.
  EXPECT_EQ(E_FAIL, CallInit(installer, kInstallerId, 2, kPassword, kServer, 1, VARIANT_FALSE));
  before = m_world.Entries().size();
  EXPECT_EQ(S_OK, installer->Uninstall());
  EXPECT_EQ(std::vector<std::string>{"Деинициализация БД успешно завершена"}, m_world.EntriesSince(before));
  EXPECT_EQ(dump, DumpDatabase(m_database));
  EXPECT_EQ(keys, m_world.KeyMaterial());
}

TEST_F(DBInitTest, SwitchRowCopiesTheRestrictionsOfTheProcessUser) {
  constexpr char16_t kSystem[] = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  constexpr char16_t kExplorer[] = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
  constexpr char16_t kPolicies[] = u"\\Software\\Policies\\Microsoft\\Windows\\System";
  struct Value {
    const char16_t* key;
    const char16_t* name;
    DWORD data;
  };
  struct Case {
    const char* name;
    bool loaded;
    std::vector<Value> values;
    // Task manager, registry editor, control panel, run program, start
    // search, network (Field3 to Field8).
    std::vector<LONG> stored;
  };
  // Each restriction has one value that counts as on: 2 for the registry editor and the command
  // prompt, 1 for the others. The cases below use the wrong one of the two to show that other
  // non-zero data is stored as 0.
  const std::vector<Value> allOn = {{kSystem, u"DisableTaskMgr", 1},   {kSystem, u"DisableRegistryTools", 2},
                                    {kExplorer, u"NoControlPanel", 1}, {kPolicies, u"DisableCMD", 2},
                                    {kExplorer, u"NoFind", 1},         {kExplorer, u"NoStartMenuNetworkPlaces", 1}};
  const Case cases[] = {
      {"each switch's own value on", true, allOn, {1, 1, 1, 1, 1, 1}},
      {"registry editor 1, run program 2, others missing", true,
       {{kSystem, u"DisableRegistryTools", 1}, {kPolicies, u"DisableCMD", 2}}, {0, 0, 0, 1, 0, 0}},
      {"registry editor 2, run program 1, other data", true,
       {{kSystem, u"DisableRegistryTools", 2}, {kPolicies, u"DisableCMD", 1}, {kSystem, u"DisableTaskMgr", 2},
        {kExplorer, u"NoFind", 0}},
       {0, 1, 0, 0, 0, 0}},
      {"a hive not loaded", false, allOn, {0, 0, 0, 0, 0, 0}},
  };
  const std::u16string sid = Qub::GetProcessUserSid().Sid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading comes first in each pass because the values can be written only into a loaded hive.
    // It has to succeed as well when the previous case left the hive loaded.
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(sid)));
    // Removes the values of the previous case, which would otherwise still count as restrictions
    // in this one.
    RegDeleteTreeW(HKEY_USERS, (sid + u"\\Software").c_str());
    for (const Value& value : c.values) {
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegCreateKeyExW(HKEY_USERS, (sid + value.key).c_str(), 0, nullptr,
                                                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr)));
      RegSetValueExW(key, value.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.data), sizeof value.data);
      RegCloseKey(key);
    }
    // The values are written first and the hive is unloaded afterwards. The expected zeros thus
    // come from the hive being out of reach, and Init has to succeed in spite of it.
    if (!c.loaded) {
      ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::UnloadUserHive(sid)));
    }
    const std::string database = m_world.NewDatabase();
    ASSERT_EQ(S_OK, Init());
    const auto rows = Rows(database, "SELECT Field3,Field4,Field5,Field6,Field7,Field8 FROM USysTable33");
    ASSERT_EQ(1u, rows.size());
    PasswordCipher cipher(kPassword);
    std::vector<LONG> stored;
    // The six columns are read in the order of Case::stored, so the position in the vector tells
    // which switch differs.
    for (const std::string& cipherText : rows[0]) stored.push_back(cipher.Dec<LONG>(cipherText));
    EXPECT_EQ(c.stored, stored);
  }
  // The last case leaves the hive unloaded, so it is loaded once more to delete the test values,
  // then unloaded again for the tests that follow.
  platform::registry::LoadUserHive(sid);
  RegDeleteTreeW(HKEY_USERS, (sid + u"\\Software").c_str());
  platform::registry::UnloadUserHive(sid);
}

// The catalogue rows: (content type, Russian name, English name) per type
// and (extension, type's English name) per extension, in row order.
struct Catalogue {
  std::vector<std::tuple<LONG, std::u16string, std::u16string>> types;
  std::vector<std::pair<std::u16string, std::u16string>> extensions;
};

std::u16string TextOf(const std::string& database, PasswordCipher& cipher, const std::string& id, LONG locality) {
  for (const auto& row : Rows(database, "SELECT Field3,Field4 FROM USysTable32 WHERE Field2=" + id)) {
    if (cipher.Dec<LONG>(row[0]) == locality) return cipher.DecText(row[1]);
  }
  return u"<none>";
}

Catalogue ReadCatalogue(const std::string& database, PasswordCipher& cipher) {
  Catalogue catalogue;
  // Maps a type's row id to its English name, so that extensions can be listed by type name
  // without depending on generated ids.
  std::map<std::string, std::u16string> typeNames;
  for (const auto& row : Rows(database, "SELECT Field1,Field2,Field3 FROM USysTable19 ORDER BY Field1")) {
    catalogue.types.emplace_back(cipher.Dec<LONG>(row[2]), TextOf(database, cipher, row[1], 1),
                                 TextOf(database, cipher, row[1], 2));
    typeNames[row[0]] = TextOf(database, cipher, row[1], 2);
  }
  for (const auto& row : Rows(database, "SELECT Field2,Field3 FROM USysTable20 ORDER BY Field1")) {
    // The count check keeps operator[] from adding an empty name for an unknown id. An extension
    // that refers to no type shows as "?".
    catalogue.extensions.emplace_back(cipher.DecText(row[1]), typeNames.count(row[0]) ? typeNames[row[0]] : u"?");
  }
  return catalogue;
}

TEST_F(DBInitTest, InitGroupWritesTheFileTypeCatalogueOnce) {
  CComPtr<IDBInit> installer = NewInstaller();
  // Init and InitGroup run on the same object, because Init leaves it with the keys that InitGroup
  // needs to encrypt its texts.
  ASSERT_EQ(S_OK, CallInit(installer, kInstallerId, 2, kPassword, kServer, 1, VARIANT_FALSE));
  size_t before = m_world.Entries().size();
  ASSERT_EQ(S_OK, installer->InitGroup());
  EXPECT_EQ(std::vector<std::string>{"Инициализация БД успешно завершена"}, m_world.EntriesSince(before));

  PasswordCipher cipher(kPassword);
  const Catalogue catalogue = ReadCatalogue(m_database, cipher);
  using Type = std::tuple<LONG, std::u16string, std::u16string>;
  EXPECT_EQ((std::vector<Type>{{4, u"Видео", u"Video"},
                               {3, u"Музыка", u"Music"},
                               {7, u"Архивы", u"Archives"},
                               {8, u"Торренты", u"Torrents"},
                               {6, u"Программы", u"Applications"}}),
            catalogue.types);
  using Extension = std::pair<std::u16string, std::u16string>;
  // Row order is part of the expectation, and it does not follow the types: EXE and COM come last,
  // apart from the other applications.
  EXPECT_EQ((std::vector<Extension>{
                {u"AVI", u"Video"},        {u"WMV", u"Video"},        {u"MOV", u"Video"},
                {u"FLV", u"Video"},        {u"MPG", u"Video"},        {u"MPEG", u"Video"},
                {u"MP4", u"Video"},        {u"VOB", u"Video"},        {u"MKV", u"Video"},
                {u"MP3", u"Music"},        {u"WMA", u"Music"},        {u"OGG", u"Music"},
                {u"DLL", u"Applications"}, {u"MSI", u"Applications"}, {u"OCX", u"Applications"},
                {u"RAR", u"Archives"},     {u"ZIP", u"Archives"},     {u"GZIP", u"Archives"},
                {u"7Z", u"Archives"},      {u"TAR", u"Archives"},     {u"LZH", u"Archives"},
                {u"ARJ", u"Archives"},     {u"ARC", u"Archives"},     {u"JAR", u"Archives"},
                {u"TORRENT", u"Torrents"}, {u"EXE", u"Applications"}, {u"COM", u"Applications"}}),
            catalogue.extensions);
  // Every row has string ids of its own, also where texts repeat.
  EXPECT_EQ(56 + 2 * (5 + 27), Count(m_database, "USysTable32"));
  // Rows 5, 6 and 8 are MPG, MPEG and VOB. They share one description, yet each must have its own
  // string id, so that changing one text would not change the others.
  const auto mpeg2 = Rows(m_database, "SELECT Field4 FROM USysTable20 WHERE Field1 IN (5,6,8) ORDER BY Field1");
  ASSERT_EQ(3u, mpeg2.size());
  EXPECT_NE(mpeg2[0][0], mpeg2[1][0]);
  EXPECT_NE(mpeg2[1][0], mpeg2[2][0]);
  for (const auto& row : mpeg2) {
    EXPECT_EQ(u"Формат сжатия видео-файлов MPEG-2.", TextOf(m_database, cipher, row[0], 1));
    EXPECT_EQ(u"Compression format of video files MPEG-2.", TextOf(m_database, cipher, row[0], 2));
  }
  EXPECT_EQ(u"Наиболее популярный формат видео файлов (различного рода\nвидеоматериалы: фильмы, видеозаписи и т.д.).",
            TextOf(m_database, cipher, QueryDirect(m_database, "SELECT Field4 FROM USysTable20 WHERE Field1=1"), 1));

  // A second catalogue is refused.
  const std::string dump = DumpDatabase(m_database);
  before = m_world.Entries().size();
  // The object is still keyed, so this refusal comes from the filled tables and not from missing
  // access. The dump shows that the first catalogue is untouched.
  EXPECT_EQ(E_FAIL, installer->InitGroup());
  EXPECT_EQ(std::vector<std::string>{"БД не пуста! Возможно, система уже установлена"}, m_world.EntriesSince(before));
  EXPECT_EQ(dump, DumpDatabase(m_database));
}

TEST_F(DBInitTest, InitGroupNeedsItsObjectKeyed) {
  ASSERT_EQ(S_OK, Init());
  // A new object has neither initialised nor been authorised.
  size_t before = m_world.Entries().size();
  // Init ran on another object. Its success does not carry over: a new object must first
  // initialise or be authorised itself.
  EXPECT_EQ(E_ACCESSDENIED, NewInstaller()->InitGroup());
  EXPECT_EQ(std::vector<std::string>{"Отказано в доступе: клиент не прошёл авторизацию"}, m_world.EntriesSince(before));
  EXPECT_EQ(0, Count(m_database, "USysTable19"));
  // An authorised administrator keys its context from the registry.
  CComPtr<IManager2> manager = NewAdministrator<IManager2>();
  CComPtr<IDBInit> init;
  ASSERT_EQ(S_OK, manager->QueryInterface(&init));
  // Here the keys come from the registry through authorisation and not from a password passed to
  // Init. Reading the catalogue back with the password proves that both ways give the same keys.
  EXPECT_EQ(S_OK, init->InitGroup());
  PasswordCipher cipher(kPassword);
  EXPECT_EQ(5u, ReadCatalogue(m_database, cipher).types.size());
  EXPECT_EQ(u"Music", std::get<2>(ReadCatalogue(m_database, cipher).types[1]));
}

TEST_F(DBInitTest, AFailingExtensionLeavesNoCatalogueRow) {
  CComPtr<IDBInit> installer = NewInstaller();
  ASSERT_EQ(S_OK, CallInit(installer, kInstallerId, 2, kPassword, kServer, 1, VARIANT_FALSE));
  // The trigger fires when 19 extensions are already there, so the twentieth insert is aborted in
  // the middle of the work, after types, extensions and their texts have been written.
  ExecDirect(m_database,
             "CREATE TRIGGER refuse_twentieth BEFORE INSERT ON USysTable20 WHEN (SELECT COUNT(*) FROM USysTable20)=19 "
             "BEGIN SELECT RAISE(ABORT, 'the twentieth extension'); END");
  const size_t before = m_world.Entries().size();
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, installer->InitGroup());
  const auto entries = m_world.EntriesSince(before);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].find("Ошибка при инициализации БД: ")) << entries[0];
  EXPECT_NE(std::string::npos, entries[0].find("the twentieth extension")) << entries[0];
  // Types, extensions and texts must all be gone, with only the 56 texts of Init left. This holds
  // only if the whole catalogue is written in one transaction that is rolled back on failure.
  EXPECT_EQ(0, Count(m_database, "USysTable19"));
  EXPECT_EQ(0, Count(m_database, "USysTable20"));
  EXPECT_EQ(56, Count(m_database, "USysTable32"));
  ExecDirect(m_database, "DROP TRIGGER refuse_twentieth");
  // The same object succeeds once the trigger is gone. A transaction left open by the failure, or
  // a leftover row, would make this call fail.
  EXPECT_EQ(S_OK, installer->InitGroup());
  EXPECT_EQ(27, Count(m_database, "USysTable20"));
}

}  // namespace
}  // namespace kalvex::test
