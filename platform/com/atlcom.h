// The class library's object model: the object root with its reference
// count and critical section, the interface map that QueryInterface walks,
// the object wrapper CComObject that runs FinalConstruct and FinalRelease,
// the creators used by class factories, and the creatable-class base
// CComCoClass.
//
// A class is written as
//   class CThing : public CComObjectRootEx<CComMultiThreadModel>,
//                  public CComCoClass<CThing, &CLSID_Thing>,
//                  public IThing2, public IOther {
//    public:
//     DECLARE_REGISTRY_CLASS(u"Thing Class", u"vendor.thing.1", u"vendor.thing", u"Both")
//     BEGIN_COM_MAP(CThing)
//       COM_INTERFACE_ENTRY(IThing)     // IThing2 extends IThing: one pointer
//       COM_INTERFACE_ENTRY(IThing2)
//       COM_INTERFACE_ENTRY(IOther)
//     END_COM_MAP()
//     HRESULT FinalConstruct();
//     void FinalRelease();
//     ...
//   };
// and created as CComObject<CThing>. Classes cannot be aggregated.
#pragma once

#include <limits>
#include <new>

#include "platform/com/atlbase.h"
#include "platform/com/unknown.h"

// One interface of a class: its IID and how to reach it from the object.
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  IUnknown* (*cast)(void* object);
};

// The state every object shares: the reference count and the hooks that the
// object wrapper calls. Classes derive from CComObjectRootEx, not from this.
class CComObjectRootBase {
 public:
  // Runs once with the reference count held at one, after the constructor;
  // a failure makes the creation fail and destroys the object.
  HRESULT FinalConstruct() { return S_OK; }
  // Runs when the object is destroyed: after the last Release, and also when
  // the creation failed after the object was constructed.
  void FinalRelease() {}

  // Walks `entries` in order (it ends with a null IID). IUnknown is answered
  // with the first entry, so every interface of the object yields the same
  // IUnknown. E_POINTER for a null `ppv`; E_NOINTERFACE with *ppv null for
  // an interface the map does not list.
  static HRESULT InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv);

  // The wrapper holds one reference across FinalConstruct, so that an
  // AddRef/Release pair inside it cannot destroy the object.
  void InternalFinalConstructAddRef() { ++m_dwRef; }
  void InternalFinalConstructRelease() { --m_dwRef; }

  LONG m_dwRef = 0;
};

// The object root for a thread model: reference counting as the model says,
// and the object's critical section, which Lock/Unlock take. The server's
// own code never takes it; it exists for the class library's contract.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  using _ThreadModel = ThreadModel;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  // Initialises the object's critical section; the creator fails the
  // creation with its error.
  HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

 private:
  typename ThreadModel::CriticalSection m_critsec;
};

#define BEGIN_COM_MAP(x)                                       \
 public:                                                       \
  using _ComMapClass = x;                                      \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {              \
    static const _ATL_INTMAP_ENTRY _entries[] = {

// The interface x, reached by converting the object to x.
#define COM_INTERFACE_ENTRY(x)                                              \
  {&uuidof<x>(), [](void* p) -> IUnknown* {                                 \
     return static_cast<x*>(static_cast<_ComMapClass*>(p));                 \
   }},

// The interface x, reached through x2 where x is a base of several bases
// (IDispatch of a dual interface, for one).
#define COM_INTERFACE_ENTRY2(x, x2)                                         \
  {&uuidof<x>(), [](void* p) -> IUnknown* {                                 \
     return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(p))); \
   }},

// The interface named by `iid`, answered with the pointer of x.
#define COM_INTERFACE_ENTRY_IID(iid, x)                                     \
  {&(iid), [](void* p) -> IUnknown* {                                       \
     return static_cast<x*>(static_cast<_ComMapClass*>(p));                 \
   }},

#define END_COM_MAP()                                                        \
  {nullptr, nullptr}                                                         \
  }                                                                          \
  ;                                                                          \
  return _entries;                                                           \
  }                                                                          \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                  \
    return InternalQueryInterface(this, _GetEntries(), iid, ppv);            \
  }                                                                          \
  /* The object's identity: the first entry of the map. */                   \
  IUnknown* GetUnknown() { return _GetEntries()[0].cast(this); }

namespace platform::com::internal {
// One module lock for the life of an object: taken before anything of the
// object is built and given back after all of it (members included) is
// destroyed, so that a teardown waiting for the last object finds nothing
// of the objects left.
class ModuleLockHolder {
 protected:
  ModuleLockHolder() { LockModule(); }
  ~ModuleLockHolder() { UnlockModule(); }
};
}  // namespace platform::com::internal

// The object wrapper of a class: implements IUnknown over the class's map and
// count, holds a module lock while the object lives, and runs FinalRelease
// before the object is destroyed.
template <class Base>
class CComObject final : private platform::com::internal::ModuleLockHolder, public Base {
 public:
  using _BaseClass = Base;

  explicit CComObject(void* = nullptr) {}
  ~CComObject() {
    // A count far below zero: an AddRef/Release pair inside FinalRelease
    // cannot reach zero again and delete the object twice.
    this->m_dwRef = -(std::numeric_limits<LONG>::max() / 2);
    this->FinalRelease();
  }
  CComObject(const CComObject&) = delete;
  CComObject& operator=(const CComObject&) = delete;

  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    const ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

  // Creates an object with a reference count of 0 and runs FinalConstruct;
  // on failure the object is destroyed and *pp is null. E_POINTER for a
  // null `pp`, E_OUTOFMEMORY when allocation or construction fails.
  static HRESULT CreateInstance(CComObject<Base>** pp);
};

// The same wrapper without the module lock, for objects that must not keep
// the module loaded by themselves (class factories).
template <class Base>
class CComObjectNoLock final : public Base {
 public:
  explicit CComObjectNoLock(void* = nullptr) {}
  ~CComObjectNoLock() {
    this->m_dwRef = -(std::numeric_limits<LONG>::max() / 2);
    this->FinalRelease();
  }
  CComObjectNoLock(const CComObjectNoLock&) = delete;
  CComObjectNoLock& operator=(const CComObjectNoLock&) = delete;

  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    const ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
};

namespace platform::com::internal {
// Allocates and constructs a T1; null when either fails (a constructor that
// throws counts as a failed construction).
template <class T1>
T1* NewObject() {
  try {
    return new (std::nothrow) T1(nullptr);
  } catch (...) {
    return nullptr;
  }
}

// Runs the steps after construction: the critical section, then
// FinalConstruct with the count held at one. The count is 0 afterwards.
template <class T1>
HRESULT Construct(T1* p) {
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) {
    try {
      hr = p->FinalConstruct();
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    } catch (...) {
      hr = E_UNEXPECTED;
    }
  }
  p->InternalFinalConstructRelease();
  return hr;
}

// Construct, then the query for `riid`. Destroys the object on failure.
template <class T1>
HRESULT FinishCreation(T1* p, REFIID riid, void** ppv) {
  HRESULT hr = Construct(p);
  if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
  if (FAILED(hr)) delete p;
  return hr;
}
}  // namespace platform::com::internal

template <class Base>
HRESULT CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  auto* p = platform::com::internal::NewObject<CComObject<Base>>();
  if (p == nullptr) return E_OUTOFMEMORY;
  if (const HRESULT hr = platform::com::internal::Construct(p); FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return S_OK;
}

// Creates a T1 and returns the interface `riid` of it in *ppv (one
// reference). E_POINTER for a null `ppv`; otherwise *ppv is null unless the
// creation succeeds. E_OUTOFMEMORY when allocation or construction fails;
// the error of the critical section, of FinalConstruct or of the query
// otherwise, after the object has been destroyed.
template <class T1>
class CComCreator {
 public:
  static HRESULT CreateInstance(void* /*outer*/, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T1* p = platform::com::internal::NewObject<T1>();
    if (p == nullptr) return E_OUTOFMEMORY;
    return platform::com::internal::FinishCreation(p, riid, ppv);
  }
};

// Refuses every creation with `hr`, *ppv null (E_POINTER for a null ppv).
template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT CreateInstance(void*, REFIID, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

// T1 creates a stand-alone object, T2 one with an outer controlling object.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT CreateInstance(void* outer, REFIID riid, void** ppv) {
    return outer == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(outer, riid, ppv);
  }
};

// A class that refuses to be part of an aggregate: CLASS_E_NOAGGREGATION.
#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  using _CreatorClass = CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>>;

namespace platform::com {
// What the registration of a class writes (besides the module path, AppID
// and type library, which are the module's): the class description, which
// is also the description of both ProgIDs, the ProgIDs and the threading
// model of InprocServer32.
struct ClassRegistration {
  const CLSID* clsid;
  const char16_t* description;
  const char16_t* progId;
  const char16_t* versionIndependentProgId;
  const char16_t* threadingModel;
};

// Writes (`reg` TRUE) or removes (FALSE) the keys of one class, through the
// module object's registration of this binary (see atlmodule.h).
HRESULT UpdateClassRegistry(const ClassRegistration& registration, BOOL reg);
}  // namespace platform::com

// The registration of a class, and UpdateRegistry over it, as the class's
// registration script gives them. Use inside a class that derives from
// CComCoClass.
#define DECLARE_REGISTRY_CLASS(description, progId, versionIndependentProgId, threadingModel)      \
  static const platform::com::ClassRegistration& GetRegistration() {                              \
    static const platform::com::ClassRegistration registration{                                   \
        &GetObjectCLSID(), description, progId, versionIndependentProgId, threadingModel};        \
    return registration;                                                                          \
  }                                                                                               \
  static HRESULT UpdateRegistry(BOOL bRegister) {                                                 \
    return platform::com::UpdateClassRegistry(GetRegistration(), bRegister);                      \
  }

// The creatable-class base: the class identifier, and creation that refuses
// aggregation.
template <class T, const CLSID* pclsid>
class CComCoClass {
 public:
  DECLARE_NOT_AGGREGATABLE(T)

  static const CLSID& GetObjectCLSID() { return *pclsid; }

  // Creates an object of T and returns its interface Q (one reference).
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, uuidof<Q>(), reinterpret_cast<void**>(pp));
  }
};
