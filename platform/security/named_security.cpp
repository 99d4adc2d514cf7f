/*
 * Reads and changes the security descriptors of named objects in an SQLite store, on behalf of a
 * caller whose rights are checked against the descriptor found there. Both entry points check
 * their arguments, open a Store, read the descriptor and call CheckAccess before they build a
 * result or write a change. The Store holds the connection and its transaction, so Open must
 * succeed before Read or Write. An early return is enough to abandon a call, because the Store's
 * destructor rolls back and then publishes.
 */
#include "platform/security/named_security.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/com/memory.h"
#include "platform/com/unicode.h"
#include "platform/security/public_copy.h"
#include "platform/security/state_files.h"
#include "platform/security/token.h"

namespace {

constexpr GENERIC_MAPPING kFileMapping = {0x00120089, 0x00120116, 0x001200A0, FILE_ALL_ACCESS};
constexpr SECURITY_INFORMATION kReadable =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kWritable = kReadable | PROTECTED_DACL_SECURITY_INFORMATION |
                                           UNPROTECTED_DACL_SECURITY_INFORMATION;

std::string StorePath() {
  // The variable is read at each call, and an empty value counts as unset.
  const char* path = std::getenv("KALVEX_SECURITY_STORE");
  return path != nullptr && *path != 0 ? path : "/var/lib/kalvex/security.db";
}

CSecurityDesc DefaultDescriptor() {
  CSecurityDesc sd;
  sd.SetOwner(Sids::System());
  sd.SetGroup(Sids::System());
  CDacl dacl;
  dacl.AddAllowedAce(Sids::System(), FILE_ALL_ACCESS);
  dacl.AddAllowedAce(Sids::Admins(), FILE_ALL_ACCESS);
  sd.SetDacl(dacl);
  return sd;
}

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The store: one connection per call, one transaction around its work.
// Only the store's owner opens its file; other accounts read its public
// copy (public_copy.h), which the owner publishes after each change.
class Store {
 public:
  Store() = default;
  ~Store() {
    // The connection must be closed before publishing: PublishStateCopy takes the write lock
    // through a connection of its own without waiting, and would skip the copy if this one still
    // held the lock.
    m_db.reset();  // rolls back what was not committed
    // The result is dropped because a set is already committed by now. If publishing fails, the
    // change counts of file and copy still differ, so a later publish tries again. After a refused
    // write the counts are equal when the copy is current, and it is left alone.
    if (!m_publish.empty()) (void)platform::security::PublishStateCopy(m_publish);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ERROR_SUCCESS or ERROR_CANTOPEN.
  DWORD Open(bool write) {
    std::string path = StorePath();
    bool exists = false;
    if (platform::security::CheckStateFile(path, &exists, true) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    // A write always goes to the store file itself, since a change made in the copy would be lost
    // when the next one replaces it.
    if (exists && !write && !platform::security::ReadsStateFileItself(path)) {
      const std::string copy = platform::security::PublicCopyPath(path);
      bool published = false;
      if (platform::security::CheckStateFile(copy, &published) != ERROR_SUCCESS) return ERROR_CANTOPEN;
      // Without a copy yet (a store its owner has not written since copies
      // came), the file is read as it stands.
      if (published) path = copy;
    }
    // The open flags below lack SQLITE_OPEN_CREATE, so the file has to exist first; SQLite takes
    // an empty file as an empty database.
    if (!exists && platform::security::CreatePrivateStateFile(path) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    sqlite3* raw = nullptr;
    // For a file the account may only read, such as the public copy, SQLite falls back to a
    // read-only connection. CREATE TABLE IF NOT EXISTS still succeeds there, as it writes nothing
    // when the table exists.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite usually gives a connection even when opening fails, and it must be closed too, so it
    // is taken over before rc is checked.
    m_db.reset(raw);
    if (rc != SQLITE_OK) return ERROR_CANTOPEN;
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(m_db.get(), 10000);
    // A new store is published with its table, so that other accounts read
    // the default descriptors from it before the first write.
    if (!exists || write) m_publish = path;
    // Runs before BEGIN and so commits by itself: a new store keeps its table even if the rest of
    // the call fails.
    if (!Exec("CREATE TABLE IF NOT EXISTS objects(type INTEGER NOT NULL, name TEXT NOT NULL, "
              "descriptor BLOB NOT NULL, PRIMARY KEY(type, name))")) {
      return ERROR_CANTOPEN;
    }
    // The write lock is taken before reading, so that two writers cannot
    // both change the same old descriptor.
    if (!Exec(write ? "BEGIN IMMEDIATE" : "BEGIN")) return ERROR_CANTOPEN;
    return ERROR_SUCCESS;
  }

  // The stored descriptor, or the default one. ERROR_SUCCESS,
  // ERROR_CANTREAD or ERROR_INVALID_SECURITY_DESCR.
  DWORD Read(int type, const std::string& name, CSecurityDesc& sd) {
    Stmt stmt = Prepare("SELECT descriptor FROM objects WHERE type=?1 AND name=?2");
    if (!stmt) return ERROR_CANTREAD;
    sqlite3_bind_int(stmt.get(), 1, type);
    sqlite3_bind_text(stmt.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) {
      sd = DefaultDescriptor();
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_ROW) return ERROR_CANTREAD;
    // The blob belongs to stmt, so it has to be parsed before stmt is finalized. SQLite gives null
    // for a zero-length blob, which therefore counts as a damaged entry.
    const void* blob = sqlite3_column_blob(stmt.get(), 0);
    const int size = sqlite3_column_bytes(stmt.get(), 0);
    if (blob == nullptr || !sd.FromBytes(blob, static_cast<std::size_t>(size))) return ERROR_INVALID_SECURITY_DESCR;
    return ERROR_SUCCESS;
  }

  // Stores and commits. ERROR_SUCCESS or ERROR_CANTWRITE.
  DWORD Write(int type, const std::string& name, const CSecurityDesc& sd) {
    Stmt stmt = Prepare("INSERT OR REPLACE INTO objects(type, name, descriptor) VALUES(?1, ?2, ?3)");
    if (!stmt) return ERROR_CANTWRITE;
    const std::vector<BYTE> bytes = sd.ToBytes();
    sqlite3_bind_int(stmt.get(), 1, type);
    sqlite3_bind_text(stmt.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt.get(), 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    // The count goes up in the same transaction as the descriptor. PublishStateCopy compares it
    // with the copy's count, so without this step other accounts would keep reading the old state.
    // On failure the transaction stays open for the destructor to roll back.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE || platform::security::CountStateChange(m_db.get()) != SQLITE_OK ||
        !Exec("COMMIT")) {
      return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
  }

 private:
  bool Exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  Stmt Prepare(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    // On an error SQLite leaves raw null, so callers only need to test the returned Stmt.
    sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr);
    return Stmt(raw);
  }

  Db m_db;  // closing rolls back an open transaction
  std::string m_publish;  // the file to publish when the call ends
};

std::vector<CSid> CallerMembership() { return platform::security::TokenMembership(platform::security::CurrentIdentity()); }

DWORD CheckName(LPCWSTR name, SE_OBJECT_TYPE type, std::string& utf8) {
  if (name == nullptr || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (name[0] == 0) return ERROR_INVALID_NAME;
  utf8 = platform::com::Utf16ToUtf8(name);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  std::string key;
  if (const DWORD error = CheckName(name, type, key); error != ERROR_SUCCESS) return error;
  if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if ((info & ~kReadable) != 0 || sacl != nullptr) return ERROR_NOT_SUPPORTED;
  Store store;
  CSecurityDesc stored;
  if (const DWORD error = store.Open(false); error != ERROR_SUCCESS) return error;
  if (const DWORD error = store.Read(type, key, stored); error != ERROR_SUCCESS) return error;
  // With info 0 no part is handed out, so no right is needed and the result is a descriptor
  // without parts.
  if (info != 0 && !platform::security::CheckAccess(stored, CallerMembership(), READ_CONTROL, kFileMapping)) {
    return ERROR_ACCESS_DENIED;
  }
  // Built anew rather than trimmed from the stored one, so that only the requested parts can reach
  // the caller.
  CSecurityDesc result;
  CSid sid;
  bool defaulted = false;
  if ((info & OWNER_SECURITY_INFORMATION) && stored.GetOwner(&sid, &defaulted)) result.SetOwner(sid, defaulted);
  if ((info & GROUP_SECURITY_INFORMATION) && stored.GetGroup(&sid, &defaulted)) result.SetGroup(sid, defaulted);
  if (info & DACL_SECURITY_INFORMATION) {
    CDacl acl;
    if (stored.GetDacl(&acl, nullptr, &defaulted)) result.SetDacl(acl, defaulted);
    result.SetControl(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                      stored.GetControl() & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED));
  }
  const std::vector<BYTE> bytes = result.ToBytes();
  // Everything goes into one block, so a single LocalFree releases the descriptor and the parts
  // that point into it.
  auto* copy = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes.size()));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, copy, sizeof h);
  // The header holds offsets from the start of the block, with 0 for an absent part: an Owner of
  // 20 gives copy + 20. Nothing can fail from here on, so the out pointers are set only on
  // success.
  if (owner != nullptr) *owner = h.Owner ? copy + h.Owner : nullptr;
  if (group != nullptr) *group = h.Group ? copy + h.Group : nullptr;
  if (dacl != nullptr) *dacl = h.Dacl ? reinterpret_cast<PACL>(copy + h.Dacl) : nullptr;
  *descriptor = copy;
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
  std::string key;
  if (const DWORD error = CheckName(name, type, key); error != ERROR_SUCCESS) return error;
  if ((info & ~kWritable) != 0 || sacl != nullptr) return ERROR_NOT_SUPPORTED;
  if ((info & PROTECTED_DACL_SECURITY_INFORMATION) && (info & UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The parts are checked before the store is opened, so a bad argument never waits for the write
  // lock or holds it.
  if ((info & OWNER_SECURITY_INFORMATION) && !IsValidSid(owner)) return ERROR_INVALID_SID;
  if ((info & GROUP_SECURITY_INFORMATION) && !IsValidSid(group)) return ERROR_INVALID_SID;
  if ((info & DACL_SECURITY_INFORMATION) && dacl != nullptr && !IsValidAcl(dacl)) return ERROR_INVALID_ACL;

  Store store;
  CSecurityDesc sd;
  if (const DWORD error = store.Open(true); error != ERROR_SUCCESS) return error;
  // Read under the write lock, so the descriptor checked and edited below is still the one that
  // Write replaces.
  if (const DWORD error = store.Read(type, key, sd); error != ERROR_SUCCESS) return error;

  const platform::security::TokenIdentity identity = platform::security::CurrentIdentity();
  const std::vector<CSid> membership = platform::security::TokenMembership(identity);
  // The rights for all parts are gathered and asked for together, so a caller who lacks one of
  // them changes nothing. Owner and DACL together need 0x00080000 | 0x00040000 = 0x000C0000.
  ACCESS_MASK needed = 0;
  if (info & OWNER_SECURITY_INFORMATION) needed |= WRITE_OWNER;
  if (info & GROUP_SECURITY_INFORMATION) needed |= WRITE_OWNER;
  if (info & (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION |
              UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    needed |= WRITE_DAC;
  }
  // Checked against the descriptor as stored, before any edit, so a DACL passed in this call
  // cannot grant the right to set itself.
  if (!platform::security::CheckAccess(sd, membership, needed, kFileMapping)) return ERROR_ACCESS_DENIED;

  if (info & OWNER_SECURITY_INFORMATION) {
    const CSid newOwner(owner);
    // Returning here is still harmless to the store, because sd is changed only in memory until
    // Write.
    if (identity.uid != 0 && std::find(membership.begin(), membership.end(), newOwner) == membership.end()) {
      return ERROR_ACCESS_DENIED;
    }
    sd.SetOwner(newOwner);
  }
  if (info & GROUP_SECURITY_INFORMATION) sd.SetGroup(CSid(group));
  if (info & DACL_SECURITY_INFORMATION) {
    CDacl acl;
    // A null pointer needs SetNull, because a fresh CDacl is empty and would shut everyone out
    // where a null DACL lets everyone in.
    if (dacl == nullptr) {
      acl.SetNull();
    } else {
      // The list passed IsValidAcl above, so the constructor does not fall back to an empty DACL.
      // Its entries keep the caller's order.
      acl = CDacl(*dacl);
    }
    sd.SetDacl(acl);
  }
  // The first argument picks the control bit and the second gives its value, so the 0 in the next
  // call clears it.
  if (info & PROTECTED_DACL_SECURITY_INFORMATION) sd.SetControl(SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) sd.SetControl(SE_DACL_PROTECTED, 0);
  // Write commits first; the store's destructor then publishes the copy before the caller gets
  // control back.
  return store.Write(type, key, sd);
}
