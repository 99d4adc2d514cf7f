/*
 * Maps Linux user and group ids to SIDs and back, and answers token and account queries from that
 * mapping. Opening a token copies the current identity into a kernel object behind a handle, so
 * later queries report what held at that moment. The machine-specific part of an account SID is
 * hashed once per process, and the same values serve to build a SID and to recognise one. Two test
 * switches, a mutex-guarded identity and an atomic flag, change what opening a token does.
 */
#include "platform/security/token.h"

#include <grp.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/com/unicode.h"

namespace {

using platform::security::TokenIdentity;

class Token final : public platform::kernel::KernelObject {
 public:
  explicit Token(TokenIdentity identity) : identity(std::move(identity)) {}
  // Being const, the identity can be read by threads that share the token without a lock.
  const TokenIdentity identity;
};

std::atomic<bool> g_unreadable{false};
std::mutex g_overrideMutex;
std::optional<TokenIdentity> g_override;

// Takes the first line of the first file that has a non-empty one. The host name is the last
// resort, and account SIDs then change with it.
std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  // The zeroed buffer with one byte held back keeps the name terminated even when it is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// The three sub-authorities of this machine's account domain for one kind
// of account ("user" or "group").
struct Domain {
  DWORD part[3];
};

Domain MakeDomain(const char* kind) {
  // The zero byte separates the id from the kind, and the kind gives users and groups different
  // digests.
  const std::string text = MachineId() + '\0' + kind;
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  Domain d;
  for (int i = 0; i < 3; ++i) {
    // Takes the first twelve digest bytes, highest byte first, so the result does not depend on
    // the machine's byte order: 01 02 03 04 becomes 0x01020304.
    d.part[i] = static_cast<DWORD>(digest[4 * i]) << 24 | static_cast<DWORD>(digest[4 * i + 1]) << 16 |
                static_cast<DWORD>(digest[4 * i + 2]) << 8 | digest[4 * i + 3];
  }
  return d;
}

const Domain& UserDomain() {
  // Computed on first use, once even with several threads; a machine id changed later is not
  // noticed until the process restarts.
  static const Domain d = MakeDomain("user");
  return d;
}
const Domain& GroupDomain() {
  static const Domain d = MakeDomain("group");
  return d;
}

CSid DomainSid(const Domain& d, DWORD rid) {
  std::vector<BYTE> bytes(8 + 4 * 5, 0);
  bytes[0] = SID_REVISION;
  bytes[1] = 5;
  bytes[7] = 5;  // NT authority
  // Uid 1000 in the user domain becomes S-1-5-21-A-B-C-1000, 28 bytes in all. The CSid made below
  // copies them, so the local vector may go.
  const DWORD subs[5] = {21, d.part[0], d.part[1], d.part[2], rid};
  std::memcpy(bytes.data() + 8, subs, sizeof subs);
  return CSid(static_cast<PSID>(bytes.data()));
}

// The relative id of a SID of `d`, or nullopt when the SID is not one.
std::optional<DWORD> RidIn(const Domain& d, PSID sid) {
  const auto* s = static_cast<const SID*>(sid);
  // The caller has already checked the SID with IsValidSid. The count must be five before the 20
  // bytes of sub-authorities are read.
  if (s->SubAuthorityCount != 5) return std::nullopt;
  const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  if (std::memcmp(s->IdentifierAuthority.Value, nt, 6) != 0) return std::nullopt;
  DWORD subs[5];
  std::memcpy(subs, reinterpret_cast<const BYTE*>(s) + 8, sizeof subs);
  if (subs[0] != 21 || subs[1] != d.part[0] || subs[2] != d.part[1] || subs[3] != d.part[2]) return std::nullopt;
  return subs[4];
}

std::u16string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return platform::com::Utf8ToUtf16(upper);
}

// Copies `text` with its terminator into a caller's buffer of `*count`
// characters, or sets *count to what is needed.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD* count) {
  // On failure the count includes the terminator, on success it does not: "root" needs 5 and then
  // reports 4. A null buffer counts as too small, which makes the size probe work.
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr || *count < needed) {
    *count = needed;
    return false;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(WCHAR));
  *count = needed - 1;
  return true;
}

bool LocalSystemName(LPCWSTR systemName) { return systemName == nullptr || systemName[0] == 0; }

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (g_unreadable.load()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = platform::kernel::InsertHandle(std::make_shared<Token>(platform::security::CurrentIdentity()));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* buffer, DWORD length,
                         DWORD* returnLength) {
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto object = platform::kernel::LookupHandleAs<Token>(token);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CSid sid;
  std::size_t header;
  switch (informationClass) {
    case TokenUser:
    case TokenOwner:
      // User and owner are the same SID here; only the structure in front of it differs.
      sid = platform::security::UserSid(object->identity.uid);
      header = informationClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
      break;
    case TokenPrimaryGroup:
      // Uid 0 reports local system as its primary group too, instead of a SID made from its gid.
      sid = object->identity.uid == 0 ? Sids::System() : platform::security::GroupSid(object->identity.gid);
      header = sizeof(TOKEN_PRIMARY_GROUP);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // The SID follows the structure directly: on a 64-bit build TOKEN_USER takes 16 bytes and a
  // 28-byte account SID makes 44. The size is reported before the buffer is tested, so that a
  // probe receives it.
  const DWORD needed = static_cast<DWORD>(header + sid.GetLength());
  *returnLength = needed;
  if (buffer == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<BYTE*>(buffer);
  // The structure will point into the caller's own buffer, so it holds only as long as that buffer
  // stays where it is.
  PSID copy = bytes + header;
  std::memcpy(copy, sid.Bytes().data(), sid.GetLength());
  switch (informationClass) {
    case TokenUser: {
      TOKEN_USER user{{copy, 0}};
      // Copied as bytes because the caller's buffer need not be aligned for the structure.
      std::memcpy(buffer, &user, sizeof user);
      break;
    }
    case TokenOwner: {
      TOKEN_OWNER owner{copy};
      std::memcpy(buffer, &owner, sizeof owner);
      break;
    }
    default: {
      TOKEN_PRIMARY_GROUP group{copy};
      std::memcpy(buffer, &group, sizeof group);
      break;
    }
  }
  return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameCount, LPWSTR domain,
                       DWORD* domainCount, PSID_NAME_USE use) {
  if (!LocalSystemName(systemName) || nameCount == nullptr || domainCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::string account;
  SID_NAME_USE kind = SidTypeUser;
  // Holds the strings that the database entry points to; the name is copied into account while
  // this buffer is alive.
  std::vector<char> scratch(16384);
  std::optional<DWORD> rid;
  // Local system stands for uid 0, the reverse of UserSid.
  if (EqualSid(sid, const_cast<SID*>(Sids::System().GetPSID()))) rid = 0;
  if (!rid) rid = RidIn(UserDomain(), sid);
  // Tests whether an id was found, not its value, so relative id 0 counts as well.
  if (rid) {
    passwd entry, *found = nullptr;
    if (getpwuid_r(*rid, &entry, scratch.data(), scratch.size(), &found) == 0 && found) account = found->pw_name;
  } else if ((rid = RidIn(GroupDomain(), sid))) {
    group entry, *found = nullptr;
    if (getgrgid_r(*rid, &entry, scratch.data(), scratch.size(), &found) == 0 && found) account = found->gr_name;
    kind = SidTypeGroup;
  }
  if (account.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Both copies run before either result is tested, so one probe returns both sizes.
  const bool nameFits = CopyOut(platform::com::Utf8ToUtf16(account), name, nameCount);
  const bool domainFits = CopyOut(HostName(), domain, domainCount);
  if (!nameFits || !domainFits) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (use != nullptr) *use = kind;
  return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, DWORD* sidSize, LPWSTR domain,
                        DWORD* domainCount, PSID_NAME_USE use) {
  if (!LocalSystemName(systemName) || accountName == nullptr || sidSize == nullptr || domainCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string text = accountName;
  const std::u16string host = HostName();
  // A prefix must name this machine. It is raised to upper case to match HostName, so
  // "myhost\alice" on MYHOST is looked up as "alice".
  if (const auto slash = text.find(u'\\'); slash != std::u16string::npos) {
    std::u16string prefix = text.substr(0, slash);
    for (char16_t& c : prefix) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    if (prefix != host) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    text.erase(0, slash + 1);
  }
  const std::string account = platform::com::Utf16ToUtf8(text);
  CSid found;
  SID_NAME_USE kind = SidTypeUser;
  std::vector<char> scratch(16384);
  if (!account.empty()) {
    passwd user, *pw = nullptr;
    group grp, *gr = nullptr;
    // A name that is both a user and a group gives the user. The group lookup may reuse the
    // scratch buffer because the user lookup has found nothing by then.
    if (getpwnam_r(account.c_str(), &user, scratch.data(), scratch.size(), &pw) == 0 && pw) {
      found = platform::security::UserSid(pw->pw_uid);
    } else if (getgrnam_r(account.c_str(), &grp, scratch.data(), scratch.size(), &gr) == 0 && gr) {
      found = platform::security::GroupSid(gr->gr_gid);
      kind = SidTypeGroup;
    }
  }
  if (!found.IsValid()) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Both sizes are reported even when only one buffer is too small, so the SID may already be
  // written when the call returns FALSE for the domain.
  const bool sidFits = sid != nullptr && *sidSize >= found.GetLength();
  if (sidFits) std::memcpy(sid, found.Bytes().data(), found.GetLength());
  *sidSize = found.GetLength();
  const bool domainFits = CopyOut(host, domain, domainCount);
  if (!sidFits || !domainFits) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (use != nullptr) *use = kind;
  return TRUE;
}

namespace platform::security {

// Only uid 0 is special; GroupSid turns gid 0 into an ordinary group SID.
CSid UserSid(uid_t uid) { return uid == 0 ? Sids::System() : DomainSid(UserDomain(), static_cast<DWORD>(uid)); }

CSid GroupSid(gid_t gid) { return DomainSid(GroupDomain(), static_cast<DWORD>(gid)); }

std::vector<CSid> TokenMembership(const TokenIdentity& identity) {
  std::vector<CSid> sids{UserSid(identity.uid), GroupSid(identity.gid)};
  // A primary group that is also listed as supplementary appears twice, which does not matter for
  // a membership test.
  for (gid_t g : identity.groups) sids.push_back(GroupSid(g));
  sids.push_back(Sids::World());
  sids.push_back(Sids::AuthenticatedUsers());
  if (identity.uid == 0) {
    sids.push_back(Sids::Admins());
  } else {
    sids.push_back(CSid::FromString(u"S-1-5-32-545"));
    sids.push_back(Sids::Interactive());
  }
  return sids;
}

TokenIdentity CurrentIdentity() {
  {
    // The override is copied under the lock, which is released before the system calls below.
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    if (g_override) return *g_override;
  }
  TokenIdentity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  // The first call returns the number of groups, the second fills them in. The list is cut to what
  // was really delivered, and a failure leaves it empty.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    identity.groups.resize(static_cast<std::size_t>(n));
    const int got = getgroups(n, identity.groups.data());
    identity.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return identity;
}

std::optional<TokenIdentity> TokenIdentityOf(HANDLE token) {
  const auto object = platform::kernel::LookupHandleAs<Token>(token);
  if (object == nullptr) return std::nullopt;
  return object->identity;
}

namespace testing {
void SetProcessTokenUnreadable(bool unreadable) { g_unreadable.store(unreadable); }
// Tokens that are already open keep the identity they were opened with.
void SetProcessTokenIdentity(std::optional<TokenIdentity> identity) {
  std::lock_guard<std::mutex> lock(g_overrideMutex);
  g_override = std::move(identity);
}
}  // namespace testing

}  // namespace platform::security
