// The cipher key material of a new installation and its two registry values
// below SOFTWARE\Ostrel\NorvaneHome2 of the local machine:
//   "Vrel Administrator"  REG_BINARY, the 16 bytes of a new GUID in its
//                         memory order (the administrator key blob);
//   "Settings"            REG_BINARY, the installation password (its UTF-16
//                         code units and a terminating zero) encrypted by
//                         the column cipher keyed from the blob with its 16
//                         bytes reversed, as Base64 text and one zero byte.
// Every later object loads both (LoadDatabaseSettings), decrypts "Settings"
// with the reversed blob and keys its columns from the password.
//
// Both values lie in the clear beside the database and every client reads
// them: nothing here logs, prints or keeps a copy of the blob or the
// password.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"
#include "platform/registry/registry.h"

namespace Qub::Provisioning {

// The product key the values are written to.
inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Ostrel\\NorvaneHome2";

// The room of "Settings": its Base64 text and the terminating zero.
inline constexpr DWORD kSettingsCapacity = 1024;

// One installation's key material, wiped when destroyed.
struct DatabaseKeyMaterial {
  DatabaseKeyMaterial() = default;
  ~DatabaseKeyMaterial();
  DatabaseKeyMaterial(const DatabaseKeyMaterial&) = delete;
  DatabaseKeyMaterial& operator=(const DatabaseKeyMaterial&) = delete;

  BYTE blob[16] = {};                  // "Vrel Administrator"
  char settings[kSettingsCapacity] = {};  // "Settings" without its zero byte
  DWORD settingsLength = 0;            // characters of `settings`
};

enum class KeyMaterialResult {
  kReady,
  kNoGuid,           // CoCreateGuid failed
  kPasswordTooLong,  // the encrypted password does not fit kSettingsCapacity
  kCipherFailed,     // the cipher could not be keyed or failed
};

// Makes the material for `password`: a new GUID as the blob and the
// password encrypted under the keys of the reversed blob, with a cipher
// context of its own. Touches neither the registry nor any other context.
// A password of 371 characters or more gives kPasswordTooLong; the empty
// password is encrypted as its terminator alone. `*material` is wiped on
// every result but kReady. Throws nothing.
KeyMaterialResult MakeDatabaseKeyMaterial(std::u16string_view password, DatabaseKeyMaterial* material);

// Creates or opens the product key for writing in `view` (KEY_WOW64_64KEY
// or KEY_WOW64_32KEY), sets `name` to the `size` bytes at `data` as
// REG_BINARY and closes the key. Returns the Win32 code of the failing call
// or ERROR_SUCCESS.
LONG WriteRegistryBlob(const char16_t* keyPath, const char16_t* name, const BYTE* data, DWORD size, REGSAM view);

// Writes "Vrel Administrator" in the 64-bit and then the 32-bit view, then
// "Settings" in the 64-bit and then the 32-bit view, stopping at the first
// failure and returning its Win32 code (ERROR_SUCCESS when all four were
// written). Values written before a failure stay. Thread-safe as the
// registry is.
LONG WriteDatabaseKeyMaterial(const DatabaseKeyMaterial& material);

}  // namespace Qub::Provisioning
