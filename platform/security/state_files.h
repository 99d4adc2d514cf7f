// The folders and files in which the stand-ins keep machine-wide state (the
// registry, the security store): made with fixed modes whatever the umask,
// and checked before use, so that another local account can neither swap a
// file nor point it elsewhere with a symbolic link.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/com/winerror.h"

namespace platform::security {

// Every account reads the state; only its owner writes it.
inline constexpr mode_t kStateFolderMode = 0755;
inline constexpr mode_t kStateFileMode = 0644;

// Makes the missing folders of `folder` (and above it), each with
// kStateFolderMode. ERROR_SUCCESS (also when all were there),
// ERROR_ACCESS_DENIED (no permission) or ERROR_CANTWRITE. Thread-safe.
DWORD CreateStateFolders(const std::string& folder);

// Checks the folder of the state file `path` and the file: the folder must
// be a folder, not a symbolic link, owned by root or the caller and writable
// by nobody else (a sticky folder of root's, like /tmp, is taken); the file,
// when there, must not be a symbolic link and be owned by root or the
// caller. ERROR_SUCCESS with `*exists` telling whether the file is there,
// ERROR_FILE_NOT_FOUND when the folder is missing, ERROR_PATH_NOT_FOUND when
// it is no folder, ERROR_ACCESS_DENIED when a check fails, ERROR_CANTREAD
// when the folder or file cannot be looked at. Open the file afterwards
// without following links (O_NOFOLLOW, SQLITE_OPEN_NOFOLLOW). With
// `createFolders`, a missing folder is first made as CreateStateFolders does
// (and its failure returned). Thread-safe.
DWORD CheckStateFile(const std::string& path, bool* exists, bool createFolders = false);

}  // namespace platform::security
