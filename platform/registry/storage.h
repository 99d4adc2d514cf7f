// The one place where the registry touches its file. The registry functions
// work through a Storage; a test wraps the default one to inject a failure
// (a failed write, a failed commit) without mocking the functions above it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/winerror.h"

namespace platform::registry {

// The two roots of the tree. Every other key has a parent.
inline constexpr std::int64_t kMachineRootId = 1;
inline constexpr std::int64_t kUsersRootId = 2;

struct KeyRecord {
  std::int64_t id = 0;
  std::u16string name;
  std::u16string className;
  std::int64_t lastWrite = 0;  // 100 ns units since 1601-01-01 UTC
};

struct ValueRecord {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// One transaction on the registry file. Names compare without regard to
// ASCII case. Every call returns a Win32 code. Nothing written is seen by
// anyone else until Commit succeeds; destroying a transaction that was not
// committed rolls it back. One thread at a time.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // ERROR_FILE_NOT_FOUND when there is no such key.
  virtual LONG GetKey(std::int64_t id, KeyRecord* key) = 0;
  virtual LONG FindSubKey(std::int64_t parent, std::u16string_view name, KeyRecord* key) = 0;
  // Subkeys in the order of their case-folded names.
  virtual LONG ListSubKeys(std::int64_t parent, std::vector<KeyRecord>* keys) = 0;
  virtual LONG AddSubKey(std::int64_t parent, std::u16string_view name, std::u16string_view className,
                         std::int64_t lastWrite, KeyRecord* key) = 0;
  // Deletes one key and its values; its subkeys must be gone already.
  virtual LONG DeleteKey(std::int64_t id) = 0;
  virtual LONG TouchKey(std::int64_t id, std::int64_t lastWrite) = 0;

  // ERROR_FILE_NOT_FOUND when there is no such value.
  virtual LONG GetValue(std::int64_t key, std::u16string_view name, ValueRecord* value) = 0;
  // Values in the order they were first set.
  virtual LONG ListValues(std::int64_t key, std::vector<ValueRecord>* values) = 0;
  // Replaces a value of the same name in place, else adds it at the end.
  virtual LONG SetValue(std::int64_t key, const ValueRecord& value) = 0;
  virtual LONG DeleteValue(std::int64_t key, std::u16string_view name) = 0;

  virtual LONG IsHiveLoaded(std::u16string_view name, bool* loaded) = 0;
  virtual LONG SetHiveLoaded(std::u16string_view name, bool loaded) = 0;

  virtual LONG Commit() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Starts a transaction on the registry file. A transaction for writing
  // creates the file (and its directory) when missing and holds the file's
  // write lock until it ends; one for reading of a missing file sees only
  // the two roots. A process of another account than the file's owner reads
  // the public copy of the file (platform/security/public_copy.h), which
  // every transaction for writing brings up to date when it ends.
  virtual LONG Begin(bool forWrite, std::unique_ptr<Transaction>* transaction) = 0;
};

// The storage on the SQLite file named by KALVEX_REGISTRY.
Storage& DefaultStorage();
// The path the default storage uses now.
std::string RegistryPath();

// Rolls back the transaction that a writer killed midway left in the
// registry file (a hot journal), and brings the public copy up to date when
// a writer was killed before it published. The module calls it at load; a
// process that may not write the file does nothing. ERROR_SUCCESS when
// there was nothing to do or it was done, else the error of the open or the
// read, or ERROR_CANTWRITE when the copy could not be written. Thread-safe.
LONG RecoverRegistry();

namespace internal {
// The storage the registry functions use from now on; null restores the
// default. Returns the one used before. For tests: call it while no
// registry call runs.
Storage* SetStorageForTesting(Storage* storage);
Storage& CurrentStorage();
}  // namespace internal

}  // namespace platform::registry
