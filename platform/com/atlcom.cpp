#include "platform/com/atlcom.h"

#include <atomic>

CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() { _pAtlModule = this; }

CAtlModule::~CAtlModule() {
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

namespace platform::com {

namespace {

// Constant-initialised and trivially destructible: valid for the whole
// process, however late an object is released.
constinit std::atomic<LONG> g_lockCount{0};
constinit std::atomic<bool> g_requested{false};
constinit std::atomic<bool> g_closing{false};
constinit std::atomic<void (*)()> g_teardown{nullptr};

void RunTeardown() {
  if (void (*teardown)() = g_teardown.exchange(nullptr)) teardown();
}

}  // namespace

LONG LockModule() { return g_lockCount.fetch_add(1) + 1; }

LONG UnlockModule() {
  const LONG left = g_lockCount.fetch_sub(1) - 1;
  // Sequentially consistent with the store and load below: of this check
  // and TearDownAfterLastObject's, at least one sees both the zero and the
  // closing module; RunTeardown lets only one of them run it.
  if (left == 0 && g_closing.load()) RunTeardown();
  return left;
}

LONG ModuleLockCount() { return g_lockCount.load(); }

void TearDownAfterLastObject(void (*teardown)()) {
  if (g_requested.exchange(true)) return;
  g_teardown.store(teardown);
  g_closing.store(true);
  if (g_lockCount.load() == 0) RunTeardown();
}

}  // namespace platform::com

HRESULT CComObjectRootBase::InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid,
                                                   void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pThis == nullptr || entries == nullptr || entries[0].piid == nullptr) return E_NOINTERFACE;
  const _ATL_INTMAP_ENTRY* found = nullptr;
  if (iid == IID_IUnknown) {
    found = &entries[0];
  } else {
    for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid != nullptr; ++entry) {
      if (*entry->piid == iid) {
        found = entry;
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  IUnknown* itf = found->cast(pThis);
  itf->AddRef();
  *ppv = itf;
  return S_OK;
}
