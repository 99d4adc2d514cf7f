// Security of named objects (the device objects that policies allow or
// block), kept in a persistent store shared by every process of the
// machine: an SQLite file at $KALVEX_SECURITY_STORE, by default
// /var/lib/kalvex/security.db. Its missing folders are made 0755 and the
// file 0600, whatever the umask; a folder or file that another account
// could swap (see state_files.h) makes every call fail with ERROR_CANTOPEN.
// Other accounts than the file's owner read its public copy,
// `<file>.public` (0644), which every set publishes by an atomic rename
// (public_copy.h): nothing they hold open delays the owner's calls.
//
// An object the store does not hold yet has the default descriptor: owner
// and group local system, a DACL that is not protected and allows local
// system and administrators FILE_ALL_ACCESS. The first successful set
// stores the object. Names are taken exactly (case matters).
//
// Both calls check the caller's token against the object's descriptor with
// the file rights: reading the owner, group or DACL needs READ_CONTROL,
// writing the DACL WRITE_DAC, writing the owner WRITE_OWNER (the owner of an
// object is always granted READ_CONTROL and WRITE_DAC). A caller other than
// local system may only make itself or one of its groups the owner. Each
// call is one transaction of the store; calls from several threads and
// processes are safe.
#pragma once

#include "platform/security/security_descriptor.h"

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
};

// Returns ERROR_SUCCESS and a descriptor holding the parts asked for in
// `info` (OWNER_, GROUP_, DACL_SECURITY_INFORMATION), freed by the caller
// with LocalFree; the non-null part pointers point into it (a null DACL
// gives a null *dacl). Errors: ERROR_INVALID_PARAMETER (null name or
// descriptor pointer, another object type), ERROR_INVALID_NAME (empty name),
// ERROR_NOT_SUPPORTED (SACL or other parts asked for), ERROR_ACCESS_DENIED,
// ERROR_CANTOPEN / ERROR_CANTREAD (the store), ERROR_INVALID_SECURITY_DESCR
// (a damaged stored entry).
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

// Writes the parts of `info`: OWNER_SECURITY_INFORMATION (`owner`),
// GROUP_SECURITY_INFORMATION (`group`), DACL_SECURITY_INFORMATION (`dacl`;
// null writes a null DACL), with PROTECTED_ or
// UNPROTECTED_DACL_SECURITY_INFORMATION setting or clearing the DACL's
// protection. Returns ERROR_SUCCESS, or the errors of GetNamedSecurityInfoW
// and ERROR_INVALID_SID / ERROR_INVALID_ACL for bad parts, ERROR_CANTWRITE
// when the store cannot be written. Nothing is written on failure.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl);
