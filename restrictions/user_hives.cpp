/*
 * Finds the account hives mounted below HKEY_USERS and sets or deletes restriction values in them.
 * GetLoadedUserSids supplies SIDs that can be handed to UserHiveWriter one after another.
 * BeginUser stores the SID, and Write and ClearAll build paths from it and reach the registry
 * through a short-lived PolicyKey. Failures do not stop the run: the writer holds the first one
 * until ThrowIfFailed, which therefore belongs after the last user.
 */
#include "restrictions/user_hives.h"

#include "platform/com/com_error.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"

namespace Qub::Restrictions {

namespace {

// The closing dash is part of the test: without it "S-1-5-210-1" would pass the prefix check as
// well.
constexpr std::u16string_view kAccountPrefix = u"S-1-5-21-";

// A key of `keyPath` below HKEY_USERS, opened for writing with create
// semantics and closed with the object.
class PolicyKey {
 public:
  explicit PolicyKey(const std::u16string& keyPath) {
    m_error = RegCreateKeyExW(HKEY_USERS, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &m_key, nullptr);
  }
  ~PolicyKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  PolicyKey(const PolicyKey&) = delete;
  PolicyKey& operator=(const PolicyKey&) = delete;

  LONG error() const { return m_error; }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
  LONG m_error;
};

}  // namespace

bool IsAccountSidText(std::u16string_view text) {
  // substr clamps to the text's length, so a shorter or empty text compares unequal here and does
  // not throw.
  if (text.substr(0, kAccountPrefix.size()) != kAccountPrefix) return false;
  const std::u16string copy(text);
  std::vector<BYTE> sid;
  if (!platform::security::ParseSid(copy, sid)) return false;
  return platform::security::FormatSid(sid.data()) == copy;
}

std::vector<std::u16string> EnumUserHiveKeys() {
  std::vector<std::u16string> names;
  HKEY users = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, u"", 0, KEY_READ | KEY_WOW64_64KEY, &users) != ERROR_SUCCESS) return names;
  DWORD count = 0;
  if (RegQueryInfoKeyW(users, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) == ERROR_SUCCESS) {
    // The count is taken once, so a hive loaded during the loop may be missed. An index that fails
    // is skipped and the loop goes on.
    for (DWORD i = 0; i < count; ++i) {
      char16_t name[256];
      // On input this is the buffer size with the terminator, on output the name's length without
      // it, so it must be set again for each key. Key names have at most 255 characters, which
      // fits.
      DWORD length = 256;
      if (RegEnumKeyExW(users, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        names.emplace_back(name, length);
      }
    }
  }
  RegCloseKey(users);
  return names;
}

std::vector<std::u16string> GetLoadedUserSids() {
  std::vector<std::u16string> sids;
  for (std::u16string& name : EnumUserHiveKeys()) {
    // The enumerated vector is a temporary that lives as long as the loop, so its strings can be
    // moved out.
    if (IsAccountSidText(name)) sids.push_back(std::move(name));
  }
  return sids;
}

std::u16string UserPolicyKeyPath(std::u16string_view sid, const char16_t* key) {
  std::u16string path(sid);
  path += u'\\';
  path += key;
  return path;
}

LONG SetUserPolicyValue(const std::u16string& keyPath, const char16_t* name, DWORD data) {
  PolicyKey key(keyPath);
  if (key.error() != ERROR_SUCCESS) return key.error();
  return RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

LONG DeleteUserPolicyValue(const std::u16string& keyPath, const char16_t* name) {
  // Because this open creates what is missing, deleting from a hive without the policy key leaves
  // that key behind, empty.
  PolicyKey key(keyPath);
  if (key.error() != ERROR_SUCCESS) return key.error();
  const LONG error = RegDeleteValueW(key.get(), name);
  return error == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : error;
}

LONG ClearUserPolicyValues(const std::u16string& sid) {
  LONG first = ERROR_SUCCESS;
  for (const UserPolicyValue& value : kUserPolicyValues) {
    const LONG error = DeleteUserPolicyValue(UserPolicyKeyPath(sid, value.key), value.name);
    // Results of 0, 5, 0, 2 return 5: a later success or failure does not replace the first error.
    if (first == ERROR_SUCCESS) first = error;
  }
  return first;
}

bool UserHiveWriter::BeginUser(const std::u16string& sid) {
  // Stored before the check, so after a false result Write and ClearAll would still aim at this
  // user; callers must skip them.
  m_sid = sid;
  HKEY hive = nullptr;
  // A plain open is used as the probe because it cannot create anything; the handle itself is not
  // needed.
  const LONG error = RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &hive);
  if (error == ERROR_SUCCESS) {
    RegCloseKey(hive);
    return true;
  }
  if (error != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) Keep(error);
  return false;
}

void UserHiveWriter::Write(const UserPolicyValue& value, bool on) {
  const std::u16string path = UserPolicyKeyPath(m_sid, value.key);
  // `value.data` matters only when the switch is on.
  Keep(on ? SetUserPolicyValue(path, value.name, value.data) : DeleteUserPolicyValue(path, value.name));
}

void UserHiveWriter::ClearAll() { Keep(ClearUserPolicyValues(m_sid)); }

void UserHiveWriter::ThrowIfFailed() const {
  // The kept error is not reset, so a writer that has failed throws on each further call, even if
  // later writes succeed. Access denied, code 5, is thrown as 0x80070005.
  if (m_firstError != ERROR_SUCCESS) throw _com_error(HRESULT_FROM_WIN32(static_cast<DWORD>(m_firstError)));
}

}  // namespace Qub::Restrictions
