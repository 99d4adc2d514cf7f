// The registry functions of the Windows API over one SQLite file.
//
// The file is named by the environment variable KALVEX_REGISTRY (default
// /var/lib/kalvex/registry.db), read again by every call, so a test can point
// it at a temporary directory. The file and its directory are created by the
// first call that writes; reading a registry whose file does not exist sees
// no keys. Several processes may use the file at once: every call runs in one
// SQLite transaction of its own (waiting up to 5 s for a busy file), so a
// call that writes either writes everything or nothing. A file that cannot be
// written gives ERROR_ACCESS_DENIED (no permission, read-only file) or
// ERROR_CANTWRITE (any other write failure); one that cannot be read
// ERROR_CANTREAD; one that is not a registry file ERROR_BADDB. A call that
// only reads gives ERROR_BUSY when the file cannot be read for the moment:
// another process holds it past the busy time-out, or a writer that was
// killed midway left a transaction that only a process that may write the
// file rolls back (platform::registry::RecoverRegistry, which the module
// runs at load). Nothing was read then; the caller retries later.
//
// The file's folder is made 0755 and the file 0600, whatever the umask: only
// its owner opens it. Every writing call then publishes a copy of the file,
// `<file>.public` (0644), by an atomic rename, and a process of another
// account reads that copy: it sees each change once its call has returned,
// and nothing it holds open can delay a writer. The
// folder must not be a symbolic link, must be owned by root or the caller
// and writable by nobody else (a sticky folder of root's, like /tmp, is
// taken), and the file must not be a symbolic link and be owned by root or
// the caller; else ERROR_ACCESS_DENIED.
//
// Trees:
// - HKEY_LOCAL_MACHINE. Below SOFTWARE it has two views: a call that asks for
//   KEY_WOW64_32KEY sees SOFTWARE\WOW6432Node wherever SOFTWARE is named; the
//   default is the 64-bit view (this is a 64-bit process).
// - HKEY_USERS. Its subkeys are the loaded user hives (LoadUserHive). A key
//   of a hive that is not loaded cannot be opened (ERROR_FILE_NOT_FOUND) nor
//   created (ERROR_ACCESS_DENIED, as for any direct subkey of HKEY_USERS);
//   the contents of an unloaded hive are kept and seen again once it is
//   loaded. A handle into a hive that was unloaded gives ERROR_KEY_DELETED.
// - HKEY_CURRENT_USER is HKEY_USERS\<SID of the process user>, under the same
//   rule: the process user's hive must be loaded.
// - HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
//
// Key and value names compare without regard to ASCII case; they keep the
// case they were created with. Subkeys enumerate in name order, values in
// the order they were first set. A handle that is not the predefined key must
// be closed with RegCloseKey; a closed or unknown handle gives
// ERROR_INVALID_HANDLE, and a handle of a key that was deleted
// ERROR_KEY_DELETED. All functions are thread-safe and return Win32 codes.
#pragma once

#include <string>

#include "platform/com/winerror.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
// Key security is not modelled: RegCreateKeyExW takes only null here.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

namespace platform::registry::internal {
extern HKEY__ g_classesRoot;
extern HKEY__ g_currentUser;
extern HKEY__ g_localMachine;
extern HKEY__ g_users;
}  // namespace platform::registry::internal

inline constexpr HKEY HKEY_CLASSES_ROOT = &platform::registry::internal::g_classesRoot;
inline constexpr HKEY HKEY_CURRENT_USER = &platform::registry::internal::g_currentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &platform::registry::internal::g_localMachine;
inline constexpr HKEY HKEY_USERS = &platform::registry::internal::g_users;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Options and dispositions of RegCreateKeyExW. Only non-volatile keys exist.
inline constexpr DWORD REG_OPTION_RESERVED = 0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key. A null or empty `subKey` opens `key` itself again.
// ERROR_FILE_NOT_FOUND when a key of the path is missing (or its hive is
// not loaded); ERROR_INVALID_PARAMETER for a path with an empty part or a
// part over 255 characters, for both view flags at once, or a null `result`.
// *result is null on failure.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, HKEY* result);

// Opens a key, creating it and every missing key above it in one
// transaction. `disposition` (may be null) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. `securityAttributes` must be null and `options`
// REG_OPTION_NON_VOLATILE (else ERROR_NOT_SUPPORTED). Creating a direct
// subkey of HKEY_USERS (and so any key of a hive not loaded) gives
// ERROR_ACCESS_DENIED. *result is null on failure and nothing is created.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES securityAttributes, HKEY* result, DWORD* disposition);

// Reads a value (null or empty `name`: the key's default value). `type`
// may be null. With `data` null and `dataSize` set, only the size is asked
// for. When *dataSize is too small: ERROR_MORE_DATA, *dataSize gets the size
// needed and `data` is left untouched. ERROR_FILE_NOT_FOUND for a missing
// value; ERROR_INVALID_PARAMETER for `data` without `dataSize`;
// ERROR_ACCESS_DENIED for a handle without KEY_QUERY_VALUE. The data is the
// bytes as set; nothing is added (a text stored without its terminating zero
// is returned without one).
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);

// Sets a value to `dataSize` bytes of `data` (null only with size 0),
// replacing any value of that name. ERROR_ACCESS_DENIED for a handle without
// KEY_SET_VALUE.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);

// Deletes a value; ERROR_FILE_NOT_FOUND when there is none.
LONG RegDeleteValueW(HKEY key, LPCWSTR name);

// Deletes a key that has no subkeys, with its values. ERROR_ACCESS_DENIED
// when it has subkeys or is a root or a user hive; ERROR_FILE_NOT_FOUND when
// it is missing. An empty `subKey` deletes `key` itself. RegDeleteKeyExW
// takes the view (KEY_WOW64_32KEY / KEY_WOW64_64KEY) in `desired`.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);

// Deletes `subKey` with every key and value below it, in one transaction. A
// null `subKey` deletes the subkeys and values of `key` and keeps `key`.
// ERROR_ACCESS_DENIED for a root or a user hive as `subKey`, and for a null
// `subKey` on HKEY_LOCAL_MACHINE or HKEY_USERS.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// The subkey at `index` (in name order). `*nameCount` holds the size of
// `name` in characters with room for the terminating zero and gets the
// length without it. ERROR_NO_MORE_ITEMS past the last subkey;
// ERROR_MORE_DATA when a buffer is too small. `className`, `classCount` and
// `lastWriteTime` may be null.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameCount, DWORD* reserved, LPWSTR className,
                   DWORD* classCount, FILETIME* lastWriteTime);

// The value at `index` (in the order first set): its name (sized as in
// RegEnumKeyExW), type and data (sized as in RegQueryValueExW; `data` may be
// null to ask for the size). ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameCount, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);

// Counts and maximum sizes of a key; every output may be null. Lengths of
// names and the class are in characters without the terminating zero, the
// longest data in bytes. The security descriptor size is always 0.
LONG RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

// Frees an open handle. Closing a predefined key succeeds and does nothing.
LONG RegCloseKey(HKEY key);

namespace platform::registry {

// Loads the hive of a user: HKEY_USERS\<sid> becomes visible, with what it
// held when it was last loaded. Loading a loaded hive succeeds.
// ERROR_INVALID_PARAMETER for an empty name, one with a backslash or one
// over 255 characters.
LONG LoadUserHive(const std::u16string& sid);
// Unloads a user hive; its contents are kept. ERROR_FILE_NOT_FOUND when it
// is not loaded.
LONG UnloadUserHive(const std::u16string& sid);

// The SID text of the process user, whose hive HKEY_CURRENT_USER names.
std::u16string ProcessUserSid();

}  // namespace platform::registry
