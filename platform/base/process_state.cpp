#include "platform/base/process_state.h"

#include <atomic>

namespace platform::base {

namespace {

struct Registered {
  void (*destroy)(void*);
  void* object;
  Registered* next;
};

// A list the C++ runtime never destroys: it is a plain pointer, constant-
// initialised, so it is valid however late in the process it is used.
constinit std::atomic<Registered*> g_registered{nullptr};

}  // namespace

void AtProcessStateTeardown(void (*destroy)(void*), void* object) {
  auto* entry = new Registered{destroy, object, g_registered.load()};
  while (!g_registered.compare_exchange_weak(entry->next, entry)) {
  }
}

void TearDownProcessState() {
  // Newest first: state made later may use state made before it (the
  // category-server state closes HTTP handles of the handle table).
  for (Registered* entry = g_registered.exchange(nullptr); entry != nullptr;) {
    Registered* next = entry->next;
    entry->destroy(entry->object);
    delete entry;
    entry = next;
  }
}

}  // namespace platform::base
