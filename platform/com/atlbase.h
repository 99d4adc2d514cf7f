// The class library's base pieces: critical sections, the thread models that
// choose how an object counts its references, and the module object that
// counts what keeps the module loaded.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/com/winerror.h"

// A recursive lock, as a Windows critical section is. Init must succeed
// before Lock is used; it cannot fail here but reports an HRESULT so that
// the object creator can pass a failure on.
class CComCriticalSection {
 public:
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
  HRESULT Lock() {
    m_sec.lock();
    return S_OK;
  }
  HRESULT Unlock() {
    m_sec.unlock();
    return S_OK;
  }

 private:
  std::recursive_mutex m_sec;
};

// The lock of the single-threaded model: takes nothing.
class CComFakeCriticalSection {
 public:
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
};

// Free-threaded objects: interlocked reference counts and a real lock.
struct CComMultiThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1); }
  using CriticalSection = CComCriticalSection;
};

// Objects entered by one thread at a time: plain counts, no lock.
struct CComSingleThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(++*p); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(--*p); }
  using CriticalSection = CComFakeCriticalSection;
};

namespace platform::com {
// The module lock count of this binary: one for every live object and for
// every IClassFactory::LockServer(TRUE) not yet undone. The module may be
// unloaded when it is zero. It lives for the whole process, not in the
// module object, so that an object released after the module object's
// destruction (a client's global released at exit) still counts down.
// Both change functions return the count after the change. Thread-safe.
LONG LockModule();
LONG UnlockModule();
LONG ModuleLockCount();

// Runs `teardown` once: now when the lock count is zero, else when the
// last object is gone (or the last server lock undone), on the thread that
// released it. A server module calls it from its own destruction (unload
// or exit), so that the process-wide state an object's release reaches
// lives until the last object is gone. Objects made after the teardown ran
// are not supported. Thread-safe; the first call counts.
void TearDownAfterLastObject(void (*teardown)());
}  // namespace platform::com

// The module object: the lock count of its binary (see above).
//
// Every binary that creates objects of the class library defines exactly one
// module object (the server module its object map, a client whatever it
// needs); its constructor makes it the one that _pAtlModule names.
class CAtlModule {
 public:
  CAtlModule();
  virtual ~CAtlModule();
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  // Both return the count after the change.
  LONG Lock() { return platform::com::LockModule(); }
  LONG Unlock() { return platform::com::UnlockModule(); }
  LONG GetLockCount() const { return platform::com::ModuleLockCount(); }
};

// The module object of this binary, or null before it is constructed.
extern CAtlModule* _pAtlModule;
