// Database initialisation with the Manager linked into the test program,
// where the registry's storage can fail underneath it: a key-material
// write that fails aborts the whole initialisation, the process-wide
// settings are not reloaded, and a repeated Init succeeds.
#include "manager/manager.h"
#include "platform/registry/storage.h"
#include "support/database_settings.h"
#include "tests/fixtures/forwarding_registry_storage.h"
#include "tests/provisioning/provisioning_world.h"

// The module object of this program, which the objects lock.
CAtlModule g_testModule;

namespace kalvex::test {
namespace {

using platform::registry::Storage;

constexpr char16_t kPassword[] = u"Пароль установки 2";

class DBInitRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CComObject<Qub::Manager::CManager>::CreateInstance(&m_object));
    m_object->AddRef();
  }
  void TearDown() override {
    if (m_object != nullptr) m_object->Release();
  }

  IDBInit* Installer() { return static_cast<IDBInit*>(m_object); }

  ProvisioningWorld& m_world = ProvisioningWorld::Get();
  CComObject<Qub::Manager::CManager>* m_object = nullptr;
};

TEST_F(DBInitRegistryTest, AFailedKeyMaterialWriteAbortsTheInitialisation) {
  struct Case {
    const char16_t* value;
    int occurrence;  // 1: the 64-bit view, 2: the 32-bit view
  };
  for (const Case& c : {Case{u"Vrel Administrator", 1}, Case{u"Vrel Administrator", 2}, Case{u"Settings", 1},
                        Case{u"Settings", 2}}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.value) + " #" + std::to_string(c.occurrence));
    const std::string database = m_world.NewDatabase();
    const std::string empty = DumpDatabase(database);
    const std::uint64_t generation = Qub::DatabaseSettingsGeneration();
    const size_t before = m_world.Entries().size();

    // The `occurrence`-th write of the value fails.
    int left = c.occurrence;
    ValueWriteFailingStorage failing(
        [&](const platform::registry::ValueRecord& value) { return value.name == c.value && --left == 0; });
    Storage* previous = platform::registry::internal::SetStorageForTesting(&failing);
    const HRESULT failed = CallInit(Installer(), kInstallerId, 2, kPassword, u"a.invalid", 1, VARIANT_FALSE);
    platform::registry::internal::SetStorageForTesting(previous);

    EXPECT_EQ(E_FAIL, failed);
    EXPECT_EQ((std::vector<std::string>{"Запуск инициализации БД", "Ошибка записи имени администратора"}),
              m_world.EntriesSince(before));
    EXPECT_EQ(empty, DumpDatabase(database));
    EXPECT_EQ(generation, Qub::DatabaseSettingsGeneration());
    // Without the catalogue keys of a finished Init, InitGroup is refused.
    EXPECT_EQ(E_ACCESSDENIED, Installer()->InitGroup());

    // The same call again fills the database and loads its keys.
    ASSERT_EQ(S_OK, CallInit(Installer(), kInstallerId, 2, kPassword, u"a.invalid", 1, VARIANT_FALSE));
    EXPECT_GT(Qub::DatabaseSettingsGeneration(), generation);
    const Qub::DatabaseSettings settings = Qub::GetDatabaseSettings();
    EXPECT_EQ(platform::com::Utf8ToUtf16(database), settings.m_databasePath);
    CColumnCrypto keyed;
    ASSERT_EQ(1, keyed.SetPassword(settings.m_settingsText.c_str(), settings.m_adminKey->data(),
                                   settings.m_adminKeySize));
    PasswordCipher expected(kPassword);
    const std::string locality = QueryDirect(database, "SELECT Field6 FROM USysTable1");
    LONG value = 0;
    keyed.Decrypt(locality.c_str(), value);
    EXPECT_EQ(2, value);
    EXPECT_EQ(2, expected.Dec<LONG>(locality));
    EXPECT_EQ(S_OK, Installer()->InitGroup());
    EXPECT_EQ(5, Count(database, "USysTable19"));
  }
}

}  // namespace
}  // namespace kalvex::test
