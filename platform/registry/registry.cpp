/*
 * Implements the Windows registry calls on top of a transactional store. A call turns its handle
 * into a root and a path (GetBase), adds the subkey and the 32-bit view where given (FullPath),
 * then works on the records in a transaction opened by Run. Handles live in a table of this
 * process under g_handlesMutex; keys, values and the loaded state of user hives are in the store,
 * so an open handle's key is checked again when a call uses it. Deletions and RegCreateKeyExW look
 * first in a read transaction and begin a write only when there is something to do.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/com/unicode.h"
#include "platform/registry/storage.h"

// The handle type: predefined keys carry their kind, open keys derive from it.
struct HKEY__ {
  int predefined = 0;
};

namespace platform::registry {
namespace internal {
HKEY__ g_classesRoot{1};
HKEY__ g_currentUser{2};
HKEY__ g_localMachine{3};
HKEY__ g_users{4};
}  // namespace internal

namespace {

// Both limits count UTF-16 units without a terminator: a path part of 255 units passes, one of 256
// gives ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr char16_t kWow64Node[] = u"WOW6432Node";

// The two stored trees. HKEY_CLASSES_ROOT and HKEY_CURRENT_USER are paths inside them and so have
// no entry here.
enum class Root { kMachine, kUsers };

std::int64_t RootId(Root root) { return root == Root::kMachine ? kMachineRootId : kUsersRootId; }

// One handle given out by OpenOrCreate. Its address is the HKEY the caller holds. Its fields do
// not change once it is in g_handles, so whoever holds a shared_ptr may read them without the
// mutex.
struct OpenKey : HKEY__ {
  Root root = Root::kMachine;
  std::vector<std::u16string> parts;  // the path below the root, as stored
  // Calls on the key itself go by this id; calls that name a subkey go by `parts`.
  std::int64_t id = 0;
  REGSAM access = 0;
};

// Held just for a lookup, insert or erase, not across a storage call.
std::mutex g_handlesMutex;
// Owns the open keys. Entries leave through RegCloseKey, so a handle that is not closed stays in
// the table.
std::unordered_map<HKEY, std::shared_ptr<OpenKey>> g_handles;

// What a handle names: a path below a root; `id` is known for the roots and
// for open keys (which must still exist, `open`).
struct Base {
  Root root = Root::kMachine;
  std::vector<std::u16string> parts;
  // 0 means not looked up, as for HKEY_CLASSES_ROOT and HKEY_CURRENT_USER; KeyOf then walks the
  // path. A stored key must therefore not have the id 0.
  std::int64_t id = 0;
  bool open = false;
  // Predefined keys keep this default, so CheckAccess passes for them.
  REGSAM access = KEY_ALL_ACCESS;
};

LONG Code(DWORD error) { return static_cast<LONG>(error); }

// Folds ASCII letters only, enough for the two fixed names ApplyView compares with. Stored names
// are matched by FindSubKey instead.
bool EqualsFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

// Names are stored as UTF-8, so a name with an unpaired surrogate could not
// come back as it was given.
bool IsStorableName(std::u16string_view name) {
  // A high surrogate must be followed by a low one and the pair is skipped as a whole, so a low
  // one met by the loop has no partner. D83D DE00 passes; DE00 D83D fails at its first unit.
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::int64_t Now() {
  // FILETIME: 100 ns units since 1601-01-01.
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;
  // The Unix epoch gives 116444736000000000, and each second after it adds 10,000,000.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kEpochDifference;
}

// Splits the 64-bit time into halves: 0x100000002 gives high 1 and low 2. Null means the caller
// did not ask for the time.
void FillFileTime(std::int64_t value, FILETIME* time) {
  if (time == nullptr) return;
  time->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
  time->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value) >> 32);
}

// A\B gives the parts A and B; null or empty text gives none and so names the base key itself. An
// empty part is an error, so a leading, trailing or doubled backslash fails.
LONG SplitPath(LPCWSTR subKey, std::vector<std::u16string>* parts) {
  parts->clear();
  if (subKey == nullptr || *subKey == 0) return ERROR_SUCCESS;
  std::u16string_view rest(subKey);
  while (true) {
    std::size_t slash = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, slash);
    if (part.empty() || part.size() > kMaxKeyNameLength || !IsStorableName(part)) return ERROR_INVALID_PARAMETER;
    parts->emplace_back(part);
    if (slash == std::u16string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(slash + 1);
  }
}

// KEY_WOW64_RES covers both view bits: asking for the 32-bit and the 64-bit view at once is
// refused, one or neither passes.
LONG CheckView(REGSAM desired) {
  return (desired & KEY_WOW64_RES) == KEY_WOW64_RES ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The 32-bit view keeps its own copy of SOFTWARE below SOFTWARE\WOW6432Node.
void ApplyView(Root root, REGSAM desired, std::vector<std::u16string>* parts) {
  if (root != Root::kMachine || (desired & KEY_WOW64_32KEY) == 0) return;
  if (parts->empty() || !EqualsFolded((*parts)[0], u"SOFTWARE")) return;
  // A path below a handle opened in the 32-bit view already holds the node and must not get it
  // twice.
  if (parts->size() >= 2 && EqualsFolded((*parts)[1], kWow64Node)) return;
  // SOFTWARE\Vendor becomes SOFTWARE\WOW6432Node\Vendor.
  parts->insert(parts->begin() + 1, kWow64Node);
}

// Expects a freshly made Base, as the branches for predefined keys set only what differs from its
// defaults.
LONG GetBase(HKEY key, Base* base) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (key == HKEY_LOCAL_MACHINE) {
    base->root = Root::kMachine;
    base->id = kMachineRootId;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_USERS) {
    base->root = Root::kUsers;
    base->id = kUsersRootId;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CLASSES_ROOT) {
    base->root = Root::kMachine;
    base->parts = {u"SOFTWARE", u"Classes"};
    return ERROR_SUCCESS;
  }
  // Stands for the subkey of HKEY_USERS named by the SID, so it can be used only while that hive
  // is loaded.
  if (key == HKEY_CURRENT_USER) {
    base->root = Root::kUsers;
    base->parts = {ProcessUserSid()};
    return ERROR_SUCCESS;
  }
  std::shared_ptr<OpenKey> open;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    // The copied shared_ptr keeps the OpenKey alive after the mutex is released, even if another
    // thread closes the handle meanwhile.
    open = it->second;
  }
  base->root = open->root;
  base->parts = open->parts;
  base->id = open->id;
  base->open = true;
  base->access = open->access;
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER;
}

// Each call makes a new entry: a key opened twice has two handles, each to be closed by itself.
HKEY NewHandle(Root root, std::vector<std::u16string> parts, std::int64_t id, REGSAM access) {
  auto open = std::make_shared<OpenKey>();
  open->root = root;
  open->parts = std::move(parts);
  open->id = id;
  // The view bits are no rights and have already shaped `parts`.
  open->access = access & ~KEY_WOW64_RES;
  // Taken before the move below empties `open`.
  HKEY handle = open.get();
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  g_handles.emplace(handle, std::move(open));
  return handle;
}

// Runs `work` in one transaction and commits it when `work` succeeds and
// the transaction writes.
template <class Work>
LONG Run(bool forWrite, Work&& work) {
  std::unique_ptr<Transaction> tx;
  LONG rc = internal::CurrentStorage().Begin(forWrite, &tx);
  if (rc != ERROR_SUCCESS) return rc;
  // When `work` fails, Commit is not called, so the steps it had already made stay uncommitted.
  // The callers rely on this to stop midway without undoing anything.
  rc = work(*tx);
  if (rc != ERROR_SUCCESS || !forWrite) return rc;
  return tx->Commit();
}

// Only paths below HKEY_USERS depend on a hive, named by their first part. The machine tree and
// HKEY_USERS itself count as loaded.
LONG HiveLoaded(Transaction& tx, Root root, const std::vector<std::u16string>& parts, bool* loaded) {
  *loaded = true;
  if (root != Root::kUsers || parts.empty()) return ERROR_SUCCESS;
  return tx.IsHiveLoaded(parts[0], loaded);
}

// Checks that an open handle's key is still there and reachable.
LONG CheckOpen(Transaction& tx, const Base& base) {
  if (!base.open) return ERROR_SUCCESS;
  KeyRecord record;
  LONG rc = tx.GetKey(base.id, &record);
  // The key was there when the handle was opened, so its absence is reported differently from that
  // of a subkey being looked for.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
  if (rc != ERROR_SUCCESS) return rc;
  bool loaded = false;
  // A record can exist while its hive is not loaded; the handle must fail then too.
  rc = HiveLoaded(tx, base.root, base.parts, &loaded);
  if (rc != ERROR_SUCCESS) return rc;
  return loaded ? ERROR_SUCCESS : Code(ERROR_KEY_DELETED);
}

// Follows `parts` from the root; `chain` gets the record of each part found
// (on ERROR_FILE_NOT_FOUND, of those before the missing one).
LONG Walk(Transaction& tx, Root root, const std::vector<std::u16string>& parts, std::vector<KeyRecord>* chain) {
  // An empty path succeeds with an empty chain, which LastId reads as the root.
  chain->clear();
  std::int64_t id = RootId(root);
  for (const std::u16string& part : parts) {
    KeyRecord record;
    LONG rc = tx.FindSubKey(id, part, &record);
    if (rc != ERROR_SUCCESS) return rc;
    id = record.id;
    chain->push_back(std::move(record));
  }
  return ERROR_SUCCESS;
}

std::int64_t LastId(Root root, const std::vector<KeyRecord>& chain) {
  return chain.empty() ? RootId(root) : chain.back().id;
}

// Gives the handle the names from the records rather than the caller's spelling.
std::vector<std::u16string> NamesOf(const std::vector<KeyRecord>& chain) {
  std::vector<std::u16string> names;
  names.reserve(chain.size());
  for (const KeyRecord& record : chain) names.push_back(record.name);
  return names;
}

// Finds (or with `create`, makes) the key at `parts`; the hive must be
// loaded. A missing direct subkey of HKEY_USERS is never created.
LONG Locate(Transaction& tx, Root root, const std::vector<std::u16string>& parts, bool create,
            std::u16string_view className, std::vector<KeyRecord>* chain, bool* created) {
  if (created != nullptr) *created = false;
  bool loaded = false;
  LONG rc = HiveLoaded(tx, root, parts, &loaded);
  if (rc != ERROR_SUCCESS) return rc;
  // An unloaded hive looks like a missing key to a caller that opens, while creating in it is
  // refused.
  if (!loaded) return create ? Code(ERROR_ACCESS_DENIED) : Code(ERROR_FILE_NOT_FOUND);
  rc = Walk(tx, root, parts, chain);
  if (rc != ERROR_FILE_NOT_FOUND || !create) return rc;
  // The hive counts as loaded but its own key is missing; LoadUserHive is the place that makes it.
  if (root == Root::kUsers && chain->empty()) return ERROR_ACCESS_DENIED;
  std::int64_t now = Now();
  // The chain holds the parts that exist, so creation starts at the first missing one. For A\B\C
  // with only A there, the loop begins at i = 1 and makes B without a class, then C with
  // `className`, both with the same time.
  for (std::size_t i = chain->size(); i < parts.size(); ++i) {
    KeyRecord record;
    rc = tx.AddSubKey(LastId(root, *chain), parts[i], i + 1 == parts.size() ? className : std::u16string_view(), now,
                      &record);
    if (rc != ERROR_SUCCESS) return rc;
    chain->push_back(std::move(record));
  }
  if (created != nullptr) *created = true;
  return ERROR_SUCCESS;
}

// The id of the key a handle names; for the mapped predefined keys it is
// looked up, and made with `create`.
LONG KeyOf(Transaction& tx, const Base& base, bool create, std::int64_t* id) {
  // `create` has no effect on this branch: a deleted key is not made again through its old handle.
  if (base.id != 0) {
    LONG rc = CheckOpen(tx, base);
    if (rc != ERROR_SUCCESS) return rc;
    *id = base.id;
    return ERROR_SUCCESS;
  }
  std::vector<KeyRecord> chain;
  LONG rc = Locate(tx, base.root, base.parts, create, {}, &chain, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  *id = LastId(base.root, chain);
  return ERROR_SUCCESS;
}

// The full path of `subKey` below a handle, in the view `desired` asks for.
LONG FullPath(const Base& base, LPCWSTR subKey, REGSAM desired, std::vector<std::u16string>* parts) {
  LONG rc = CheckView(desired);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> sub;
  rc = SplitPath(subKey, &sub);
  if (rc != ERROR_SUCCESS) return rc;
  *parts = base.parts;
  parts->insert(parts->end(), sub.begin(), sub.end());
  // Applied to the joined path because SOFTWARE may come from the handle: subkey X of
  // HKEY_CLASSES_ROOT becomes SOFTWARE\WOW6432Node\Classes\X in the 32-bit view.
  ApplyView(base.root, desired, parts);
  return ERROR_SUCCESS;
}

// All bits of `needed` must have been asked for when the handle was opened; having some of them is
// not enough.
LONG CheckAccess(const Base& base, REGSAM needed) {
  return (base.access & needed) == needed ? ERROR_SUCCESS : Code(ERROR_ACCESS_DENIED);
}

// The subkeys a key shows: below HKEY_USERS only the loaded hives.
LONG VisibleSubKeys(Transaction& tx, Root root, std::int64_t id, std::vector<KeyRecord>* keys) {
  LONG rc = tx.ListSubKeys(id, keys);
  // Failures and ordinary keys both leave here; only the list of HKEY_USERS itself is filtered.
  if (rc != ERROR_SUCCESS || root != Root::kUsers || id != kUsersRootId) return rc;
  std::vector<KeyRecord> loaded;
  for (KeyRecord& key : *keys) {
    bool isLoaded = false;
    rc = tx.IsHiveLoaded(key.name, &isLoaded);
    if (rc != ERROR_SUCCESS) return rc;
    if (isLoaded) loaded.push_back(std::move(key));
  }
  *keys = std::move(loaded);
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *count characters (terminator
// included); *count gets the length without the terminator.
LONG CopyName(const std::u16string& text, LPWSTR buffer, DWORD* count) {
  if (buffer == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  // The terminator needs room too: a name of 3 characters needs a *count of at least 4, which then
  // becomes 3. On failure neither the buffer nor *count is changed.
  if (*count <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  *count = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// The data part of a value query: size probe, copy or ERROR_MORE_DATA.
LONG CopyData(const ValueRecord& value, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  // Set before the size check, so the type is known even when the data does not fit.
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(value.data.size());
  // Without a buffer the size is returned as a success. A buffer of 4 bytes for 8 bytes of data
  // gets nothing copied, *dataSize set to 8 and ERROR_MORE_DATA.
  if (data != nullptr) {
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (size != 0) std::memcpy(data, value.data.data(), size);
  }
  *dataSize = size;
  return ERROR_SUCCESS;
}

// A null name and an empty one both stand for the key's default value.
std::u16string_view ValueName(LPCWSTR name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

// Goes depth first, so a key is deleted after the keys below it. Without `includeSelf` the key
// stays: its subkeys go, then its values one by one, and its write time is set.
LONG DeleteSubtree(Transaction& tx, std::int64_t id, bool includeSelf) {
  std::vector<KeyRecord> children;
  LONG rc = tx.ListSubKeys(id, &children);
  if (rc != ERROR_SUCCESS) return rc;
  for (const KeyRecord& child : children) {
    rc = DeleteSubtree(tx, child.id, true);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (includeSelf) return tx.DeleteKey(id);
  std::vector<ValueRecord> values;
  rc = tx.ListValues(id, &values);
  if (rc != ERROR_SUCCESS) return rc;
  for (const ValueRecord& value : values) {
    rc = tx.DeleteValue(id, value.name);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return tx.TouchKey(id, Now());
}

// A root or a user hive can't be deleted.
bool IsProtected(Root root, const std::vector<std::u16string>& parts) {
  // One part below HKEY_USERS is a hive. HKEY_CURRENT_USER with an empty subkey comes to the same
  // path and is refused too.
  return parts.empty() || (root == Root::kUsers && parts.size() == 1);
}

LONG DeleteKeyAt(HKEY key, LPCWSTR subKey, REGSAM desired, bool tree) {
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> parts;
  rc = FullPath(base, subKey, desired, &parts);
  if (rc != ERROR_SUCCESS) return rc;
  if (IsProtected(base.root, parts)) return ERROR_ACCESS_DENIED;

  // Runs once to check and once to write. The second run looks everything up again, since another
  // writer may have changed the tree in between.
  auto work = [&](Transaction& tx, bool write) -> LONG {
    LONG result = CheckOpen(tx, base);
    if (result != ERROR_SUCCESS) return result;
    std::vector<KeyRecord> chain;
    result = Locate(tx, base.root, parts, false, {}, &chain, nullptr);
    if (result != ERROR_SUCCESS) return result;
    // IsProtected has refused the empty path, so the chain has at least one record.
    std::int64_t id = chain.back().id;
    if (!tree) {
      std::vector<KeyRecord> children;
      result = tx.ListSubKeys(id, &children);
      if (result != ERROR_SUCCESS) return result;
      // Subkeys block a plain delete; values do not.
      if (!children.empty()) return ERROR_ACCESS_DENIED;
    }
    if (!write) return ERROR_SUCCESS;
    result = DeleteSubtree(tx, id, true);
    if (result != ERROR_SUCCESS) return result;
    // The parent lost a subkey, so its write time moves. A key directly below a root has no parent
    // record in the chain, and none is touched.
    return chain.size() >= 2 ? tx.TouchKey(chain[chain.size() - 2].id, Now()) : Code(ERROR_SUCCESS);
  };
  // Checked first without the write lock, so that deleting what is not
  // there neither waits for writers nor creates the file.
  rc = Run(false, [&](Transaction& tx) { return work(tx, false); });
  if (rc != ERROR_SUCCESS) return rc;
  return Run(true, [&](Transaction& tx) { return work(tx, true); });
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, bool create, LPCWSTR className, REGSAM desired, HKEY* result,
                  DWORD* disposition) {
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> parts;
  rc = FullPath(base, subKey, desired, &parts);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string klass = className != nullptr ? std::u16string(className) : std::u16string();
  if (!IsStorableName(klass)) return ERROR_INVALID_PARAMETER;

  std::vector<KeyRecord> chain;
  bool created = false;
  // Even a create tries to open first, so an existing key is reached without the write lock.
  rc = Run(false, [&](Transaction& tx) {
    LONG r = CheckOpen(tx, base);
    return r != ERROR_SUCCESS ? r : Locate(tx, base.root, parts, false, {}, &chain, nullptr);
  });
  // A file that cannot even be read is reported by the write it was asked for.
  if (create && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_CANTREAD)) {
    // The path is walked again under the write lock. If another writer made the key in between,
    // `created` stays false and the caller is told that it was opened.
    rc = Run(true, [&](Transaction& tx) {
      LONG r = CheckOpen(tx, base);
      return r != ERROR_SUCCESS ? r : Locate(tx, base.root, parts, true, klass, &chain, &created);
    });
  }
  if (rc != ERROR_SUCCESS) return rc;
  *result = NewHandle(base.root, NamesOf(chain), LastId(base.root, chain), desired);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace platform::registry

using namespace platform::registry;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM desired, HKEY* result) {
  if (result == nullptr) return Code(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  // Returns the predefined handle itself, without looking at `desired` or the store. RegCloseKey
  // accepts it, so a caller may close whatever it got.
  if (IsPredefined(key) && (subKey == nullptr || *subKey == 0)) {
    *result = key;
    return Code(ERROR_SUCCESS);
  }
  return OpenOrCreate(key, subKey, false, nullptr, desired, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES securityAttributes, HKEY* result, DWORD* disposition) {
  if (result == nullptr || reserved != 0) return Code(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  // Refused before anything is made, so a caller does not get a plain key in place of what it
  // asked for.
  if (options != REG_OPTION_NON_VOLATILE || securityAttributes != nullptr) return Code(ERROR_NOT_SUPPORTED);
  return OpenOrCreate(key, subKey, true, className, desired, result, disposition);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize) {
  // Tested here as well as in CopyData, so a bad call fails before the store is read.
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return Code(ERROR_INVALID_PARAMETER);
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  ValueRecord value;
  rc = Run(false, [&](Transaction& tx) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    return r != ERROR_SUCCESS ? r : tx.GetValue(id, ValueName(name), &value);
  });
  if (rc != ERROR_SUCCESS) return rc;
  return CopyData(value, type, data, dataSize);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
  if (reserved != 0 || (data == nullptr && dataSize != 0)) return Code(ERROR_INVALID_PARAMETER);
  std::u16string_view valueName = ValueName(name);
  // Only the length and the surrogates are checked; unlike in a key name, a backslash is allowed.
  if (valueName.size() > kMaxValueNameLength || !IsStorableName(valueName)) return Code(ERROR_INVALID_PARAMETER);
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  ValueRecord value;
  value.name = std::u16string(valueName);
  value.type = type;
  if (dataSize != 0) value.data.assign(data, data + dataSize);
  // Goes straight to a write, with no read before it. `create` lets a value be set on
  // HKEY_CLASSES_ROOT before its path exists, and the write time moves in the same transaction as
  // the value.
  return Run(true, [&](Transaction& tx) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, true, &id);
    if (r == ERROR_SUCCESS) r = tx.SetValue(id, value);
    return r == ERROR_SUCCESS ? tx.TouchKey(id, Now()) : r;
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  // The read pass uses GetValue to report a missing value before the write lock is asked for; the
  // write pass finds the key anew.
  auto work = [&](Transaction& tx, bool write) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    if (r != ERROR_SUCCESS) return r;
    if (!write) {
      ValueRecord value;
      return tx.GetValue(id, ValueName(name), &value);
    }
    r = tx.DeleteValue(id, ValueName(name));
    return r == ERROR_SUCCESS ? tx.TouchKey(id, Now()) : r;
  };
  rc = Run(false, [&](Transaction& tx) { return work(tx, false); });
  if (rc != ERROR_SUCCESS) return rc;
  return Run(true, [&](Transaction& tx) { return work(tx, true); });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved) {
  // Null is refused, but an empty string passes and names the handle's own key.
  if (subKey == nullptr || reserved != 0) return Code(ERROR_INVALID_PARAMETER);
  return DeleteKeyAt(key, subKey, desired, false);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  // With a subkey, that key goes along with everything below it; without one, the code below
  // empties the handle's key and keeps it.
  if (subKey != nullptr && *subKey != 0) return DeleteKeyAt(key, subKey, 0, true);
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  // An empty path is one of the two roots. HKEY_CURRENT_USER has one part, so it can be emptied.
  if (base.parts.empty()) return Code(ERROR_ACCESS_DENIED);
  auto work = [&](Transaction& tx, bool write) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    return r != ERROR_SUCCESS || !write ? r : DeleteSubtree(tx, id, false);
  };
  rc = Run(false, [&](Transaction& tx) { return work(tx, false); });
  if (rc != ERROR_SUCCESS) return rc;
  return Run(true, [&](Transaction& tx) { return work(tx, true); });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameCount, DWORD* reserved, LPWSTR className,
                   DWORD* classCount, FILETIME* lastWriteTime) {
  if (name == nullptr || nameCount == nullptr || reserved != nullptr ||
      (className != nullptr && classCount == nullptr)) {
    return Code(ERROR_INVALID_PARAMETER);
  }
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_ENUMERATE_SUB_KEYS);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<KeyRecord> keys;
  rc = Run(false, [&](Transaction& tx) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    return r != ERROR_SUCCESS ? r : VisibleSubKeys(tx, base.root, id, &keys);
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The index counts in the list read by this call, so a caller that deletes keys while counting
  // up may skip some.
  if (index >= keys.size()) return Code(ERROR_NO_MORE_ITEMS);
  const KeyRecord& found = keys[index];
  // Both lengths are checked before either buffer is written, so the copies below cannot fail and
  // their results are not looked at.
  if (*nameCount <= found.name.size()) return Code(ERROR_MORE_DATA);
  if (className != nullptr && *classCount <= found.className.size()) return Code(ERROR_MORE_DATA);
  CopyName(found.name, name, nameCount);
  if (className != nullptr) CopyName(found.className, className, classCount);
  FillFileTime(found.lastWrite, lastWriteTime);
  return Code(ERROR_SUCCESS);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameCount, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
  if (name == nullptr || nameCount == nullptr || reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
    return Code(ERROR_INVALID_PARAMETER);
  }
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<ValueRecord> values;
  rc = Run(false, [&](Transaction& tx) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    return r != ERROR_SUCCESS ? r : tx.ListValues(id, &values);
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (index >= values.size()) return Code(ERROR_NO_MORE_ITEMS);
  const ValueRecord& found = values[index];
  if (*nameCount <= found.name.size()) return Code(ERROR_MORE_DATA);
  // Comes before the name is copied: a short data buffer leaves `name` and *nameCount unchanged,
  // while the size needed and the type are reported.
  if (data != nullptr && *dataSize < found.data.size()) {
    *dataSize = static_cast<DWORD>(found.data.size());
    if (type != nullptr) *type = found.type;
    return Code(ERROR_MORE_DATA);
  }
  CopyName(found.name, name, nameCount);
  return CopyData(found, type, data, dataSize);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
  if (reserved != nullptr || (className != nullptr && classCount == nullptr)) return Code(ERROR_INVALID_PARAMETER);
  Base base;
  LONG rc = GetBase(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckAccess(base, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  KeyRecord self;
  std::vector<KeyRecord> keys;
  std::vector<ValueRecord> valueList;
  rc = Run(false, [&](Transaction& tx) {
    std::int64_t id = 0;
    LONG r = KeyOf(tx, base, false, &id);
    if (r == ERROR_SUCCESS) r = tx.GetKey(id, &self);
    // The same filter as in RegEnumKeyExW, so the count agrees with what can be enumerated.
    if (r == ERROR_SUCCESS) r = VisibleSubKeys(tx, base.root, id, &keys);
    if (r == ERROR_SUCCESS) r = tx.ListValues(id, &valueList);
    return r;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (className != nullptr) {
    // A class of 5 characters needs a *classCount of at least 6. A smaller one is set to 5, and
    // the other results stay unfilled.
    if (*classCount <= self.className.size()) {
      *classCount = static_cast<DWORD>(self.className.size());
      return Code(ERROR_MORE_DATA);
    }
    CopyName(self.className, className, classCount);
  } else if (classCount != nullptr) {
    *classCount = static_cast<DWORD>(self.className.size());
  }
  // Names and classes are measured in characters without the terminator, so an enumeration buffer
  // needs one more; data is measured in bytes. All four stay 0 for an empty key.
  DWORD longestKey = 0, longestClass = 0, longestName = 0, longestData = 0;
  for (const KeyRecord& k : keys) {
    longestKey = std::max<DWORD>(longestKey, static_cast<DWORD>(k.name.size()));
    longestClass = std::max<DWORD>(longestClass, static_cast<DWORD>(k.className.size()));
  }
  for (const ValueRecord& v : valueList) {
    longestName = std::max<DWORD>(longestName, static_cast<DWORD>(v.name.size()));
    longestData = std::max<DWORD>(longestData, static_cast<DWORD>(v.data.size()));
  }
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(keys.size());
  if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
  if (maxClassLength != nullptr) *maxClassLength = longestClass;
  if (values != nullptr) *values = static_cast<DWORD>(valueList.size());
  if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
  if (maxValueLength != nullptr) *maxValueLength = longestData;
  if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
  FillFileTime(self.lastWrite, lastWriteTime);
  return Code(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return Code(ERROR_SUCCESS);
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  // Drops the table's reference; a call that already fetched the OpenKey can finish with it. A
  // null or already closed handle is not in the table and gives ERROR_INVALID_HANDLE.
  return g_handles.erase(key) == 1 ? Code(ERROR_SUCCESS) : Code(ERROR_INVALID_HANDLE);
}

namespace platform::registry {

namespace {
// A hive name must be one valid path part. With a backslash in it, SplitPath would cut it and no
// path could reach the hive.
LONG CheckHiveName(const std::u16string& sid) {
  if (sid.empty() || sid.size() > kMaxKeyNameLength || sid.find(u'\\') != std::u16string::npos ||
      !IsStorableName(sid)) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}
}  // namespace

LONG LoadUserHive(const std::u16string& sid) {
  LONG rc = CheckHiveName(sid);
  if (rc != ERROR_SUCCESS) return rc;
  return Run(true, [&](Transaction& tx) {
    // The mark and the key are written in one transaction, so a failure to make the key does not
    // commit the mark.
    LONG r = tx.SetHiveLoaded(sid, true);
    if (r != ERROR_SUCCESS) return r;
    KeyRecord record;
    r = tx.FindSubKey(kUsersRootId, sid, &record);
    // A key that is already there is kept with its contents; otherwise an empty one is made.
    if (r == ERROR_FILE_NOT_FOUND) r = tx.AddSubKey(kUsersRootId, sid, {}, Now(), &record);
    return r;
  });
}

// Clears the loaded mark and deletes no key itself. Afterwards open handles in the hive give
// ERROR_KEY_DELETED and HKEY_USERS no longer lists it.
LONG UnloadUserHive(const std::u16string& sid) {
  LONG rc = CheckHiveName(sid);
  if (rc != ERROR_SUCCESS) return rc;
  auto work = [&](Transaction& tx, bool write) {
    bool loaded = false;
    LONG r = tx.IsHiveLoaded(sid, &loaded);
    if (r != ERROR_SUCCESS) return r;
    // Tested in both passes: if another caller unloads the hive in between, the write pass ends
    // here.
    if (!loaded) return Code(ERROR_FILE_NOT_FOUND);
    return write ? tx.SetHiveLoaded(sid, false) : Code(ERROR_SUCCESS);
  };
  rc = Run(false, [&](Transaction& tx) { return work(tx, false); });
  if (rc != ERROR_SUCCESS) return rc;
  return Run(true, [&](Transaction& tx) { return work(tx, true); });
}

}  // namespace platform::registry
