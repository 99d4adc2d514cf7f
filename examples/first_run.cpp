// The first run of a new installation, from an empty folder to the filter's
// first decisions, the way the product's processes reach the server module:
//
//   1. Every file of the run lives in one folder (--dir PATH, else a new
//      temporary folder): the registry, the event log, the named events,
//      the device security store and the database. Nothing outside it is
//      touched and no root rights are needed.
//   2. As the installer: a database from the shipped schema, the registry
//      value "DB" naming it, and the module's classes registered. From here
//      on the module is reached only through CoCreateInstance.
//   3. A Manager initialises the database (a random password, English
//      texts) and adds the file-type catalogue.
//   4. A Manager authorised as the administration client adds a white-list
//      and two black-list entries to the default policy.
//   5. A Filter checks five URLs and the table shows its decisions.
//
// No network is needed: the categorisation servers of a new installation
// are under the reserved domain "invalid", so a URL that neither the lists
// nor the URL cache know is decided by the policy's action for unknown
// URLs. The password and the key material are never printed.
#include <dlfcn.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/filter_interfaces.h"
#include "module/manager_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "schema/schema_sql.h"

namespace {

// The built-in identifiers of the installer and of the administration
// client.
constexpr char16_t kInstallerId[] = u"C3B05E79-4D1A-4e28-B6F3-0A9C27D5E184";
constexpr char16_t kAdministratorId[] = u"7A172EF4-3613-4F17-A896-3EB9E921D553";
constexpr char16_t kProductKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";

// The files of a run, inside its folder.
constexpr const char* kRunFiles[] = {"registry.db", "events.log", "kernel", "security.db", "kalvex.db"};

constexpr char16_t kWhiteEntry[] = u"example.org";
constexpr const char16_t* kBlackEntries[] = {u"ads.example.net", u"10.1.2.3"};
constexpr const char16_t* kUrls[] = {u"example.org", u"www.example.org/news", u"ads.example.net/banner.gif",
                                     u"10.1.2.3/x", u"unknown.example.com"};

// A failed step: its text on the standard error and exit code 1.
class Failure {
 public:
  explicit Failure(std::string text) : m_text(std::move(text)) {}
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

void Check(HRESULT hr, const char* step) {
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    throw Failure(std::string(step) + " failed: " + code);
  }
}

// A BSTR freed at the end of its scope; a secret one is wiped first.
class Text {
 public:
  explicit Text(std::u16string_view text, bool secret = false)
      : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))), m_secret(secret) {}
  ~Text() {
    if (m_secret && m_bstr != nullptr) explicit_bzero(m_bstr, SysStringLen(m_bstr) * sizeof(char16_t));
    SysFreeString(m_bstr);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return m_bstr; }  // NOLINT: passed as the BSTR argument

 private:
  BSTR m_bstr;
  bool m_secret;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The folder of the run: `requested`, made when missing, or a new
// temporary folder. A folder that holds a file of an earlier run is
// refused, so that a run never mixes with another one's state.
std::string PrepareFolder(const char* requested) {
  if (requested == nullptr) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvex-first-run-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw Failure("cannot make a temporary folder: " + std::string(strerror(errno)));
    return pattern;
  }
  std::string folder(requested);
  if (folder.empty()) throw Failure("--dir needs a folder");
  if (!Exists(folder) && mkdir(folder.c_str(), 0700) != 0) {
    throw Failure("cannot make " + folder + ": " + strerror(errno));
  }
  for (const char* name : kRunFiles) {
    if (Exists(folder + "/" + name)) throw Failure(folder + " already holds " + name + " of an earlier run");
  }
  // Absolute, so that the state is found from any working folder.
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) throw Failure("cannot resolve " + folder + ": " + strerror(errno));
  return resolved;
}

void CreateDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, Qub::Schema::kSchemaSql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw Failure("cannot create the database " + path + ": " + sqlite3_errstr(rc));
  // The database is readable by its owner only: the key material beside it
  // is readable by everyone.
  if (chmod(path.c_str(), 0600) != 0) throw Failure("cannot protect " + path + ": " + strerror(errno));
}

void WriteDatabasePath(const std::string& path) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc == static_cast<LONG>(ERROR_SUCCESS)) {
    const std::u16string text = platform::com::Utf8ToUtf16(path);
    rc = RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) throw Failure("cannot write the registry value DB");
}

void RegisterModule() {
  void* module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) throw Failure(std::string("cannot load the module: ") + dlerror());
  auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  if (registerServer == nullptr) throw Failure("the module has no DllRegisterServer");
  Check(registerServer(), "DllRegisterServer");
}

// 32 hexadecimal digits from the system's random source.
std::u16string RandomPassword() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) throw Failure("no random bytes");
  std::u16string password;
  for (unsigned char b : bytes) {
    password += u"0123456789abcdef"[b >> 4];
    password += u"0123456789abcdef"[b & 15];
  }
  explicit_bzero(bytes, sizeof bytes);
  return password;
}

void InitialiseDatabase(const std::u16string& user) {
  CComPtr<IAuthorize> manager;
  Check(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &manager), "creating the installer's Manager");
  CComPtr<IDBInit> installer;
  Check(manager->QueryInterface(&installer), "IDBInit");
  std::u16string secret = RandomPassword();
  const HRESULT hr = [&] {
    Text password(secret, true);
    return installer->Init(Text(user), Text(kInstallerId), 2, password, Text(u"master.tarn.invalid"), 8080,
                           VARIANT_FALSE);
  }();
  explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
  Check(hr, "IDBInit::Init");
  Check(installer->InitGroup(), "IDBInit::InitGroup");
}

void FillLists(const std::u16string& user) {
  CComPtr<IAuthorize> authorize;
  Check(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &authorize), "creating the Manager");
  VARIANT_BOOL accepted = VARIANT_FALSE;
  Check(authorize->Authorize(Text(user), Text(kAdministratorId), &accepted), "IAuthorize::Authorize");
  if (accepted != VARIANT_TRUE) throw Failure("the administration client was not accepted");
  CComPtr<IManager2> manager;
  Check(authorize->QueryInterface(&manager), "IManager2");
  GUID policyId{};
  Check(manager->get_PolicyDefault(&policyId), "IManager2::get_PolicyDefault");
  CComPtr<IPolicy> policy;
  Check(manager->GetPolicy(policyId, &policy), "IManager2::GetPolicy");
  if (!policy) throw Failure("the default policy was not found");
  CComPtr<IListUrls> lists;
  Check(policy->get_ListUrls(&lists), "IPolicy::get_ListUrls");
  Check(lists->AddWhiteURL(Text(kWhiteEntry)), "IListUrls::AddWhiteURL");
  for (const char16_t* entry : kBlackEntries) Check(lists->AddBlackURL(Text(entry)), "IListUrls::AddBlackURL");
}

// The host of a URL as the filter cuts it: up to the first \ / ? & or %.
std::u16string HostOf(std::u16string_view url) {
  return std::u16string(url.substr(0, url.find_first_of(u"\\/?&%")));
}

// Why the filter decided as it did, from its answer and the entries that
// step 4 added.
std::string Reason(const _CHECK_PARAMS& result, std::u16string_view url) {
  if (result.bUrlIsProccess == VARIANT_FALSE) return "servers unreachable: the action for unknown URLs";
  const std::u16string host = HostOf(url);
  const auto listed = [&](std::u16string_view entry) { return host == entry; };
  switch (result.typeDomain) {
    case 0:
    case 13:
    case 19:
      return listed(kWhiteEntry) ? "white list" : "parent domain on the white list";
    case -1:
    case 12:
    case 18:
      for (const char16_t* entry : kBlackEntries) {
        if (listed(entry)) return "black list";
      }
      return "parent domain on the black list";
    default:
      return "categories of the URL cache";
  }
}

const char* YesNo(VARIANT_BOOL value) { return value != VARIANT_FALSE ? "yes" : "no"; }

void CheckUrls(const std::u16string& user) {
  CComPtr<IFilter2> filter;
  Check(CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &filter), "creating the Filter");
  std::printf("%-28s %-8s %-10s %-10s %-12s %s\n", "URL", "allowed", "monitored", "processed", "domain type",
              "reason");
  for (const char16_t* url : kUrls) {
    LONG categories[16] = {};
    _CHECK_PARAMS result{};
    result.maxCategories = 16;
    result.categories = categories;
    Check(filter->CheckURL(Text(user), Text(url), &result), "IFilter2::CheckURL");
    std::printf("%-28s %-8s %-10s %-10s %-12ld %s\n", platform::com::Utf16ToUtf8(url).c_str(),
                YesNo(result.bCheckSuccess), YesNo(result.bMonitoring), YesNo(result.bUrlIsProccess),
                static_cast<long>(result.typeDomain), Reason(result, url).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* requested = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      requested = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--dir PATH]\n", argv[0]);
      return 2;
    }
  }
  try {
    const std::string folder = PrepareFolder(requested);
    // Before anything is loaded: every later call finds its state here.
    setenv("KALVEX_REGISTRY", (folder + "/registry.db").c_str(), 1);
    setenv("KALVEX_EVENTLOG", (folder + "/events.log").c_str(), 1);
    setenv("KALVEX_KERNEL_DIR", (folder + "/kernel").c_str(), 1);
    setenv("KALVEX_SECURITY_STORE", (folder + "/security.db").c_str(), 1);
    std::printf("Kalvex first run in %s\n\n", folder.c_str());

    const std::string database = folder + "/kalvex.db";
    CreateDatabase(database);
    WriteDatabasePath(database);
    RegisterModule();
    // The user the filtering client asks about: the one this process runs
    // as, who has no group, so the default policy applies.
    const std::u16string user = platform::registry::ProcessUserSid();
    InitialiseDatabase(user);
    FillLists(user);
    CheckUrls(user);
    return 0;
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "first run: %s\n", failure.text().c_str());
    return 1;
  }
}
