// Kernel object handles shared by every object kind of the platform layer
// (process tokens, events): one process-wide table from HANDLE values to
// objects, and the one CloseHandle that releases any of them.
#pragma once

#include <memory>

#include "platform/com/winerror.h"

// The pseudo-handle of the current process, as GetCurrentProcess returns it.
// It needs no closing; CloseHandle of it succeeds and does nothing.
inline const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
// The same value as on Windows; no open handle ever has it.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

HANDLE GetCurrentProcess();
// Releases one handle of any kind. FALSE with ERROR_INVALID_HANDLE for a
// value that is not an open handle (a handle closed before included). The
// object itself lives on while another handle, or a call still running on
// it in another thread, holds it. Thread-safe.
BOOL CloseHandle(HANDLE handle);

namespace platform::kernel {

// An object that handles refer to. Kinds derive from it.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Enters `object` into the table and returns its new handle (never null,
// never INVALID_HANDLE_VALUE; values are not reused). Thread-safe.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object of an open handle, or null. Thread-safe.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object of an open handle when it is of kind T, else null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace platform::kernel
