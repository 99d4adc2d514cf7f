#include "support/database_settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace Qub {
namespace {

constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";
constexpr REGSAM kSettingsAccess = KEY_READ | KEY_WOW64_64KEY;
constexpr std::size_t kPathChars = 260;  // 259 characters and the terminator
constexpr DWORD kSettingsBytes = 1024;
constexpr auto kBusyRetryTime = std::chrono::seconds(1);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(50);

std::mutex g_settingsMutex;
DatabaseSettings g_settings;  // guarded by g_settingsMutex
std::atomic<std::uint64_t> g_keyGeneration{0};  // written under g_settingsMutex

// An open registry key, closed at the end of its scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LONG Open(HKEY base, LPCWSTR subKey) {
    Close();
    return RegOpenKeyExW(base, subKey, 0, kSettingsAccess, &m_key);
  }
  void Close() {
    if (m_key != nullptr) RegCloseKey(m_key);
    m_key = nullptr;
  }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

LONG Query(HKEY key, LPCWSTR name, BYTE* data, DWORD* size) {
  return RegQueryValueExW(key, name, nullptr, nullptr, data, size);
}

bool Succeeded(LONG rc) { return rc == static_cast<LONG>(ERROR_SUCCESS); }
bool Busy(LONG rc) { return rc == static_cast<LONG>(ERROR_BUSY); }

// Runs `attempt` (which tells whether the registry answered busy) again
// every kBusyRetryPause while it does, until kBusyRetryTime has passed
// since the first one began. True when the last attempt was still busy.
template <class Attempt>
bool RetryWhileBusy(Attempt&& attempt) {
  const auto until = std::chrono::steady_clock::now() + kBusyRetryTime;
  bool busy = attempt();
  while (busy && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kBusyRetryPause);
    busy = attempt();
  }
  return busy;
}

}  // namespace

std::u16string BuildConnectionString(std::u16string_view databasePath) {
  std::u16string odbc = u"DRIVER=SQLite3 ODBC Driver;Database={";
  for (char16_t c : databasePath) {
    odbc += c;
    if (c == u'}') odbc += u'}';
  }
  odbc += u"};LongNames=0;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;";

  std::u16string result = u"Provider=MSDASQL.1;Extended Properties=\"";
  for (char16_t c : odbc) {
    result += c;
    if (c == u'"') result += u'"';
  }
  result += u'"';
  return result;
}

SettingsLoad LoadDatabaseSettingsStatus() {
  // One load at a time, and readers wait for it: concurrent first loads of
  // several objects then neither tear the storage nor see it half done.
  std::lock_guard<std::mutex> lock(g_settingsMutex);

  // Everything is read before anything is stored, so that a registry that
  // turns busy midway leaves the storage as it was.
  LONG busy = ERROR_SUCCESS;
  const auto failed = [&](LONG rc) {
    if (rc == static_cast<LONG>(ERROR_BUSY)) busy = rc;
    return rc != static_cast<LONG>(ERROR_SUCCESS);
  };
  const auto notRead = [&] { return busy != ERROR_SUCCESS ? SettingsLoad::kBusy : SettingsLoad::kNotConfigured; };
  std::u16string path;
  std::string settingsText;
  {
    RegKey key;
    if (failed(key.Open(HKEY_LOCAL_MACHINE, kSettingsKey))) return notRead();

    char16_t pathBuffer[kPathChars] = {};
    DWORD size = sizeof pathBuffer;
    if (failed(Query(key.get(), u"DB", reinterpret_cast<BYTE*>(pathBuffer), &size))) return notRead();
    // A value of 260 characters stored without its terminator fills the
    // buffer exactly; it is as much too long as one stored with it.
    const char16_t* begin = pathBuffer;
    const char16_t* end = std::find(begin, begin + kPathChars, u'\0');
    if (end == begin + kPathChars) return SettingsLoad::kNotConfigured;
    path.assign(begin, end);

    BYTE settingsBuffer[kSettingsBytes] = {};
    size = sizeof settingsBuffer;
    if (failed(Query(key.get(), u"Settings", settingsBuffer, &size))) return notRead();
    const BYTE* settingsBegin = settingsBuffer;
    const BYTE* settingsEnd = std::find(settingsBegin, settingsBegin + size, BYTE{0});
    settingsText.assign(settingsBegin, settingsEnd);
  }

  std::optional<std::vector<BYTE>> blob;
  {
    RegKey key;
    DWORD size = 0;
    if (!failed(key.Open(HKEY_LOCAL_MACHINE, kSettingsKey)) &&
        !failed(Query(key.get(), u"Vrel Administrator", nullptr, &size))) {
      blob.emplace(size);
      if (size != 0 && failed(Query(key.get(), u"Vrel Administrator", blob->data(), &size))) {
        blob.reset();
      } else {
        blob->resize(size);  // the value may have shrunk between the two reads
      }
    }
  }
  if (busy != ERROR_SUCCESS) return SettingsLoad::kBusy;

  // From here on the storage changes, whatever the administrator value.
  g_settings.m_keyGeneration = g_keyGeneration.load() + 1;
  g_keyGeneration.store(g_settings.m_keyGeneration);
  g_settings.m_connectionString = BuildConnectionString(path);
  g_settings.m_databasePath = std::move(path);
  g_settings.m_settingsText = std::move(settingsText);
  // Without the administrator value the blob is absent and its size 0, so
  // that nobody keys a cipher from a size without bytes.
  g_settings.m_adminKeySize = 0;
  g_settings.m_adminKey.reset();
  if (!blob) return SettingsLoad::kNotConfigured;
  std::reverse(blob->begin(), blob->end());
  g_settings.m_adminKeySize = static_cast<DWORD>(blob->size());
  g_settings.m_adminKey = std::move(blob);
  return SettingsLoad::kLoaded;
}

int LoadDatabaseSettings() {
  // A busy registry is asked again for a short while: it is no answer about
  // the configuration.
  SettingsLoad result = SettingsLoad::kNotConfigured;
  RetryWhileBusy([&] {
    result = LoadDatabaseSettingsStatus();
    return result == SettingsLoad::kBusy;
  });
  return result == SettingsLoad::kLoaded ? 1 : 0;
}

DatabaseSettings GetDatabaseSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

std::uint64_t DatabaseSettingsGeneration() { return g_keyGeneration.load(); }

bool DatabaseSettingsNeedLoad() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return !g_settings.m_adminKey.has_value() || g_settings.m_adminKeySize == 0;
}

std::u16string ReadSettingsString(const std::u16string& name, bool* busy) {
  std::u16string text;
  const bool stillBusy = RetryWhileBusy([&] {
    text.clear();
    RegKey key;
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, kSettingsKey);
    DWORD size = 0;
    if (Succeeded(rc)) rc = Query(key.get(), name.c_str(), nullptr, &size);
    if (!Succeeded(rc) || size == 0) return Busy(rc);
    // Rounded up, so that a value of an odd size still fits the buffer.
    std::vector<char16_t> buffer((size + 1) / 2, u'\0');
    DWORD read = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    rc = Query(key.get(), name.c_str(), reinterpret_cast<BYTE*>(buffer.data()), &read);
    if (!Succeeded(rc)) return Busy(rc);
    const char16_t* begin = buffer.data();
    text.assign(begin, std::find(begin, begin + read / sizeof(char16_t), u'\0'));
    return false;
  });
  if (busy != nullptr) *busy = stillBusy;
  return text;
}

bool ReadRegistryDword(HKEY key, LPCWSTR subKey, LPCWSTR name, DWORD& value, bool* busy) {
  bool read = false;
  const bool stillBusy = RetryWhileBusy([&] {
    RegKey opened;
    LONG rc = opened.Open(key, subKey);
    DWORD data = 0;
    DWORD size = sizeof data;
    if (Succeeded(rc)) rc = Query(opened.get(), name, reinterpret_cast<BYTE*>(&data), &size);
    read = Succeeded(rc) && size == sizeof data;
    if (read) value = data;
    return Busy(rc);
  });
  if (busy != nullptr) *busy = stillBusy;
  return read;
}

namespace internal {

void ResetDatabaseSettingsForTesting() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = DatabaseSettings();
  g_settings.m_keyGeneration = g_keyGeneration.load() + 1;
  g_keyGeneration.store(g_settings.m_keyGeneration);
}

}  // namespace internal
}  // namespace Qub
