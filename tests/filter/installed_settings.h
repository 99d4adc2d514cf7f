// The registry values an installation leaves for the server: the database
// path and the key material, and a cipher context keyed from them.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "support/column_crypto.h"

namespace kalvex::test {

inline constexpr BYTE kAdminKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr char kSettingsText[] = "WkFMGEJ6X7ajZcaeEG8RQNHAKEQHcd1ZAfOMNucIWBAR6pp+AKT5kw==";

// Writes "DB", "Settings", "Vrel Administrator" (reversed, as stored) and,
// when `dnsAddress` is not empty, "AddressDNS".
inline void WriteInstalledSettings(const std::string& databasePath, const std::u16string& dnsAddress) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  auto text = [&](const char16_t* name, const std::u16string& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(2 * (value.size() + 1)));
  };
  text(u"DB", platform::com::Utf8ToUtf16(databasePath));
  if (!dnsAddress.empty()) text(u"AddressDNS", dnsAddress);
  const std::vector<BYTE> blob(std::rbegin(kAdminKey), std::rend(kAdminKey));
  RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(kSettingsText), sizeof kSettingsText);
  RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
  RegCloseKey(key);
}

// Keys `crypto` as the server keys its contexts from those values.
inline bool KeyAsInstalled(CColumnCrypto& crypto) {
  return crypto.SetPassword(kSettingsText, kAdminKey, sizeof kAdminKey) == 1;
}

}  // namespace kalvex::test
