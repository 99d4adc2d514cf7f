// Process-wide state of a binary that the release of an object may reach:
// tables of live handles, the process-wide event-log writer, the process
// user's SID, the category-server state. Such state is made on the heap on
// first use, never by the C++ runtime's destruction of statics, so that an
// object released while the process exits (a client keeping one in a
// global, another thread releasing during exit()) still finds it. A
// server module tears it down once it is done and its last object is gone
// (platform::com::TearDownAfterLastObject); in a binary that never tears
// it down, it lives for the whole process.
#pragma once

#include <utility>

namespace platform::base {

// Registers `destroy(object)` to run at TearDownProcessState(). Thread-safe.
void AtProcessStateTeardown(void (*destroy)(void*), void* object);

// Destroys every registered object, the last made first, and forgets them.
// Nothing may use them afterwards.
void TearDownProcessState();

// A new T for the rest of the process, destroyed by TearDownProcessState().
// Meant for the initialiser of a function-local static pointer:
//   static Table* const table = MakeProcessState<Table>();
template <class T, class... Args>
T* MakeProcessState(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  AtProcessStateTeardown([](void* p) { delete static_cast<T*>(p); }, object);
  return object;
}

}  // namespace platform::base
