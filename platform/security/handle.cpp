/*
 * Maps HANDLE values to shared objects in one table guarded by a mutex. InsertHandle stores a
 * reference under a fresh number, LookupHandle hands out a further one, and CloseHandle drops the
 * table's own, so an object dies when its last holder lets go.
 */
#include "platform/security/handle.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/base/process_state.h"

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<platform::kernel::KernelObject>> objects;
  // Values run 4, 8, 12 and so on, which keeps 0 free to mean no handle.
  std::uintptr_t next = 4;
};

HandleTable& Table() {
  // Process state: handles may be closed during exit.
  static HandleTable* const table = platform::base::MakeProcessState<HandleTable>();
  return *table;
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }

BOOL CloseHandle(HANDLE handle) {
  if (handle == kCurrentProcessPseudoHandle) return TRUE;
  std::shared_ptr<platform::kernel::KernelObject> object;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    table.objects.erase(it);
  }
  // The object's destructor may do slow work (file locks): run it outside
  // the table's lock.
  object.reset();
  return TRUE;
}

namespace platform::kernel {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  // The reference is copied under the lock, so the object outlives a CloseHandle that another
  // thread makes right afterwards.
  return it == table.objects.end() ? nullptr : it->second;
}

}  // namespace platform::kernel
