// Root's calls while another local account keeps read transactions open on
// everything of the registry and the device security store that it can
// open: the calls that write them go on without waiting, and the other
// account still reads what it read before, with the new values.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "module/filter_interfaces.h"
#include "module/manager_interfaces.h"
#include "platform/com/bstr.h"
#include "platform/com/memory.h"
#include "platform/registry/storage.h"
#include "platform/security/named_security.h"
#include "platform/security/public_copy.h"
#include "platform/security/token.h"
#include "tests/fixtures/other_account.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/restrictions/system_test_base.h"

namespace kalvex::test {
namespace {

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;
using std::chrono::steady_clock;

constexpr GUID kPolicy = MakeGuid("D4D4D4D4-0000-4000-8000-00000000000D");
constexpr char16_t kDevice[] = u"\\Device\\Removable0";
constexpr char16_t kProductKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";
constexpr char16_t kInstallerId[] = u"C3B05E79-4D1A-4e28-B6F3-0A9C27D5E184";
constexpr auto kHold = std::chrono::seconds(8);

// The text of a REG_SZ value of the product key; "" when it cannot be read.
std::u16string ProductValue(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return {};
  char16_t text[300] = {};
  DWORD size = sizeof text - 2;
  const LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::u16string(text) : std::u16string();
}

// The size of a value of the product key; 0 when it cannot be read.
DWORD ProductValueSize(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) size = 0;
  RegCloseKey(key);
  return size;
}

void SetProductValue(const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>(2 * (text.size() + 1))));
  RegCloseKey(key);
}

// The entries of `sid` in the device's DACL; -1 when it cannot be read.
int EntriesOf(const CSid& sid) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(kDevice, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return -1;
  }
  int found = 0;
  if (acl != nullptr) {
    const CDacl dacl(*acl);
    for (const AclEntry& entry : dacl.Entries()) found += entry.sid == sid ? 1 : 0;
  }
  LocalFree(sd);
  return found;
}

class OtherAccount : public SystemTestBase {};

TEST_F(OtherAccount, HoldingRegistryAndSecurityStoreDelaysNoCallOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  const std::string folder = std::filesystem::path(m_world.DatabasePath()).parent_path();
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  const std::string registry = platform::registry::RegistryPath();
  const std::string store = folder + "/security.db";

  // The other account is a user of the policy, with a loaded hive and a
  // device that the policy allows it.
  const CSid other = platform::security::UserSid(kNobody);
  const std::u16string otherSid = other.Sid();
  const LONG policy = AddPolicy(kPolicy);
  AddUser(otherSid, AddGroup(policy));
  Load(otherSid);
  Exec("INSERT INTO USysTable35 (Field2,Field3,Field4) VALUES(" + std::to_string(policy) + ",'" + EncText(kDevice) +
       "','" + EncShort(DeviceAllow) + "')");
  // The settings row as a Filter reads it: no proxies.
  Exec("UPDATE USysTable1 SET Field19='',Field20='" + EncInt(0) + "',Field21='',Field22='" + EncInt(0) + "'");
  CComPtr<IFilter2> filter;
  ASSERT_EQ(S_OK, CoCreateInstance(SystemWorld::ClassOfProgId(u"zedidororud.filter"), nullptr, CLSCTX_INPROC_SERVER,
                                   &filter));
  ASSERT_EQ(S_OK, filter->UpdateAllDevices());
  CComPtr<ISystemProperty> system;
  ASSERT_EQ(S_OK, SystemWorld::Create(&system));
  const std::u16string databasePath = Utf8ToUtf16(m_world.DatabasePath());
  ASSERT_EQ(databasePath, ProductValue(u"DB"));
  // A new database for the installer, named in the registry during the hold.
  const std::string newDatabase = folder + "/installed.db";
  CreateEmptyDatabase(newDatabase);

  Pipe held, done;
  NobodyChild holder([&] {
    // What it reads before: the product key, its device's access list.
    if (ProductValue(u"DB") != databasePath || EntriesOf(other) != 1) return 1;
    if (ReadHold(registry).held() || ReadHold(store).held()) return 2;  // the files themselves stay closed to it
    ReadHold registryCopy(platform::security::PublicCopyPath(registry));
    ReadHold storeCopy(platform::security::PublicCopyPath(store));
    if (!registryCopy.held() || !storeCopy.held()) return 3;
    const auto until = steady_clock::now() + kHold;
    if (!held.Send('h')) return 4;
    if (done.Receive(static_cast<int>(kHold.count()) * 1000) != 'd') return 5;
    // And while it still holds both: the values root has written since.
    const std::optional<DWORD> taskManager = Value(otherSid, kSystemKey, u"DisableTaskMgr");
    const bool read = ProductValue(u"DB") == Utf8ToUtf16(newDatabase) && ProductValueSize(u"Settings") > 0 &&
                      taskManager == 1u && EntriesOf(other) == 1;
    std::this_thread::sleep_until(until);
    return !read ? 6 : registryCopy.held() && storeCopy.held() ? 0 : 7;
  });
  ASSERT_EQ('h', held.Receive(10000));

  struct Call {
    const char* name;
    std::function<HRESULT()> run;
  };
  CComPtr<IAuthorize> manager;
  ASSERT_EQ(S_OK, CoCreateInstance(SystemWorld::ClassOfProgId(u"zedidororud.manager"), nullptr,
                                   CLSCTX_INPROC_SERVER, &manager));
  CComPtr<IDBInit> installer;
  ASSERT_EQ(S_OK, manager.QueryInterface(&installer));
  const Call calls[] = {
      {"BlockTaskManager", [&] { return system->BlockTaskManager(kPolicy, VARIANT_TRUE); }},
      {"UpdateAllDevices", [&] { return filter->UpdateAllDevices(); }},
      {"Init",
       [&] {
         SetProductValue(u"DB", Utf8ToUtf16(newDatabase));
         CComBSTR module(kInstallerId), password(u"пароль установки"), server(u"127.0.0.1");
         return installer->Init(nullptr, module, 1, password, server, 1, VARIANT_FALSE);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const auto start = steady_clock::now();
    EXPECT_EQ(S_OK, call.run());
    // Far below the registry's 5 s busy time-out: nothing waited.
    const auto took = steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    RecordProperty(std::string(call.name) + "_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  ASSERT_TRUE(done.Send('d'));
  EXPECT_EQ(0, holder.Wait());

  // Nothing lost, nothing damaged.
  EXPECT_EQ(std::optional<DWORD>(1), Value(otherSid, kSystemKey, u"DisableTaskMgr"));
  EXPECT_EQ(Utf8ToUtf16(newDatabase), ProductValue(u"DB"));
  EXPECT_EQ(1, EntriesOf(other));
  for (const std::string& file : {registry, platform::security::PublicCopyPath(registry), store,
                                  platform::security::PublicCopyPath(store)}) {
    EXPECT_EQ("ok", IntegrityCheck(file)) << file;
  }
  Unload(otherSid);
}

}  // namespace
}  // namespace kalvex::test
