/*
 * Creates and checks the folders that hold state files. CheckStateFile looks at the folder first,
 * creating it through CreateStateFolders when asked, and only then at the file. It uses lstat
 * throughout, so a symbolic link is seen as a link and not as its target.
 */
#include "platform/security/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform::security {

DWORD CreateStateFolders(const std::string& folder) {
  if (folder.empty()) return ERROR_SUCCESS;
  struct stat st;
  if (lstat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
  if (errno != ENOENT) return ERROR_CANTWRITE;
  // Parents come first; the recursion ends at a folder that exists or at an empty path.
  if (const DWORD rc = CreateStateFolders(std::filesystem::path(folder).parent_path().string()); rc != ERROR_SUCCESS) {
    return rc;
  }
  if (mkdir(folder.c_str(), kStateFolderMode) != 0) {
    // Another thread or process may have made the folder since the lstat above.
    if (errno == EEXIST) return ERROR_SUCCESS;
    return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  }
  // The umask can remove bits from the mode given to mkdir, so it is set again.
  return chmod(folder.c_str(), kStateFolderMode) == 0 ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

DWORD CheckStateFile(const std::string& path, bool* exists, bool createFolders) {
  *exists = false;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  const uid_t me = geteuid();
  struct stat st;
  int found = lstat(folder.c_str(), &st);
  if (found != 0 && errno == ENOENT && createFolders) {
    if (const DWORD rc = CreateStateFolders(parent.string()); rc != ERROR_SUCCESS) return rc;
    found = lstat(folder.c_str(), &st);
  }
  if (found != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
  if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  const bool othersWrite = (st.st_mode & 022) != 0;
  // In a sticky folder, accounts cannot rename or delete each other's files.
  const bool stickyOfRoot = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if ((st.st_uid != 0 && st.st_uid != me) || (othersWrite && !stickyOfRoot)) return ERROR_ACCESS_DENIED;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTREAD;
  *exists = true;
  if (S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != me)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace platform::security
