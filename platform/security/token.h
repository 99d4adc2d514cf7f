// Process tokens: the identity of the current process as SIDs.
//
// The user SID of a Linux account: uid 0 is local system (S-1-5-18); every
// other uid u is S-1-5-21-A-B-C-u, where A-B-C are taken from a hash of the
// machine id (/etc/machine-id), so the SID of an account is stable on one
// machine and differs between machines. A group gid g is S-1-5-21-D-E-F-g
// with a second machine-derived triple, so that user 1000 and group 1000
// never share a SID. Account names come from the system's user database.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/com/winerror.h"
#include "platform/security/handle.h"
#include "platform/security/sid.h"

inline constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

// The buffers that GetTokenInformation fills: the structure first, the SID
// it points to after it in the same buffer.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
};
using PSID_NAME_USE = SID_NAME_USE*;

// Opens the token of `process`, which must be GetCurrentProcess(). The token
// holds the identity of the process at the moment of opening. FALSE with
// ERROR_INVALID_HANDLE for another process handle, ERROR_INVALID_PARAMETER
// for a null `token`, ERROR_ACCESS_DENIED when the token is made unreadable
// (testing::SetProcessTokenUnreadable). Close the token with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);

// Copies one piece of the token into `buffer` and sets *returnLength to the
// bytes needed. FALSE with ERROR_INSUFFICIENT_BUFFER when `length` is too
// small (the size probe: buffer may be null with length 0),
// ERROR_INVALID_HANDLE for a handle that is not an open token,
// ERROR_INVALID_PARAMETER for an unknown class or a null returnLength.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* buffer, DWORD length,
                         DWORD* returnLength);

// Account name of a SID, as the local system knows it. `name` and `domain`
// receive zero-terminated texts (the domain is the machine's host name);
// their counts are in characters and get the needed size, terminator
// included, when too small (FALSE with ERROR_INSUFFICIENT_BUFFER). FALSE
// with ERROR_INVALID_SID for an invalid SID, ERROR_NONE_MAPPED for a SID of
// no account here. Only the local system (null or empty `systemName`) is
// known; another gives ERROR_INVALID_PARAMETER.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameCount, LPWSTR domain,
                       DWORD* domainCount, PSID_NAME_USE use);
// SID of an account name ("name" or "DOMAIN\name", the domain being this
// machine's host name, any case): users first, then groups. `sidSize` is in
// bytes, `domainCount` in characters; both get the needed size when too
// small (FALSE with ERROR_INSUFFICIENT_BUFFER). FALSE with ERROR_NONE_MAPPED
// for an unknown name.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, DWORD* sidSize, LPWSTR domain,
                        DWORD* domainCount, PSID_NAME_USE use);

namespace platform::security {

// The identity a token reports.
struct TokenIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The SID of a uid, a gid (as described at the top of this file).
CSid UserSid(uid_t uid);
CSid GroupSid(gid_t gid);

// The SIDs a token of this identity is a member of, for access checks: the
// user, the primary and supplementary groups, everyone (S-1-1-0),
// authenticated users (S-1-5-11); root also administrators (S-1-5-32-544);
// other users also users (S-1-5-32-545) and interactive (S-1-5-4).
std::vector<CSid> TokenMembership(const TokenIdentity& identity);

// The identity a token opened now would hold.
TokenIdentity CurrentIdentity();

// The identity that a token handle holds; nullopt for a handle that is not
// an open token.
std::optional<TokenIdentity> TokenIdentityOf(HANDLE token);

namespace testing {
// When on, OpenProcessToken fails with ERROR_ACCESS_DENIED. Process-wide.
void SetProcessTokenUnreadable(bool unreadable);
// When set, tokens opened from now on hold this identity instead of the
// process's real one (so access checks can be tried as another account).
// Process-wide; nullopt restores the real identity.
void SetProcessTokenIdentity(std::optional<TokenIdentity> identity);
}  // namespace testing

}  // namespace platform::security
