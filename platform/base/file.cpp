/*
 * Moves whole files between disk and a string, turning each failing system call's errno into an
 * HRESULT through one shared mapping. Reading checks the opened descriptor rather than the path,
 * so the file tested is the file read. Writing builds a temporary file completely before a rename
 * makes it visible under the target's name.
 */
#include "platform/base/file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"
#include "platform/base/winerror.h"

namespace platform::base {
namespace {

// Errors outside the listed groups become `otherwise`, so the caller chooses between a read and a
// write fault.
HRESULT FromErrno(int error, DWORD otherwise) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENXIO:
    case ETXTBSY:
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
    case EDQUOT:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case EFBIG:
      return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    default:
      return HRESULT_FROM_WIN32(otherwise);
  }
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". The temporary file must share
// the target's folder because rename cannot cross file systems.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// write may accept only part of the data, so the loop resumes at `done`; an interrupted call is
// simply retried.
HRESULT WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, ERROR_WRITE_FAULT);
    }
    done += static_cast<std::size_t>(n);
  }
  return S_OK;
}

}  // namespace

HRESULT ReadRegularFile(const std::string& path, std::string& bytes, std::size_t maxSize) {
  bytes.clear();
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return FromErrno(errno, ERROR_READ_FAULT);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return FromErrno(errno, ERROR_READ_FAULT);
  if (!S_ISREG(info.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxSize) {
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  std::string read;
  // The spare byte lets an unchanged file reach end of file without growing the buffer.
  read.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == read.size()) {
      // The buffer may reach maxSize + 1 bytes, and filling it proves the file is too long. With
      // maxSize 100 and a file of 40 bytes that keeps growing, the sizes are 41, 82 and 101, then
      // the read is refused.
      if (read.size() > maxSize) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
      read.resize(std::min(maxSize + 1, read.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), read.data() + done, read.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, ERROR_READ_FAULT);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > maxSize) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  read.resize(done);
  bytes.swap(read);
  return S_OK;
}

HRESULT ReplaceFileContents(const std::string& path, const std::string& bytes) {
  if (path.empty() || path.back() == '/') return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  mode_t mode = 0644;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return FromErrno(errno, ERROR_WRITE_FAULT);
  }
  std::string temporary = FolderOf(path) + "/.kalvex-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return FromErrno(errno, ERROR_WRITE_FAULT);
  HRESULT hr = WriteAll(fd.get(), bytes);
  // mkostemp creates the file with mode 0600, and fchmod sets the wanted bits regardless of the
  // umask.
  if (SUCCEEDED(hr) && ::fchmod(fd.get(), mode) != 0) hr = FromErrno(errno, ERROR_WRITE_FAULT);
  // Flushing before the rename keeps a crash from leaving the target's name on unwritten data.
  if (SUCCEEDED(hr) && ::fsync(fd.get()) != 0) hr = FromErrno(errno, ERROR_WRITE_FAULT);
  if (SUCCEEDED(hr) && !fd.Close()) hr = FromErrno(errno, ERROR_WRITE_FAULT);
  if (SUCCEEDED(hr) && ::rename(temporary.c_str(), path.c_str()) != 0) hr = FromErrno(errno, ERROR_WRITE_FAULT);
  if (FAILED(hr)) ::unlink(temporary.c_str());
  return hr;
}

}  // namespace platform::base
