/*
 * Creates the key material in memory and, as a separate step, stores it in the registry.
 * MakeDatabaseKeyMaterial must have returned kReady before WriteDatabaseKeyMaterial is called,
 * since any other result leaves the object wiped. The blob and the encrypted password belong
 * together: the password can be decrypted only with the blob it was made under.
 */
#include "provisioning/key_material.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "platform/com/guid.h"
#include "support/column_crypto.h"

namespace Qub::Provisioning {

namespace {

constexpr char16_t kBlobValue[] = u"Vrel Administrator";
constexpr char16_t kSettingsValue[] = u"Settings";

// explicit_bzero is used because the compiler may drop an ordinary memset on memory that is not
// read again, as in the destructor.
void Wipe(DatabaseKeyMaterial& material) {
  explicit_bzero(material.blob, sizeof material.blob);
  explicit_bzero(material.settings, sizeof material.settings);
  material.settingsLength = 0;
}

}  // namespace

DatabaseKeyMaterial::~DatabaseKeyMaterial() { Wipe(*this); }

KeyMaterialResult MakeDatabaseKeyMaterial(std::u16string_view password, DatabaseKeyMaterial* material) {
  Wipe(*material);
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return KeyMaterialResult::kNoGuid;
  static_assert(sizeof guid == sizeof material->blob);
  std::memcpy(material->blob, &guid, sizeof guid);
  explicit_bzero(&guid, sizeof guid);

  // The reversal works on a copy, so `blob` keeps the memory order in which it is stored.
  BYTE reversed[sizeof material->blob];
  std::copy(std::begin(material->blob), std::end(material->blob), reversed);
  ReverseBytes(reversed, sizeof reversed);
  CColumnCrypto cipher;
  const int keyed = cipher.DeriveKeys(reversed, sizeof reversed);
  explicit_bzero(reversed, sizeof reversed);
  if (keyed == 0) {
    Wipe(*material);
    return KeyMaterialResult::kCipherFailed;
  }
  int length = 0;
  try {
    length = cipher.EncryptText(password, material->settings, sizeof material->settings);
  } catch (const ExceptionCrypto&) {
    Wipe(*material);
    return KeyMaterialResult::kCipherFailed;
  }
  if (length <= 0) {
    Wipe(*material);
    return KeyMaterialResult::kPasswordTooLong;
  }
  // Excludes the terminating zero, which WriteDatabaseKeyMaterial adds back: a length of 24 writes
  // 25 bytes.
  material->settingsLength = static_cast<DWORD>(length);
  return KeyMaterialResult::kReady;
}

LONG WriteRegistryBlob(const char16_t* keyPath, const char16_t* name, const BYTE* data, DWORD size, REGSAM view) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view,
                            nullptr, &key, nullptr);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  rc = RegSetValueExW(key, name, 0, REG_BINARY, data, size);
  RegCloseKey(key);
  return rc;
}

LONG WriteDatabaseKeyMaterial(const DatabaseKeyMaterial& material) {
  // "Settings" is the text and one zero byte, as the loaders read it.
  const auto* settings = reinterpret_cast<const BYTE*>(material.settings);
  const DWORD settingsSize = material.settingsLength + 1;
  // 32-bit and 64-bit processes see different copies of this key, so each value is written to both
  // views.
  for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    const LONG rc = WriteRegistryBlob(kProductKey, kBlobValue, material.blob, sizeof material.blob, view);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  }
  for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    const LONG rc = WriteRegistryBlob(kProductKey, kSettingsValue, settings, settingsSize, view);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace Qub::Provisioning
