// The database path and the cipher's key material, read once from the
// registry key SOFTWARE\Ostrel\NorvaneHome2 of the local machine (64-bit
// view) into process-wide storage, and two readers of single registry values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"
#include "platform/registry/registry.h"

namespace Qub {

struct DatabaseSettings {
  std::u16string m_connectionString;            // BuildConnectionString(m_databasePath)
  std::u16string m_databasePath;                // value "DB"
  std::string m_settingsText;                   // value "Settings" up to its first zero byte
  std::optional<std::vector<BYTE>> m_adminKey;  // value "Vrel Administrator", bytes reversed
  DWORD m_adminKeySize = 0;                     // bytes in m_adminKey; 0 while it is absent
  std::uint64_t m_keyGeneration = 0;            // DatabaseSettingsGeneration() of this copy
};

// The OLE DB connection string of the database file at `databasePath`:
//   Provider=MSDASQL.1;Extended Properties="DRIVER=SQLite3 ODBC Driver;
//   Database={<path>};LongNames=0;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;"
// (one line). The path is quoted so that no character of it can add or
// change an option: inside the braces every "}" is doubled, and inside the
// quoted Extended Properties value every '"' is doubled.
std::u16string BuildConnectionString(std::u16string_view databasePath);

// Loads "DB" (at most 259 characters), "Settings" (at most 1024 bytes) and
// "Vrel Administrator" into the process-wide storage. Returns 1 when all
// three were read, else 0. When the key, "DB" or "Settings" cannot be read,
// the storage is left as it was; when only the administrator value cannot
// be read, path, connection string and settings text are replaced and the
// key blob becomes absent (size 0). Throws nothing. Loads are serialised:
// safe to call from several threads, and readers never see a half-done load.
// A registry that reads as busy (ERROR_BUSY: held by another process, or
// left by a killed writer until root recovers it) is asked again for up to
// 1 s; a registry still busy then gives 0 and leaves the storage exactly as
// it was, key blob included: busy never reads as a missing configuration.
int LoadDatabaseSettings();

// What one load found.
enum class SettingsLoad {
  kNotConfigured = 0,  // the key, "DB", "Settings" or the administrator value is missing or unreadable
  kLoaded = 1,         // all three values read
  kBusy = 2,           // the registry answered ERROR_BUSY: nothing was stored; retry later
};
// One load as LoadDatabaseSettings does it, without asking a busy registry
// again, and with the reason of a failure. The storage changes as described
// above for kLoaded and kNotConfigured and not at all for kBusy. Throws
// nothing; thread-safe.
SettingsLoad LoadDatabaseSettingsStatus();

// A consistent copy of the process-wide storage. Safe from several threads.
DatabaseSettings GetDatabaseSettings();

// The key generation: 0 at process start, one more at every load that
// replaced the storage, so that whoever keeps contexts keyed from the
// material (or cipher texts made with them) sees when it may have changed.
// Lock-free; safe from several threads.
std::uint64_t DatabaseSettingsGeneration();

// True when the storage holds no administrator key yet (absent or of size
// 0): the object initialisations then load the settings again.
bool DatabaseSettingsNeedLoad();

// The value `name` of the settings key as text, up to its first zero
// character; empty when the key cannot be opened or the value is missing,
// empty or cannot be read. A registry that answers ERROR_BUSY is asked
// again, as LoadDatabaseSettings does; one still busy then gives an empty
// text with `*busy` (when given) true, else `*busy` is false. A caller for
// which an empty text means a default, a refusal or an acceptance passes
// `busy` and takes no decision on a busy registry. Thread-safe.
std::u16string ReadSettingsString(const std::u16string& name, bool* busy = nullptr);

// Opens `subKey` below `key` (KEY_READ, 64-bit view) and reads the value
// `name` as 4 bytes of any registry type into `value`. False, with `value`
// untouched, when the key cannot be opened or the value does not hold
// exactly 4 bytes. A busy registry is asked again and reported through
// `busy` as by ReadSettingsString. Thread-safe.
bool ReadRegistryDword(HKEY key, LPCWSTR subKey, LPCWSTR name, DWORD& value, bool* busy = nullptr);

namespace internal {
// Empties the process-wide storage, as at process start. For tests only.
void ResetDatabaseSettingsForTesting();
}  // namespace internal

}  // namespace Qub
