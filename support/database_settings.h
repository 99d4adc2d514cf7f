// The database path and the cipher's key material, read once from the
// registry key SOFTWARE\Ostrel\NorvaneHome2 of the local machine into
// process-wide storage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"

namespace Qub {

struct DatabaseSettings {
  std::u16string m_connectionString;  // the connection-string template with the path put in
  std::u16string m_databasePath;      // value "DB"
  std::string m_settingsText;         // value "Settings" up to its first zero byte
  std::optional<std::vector<BYTE>> m_adminKey;  // value "Vrel Administrator", bytes reversed
  DWORD m_adminKeySize = 0;
};

// Loads the three values into the process-wide storage. Returns 1 when all
// three were read, else 0. Throws nothing. Safe to call from several threads.
int LoadDatabaseSettings();

// A consistent copy of the process-wide storage. Safe from several threads.
DatabaseSettings GetDatabaseSettings();

// True when the storage holds no administrator key yet (absent or of size
// 0): the object initialisations then load the settings again.
bool DatabaseSettingsNeedLoad();

}  // namespace Qub
