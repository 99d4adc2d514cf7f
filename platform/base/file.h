// Whole-file reads and writes of caller-named paths, for the data-exchange
// methods that run with their caller's rights: only regular files are read
// (never a device, a FIFO or a directory, which could block or never end),
// reads are capped, and a file is replaced through a new file beside it so
// that a failed write leaves the old content as it was.
//
// Results are HRESULTs of Win32 codes: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// (0x80070002) for a missing file or folder, ERROR_ACCESS_DENIED
// (0x80070005) for a file the caller may not open or that is not a regular
// file, ERROR_FILE_TOO_LARGE above the cap, ERROR_DISK_FULL, and
// ERROR_READ_FAULT / ERROR_WRITE_FAULT for the other failures.
// Safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/types.h"

namespace platform::base {

// The largest file ReadRegularFile reads unless told otherwise: 64 MiB.
inline constexpr std::size_t kMaxReadFileSize = std::size_t{64} << 20;

// Reads the whole regular file `path` (UTF-8 name) into `bytes`. Opens
// without blocking (a FIFO is refused, not waited for) and reads at most
// `maxSize` bytes: a longer file, also one that grows while it is read,
// gives ERROR_FILE_TOO_LARGE. S_OK or the error above; `bytes` is cleared
// on failure.
HRESULT ReadRegularFile(const std::string& path, std::string& bytes, std::size_t maxSize = kMaxReadFileSize);

// Replaces the file `path` by `bytes`: writes a new file (created
// exclusively, beside the target, in the same folder), flushes it to disk
// and renames it over the target. An existing target must be a regular
// file (else ERROR_ACCESS_DENIED) and keeps its permission bits; a new one
// gets 0644. On failure the temporary file is removed and the target is
// untouched.
HRESULT ReplaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace platform::base
