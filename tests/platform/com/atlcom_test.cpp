/*
 * Tests the COM object model on one sample class, created through its creator class, through
 * CComObject directly and through the module's class factory. The object reports its construction,
 * final release and destruction to g_trace, which SetUp resets and which outlives the objects, so
 * a test can still read it after a failed creation. Live objects and server locks are counted in
 * g_module. TearDown expects that count to be 0, so each test has to give back every reference it
 * takes.
 */
#include "platform/com/atlcom.h"

#include <gtest/gtest.h>

#include <barrier>
#include <new>
#include <thread>
#include <vector>

#include "platform/com/atlmodule.h"
#include "platform/com/dispatch.h"

namespace {

struct IAlpha : IUnknown {
  virtual HRESULT Alpha(LONG* value) = 0;
};
struct IAlpha2 : IAlpha {
  virtual HRESULT Alpha2() = 0;
};
// A branch apart from IAlpha, so CSample contains two IUnknown bases at different addresses.
// Identity therefore has to come from the interface map and not from a plain cast.
struct IBeta : IUnknown {
  virtual HRESULT Beta() = 0;
};

}  // namespace

// The three identifiers differ only in their last byte, so a comparison that stopped short of it
// would mix the interfaces up.
KALVEX_DECLARE_UUID(IAlpha, "6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A01");
KALVEX_DECLARE_UUID(IAlpha2, "6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A02");
KALVEX_DECLARE_UUID(IBeta, "6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A03");

namespace {

constexpr CLSID CLSID_Sample = MakeGuid("6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A10");
// Neither this class nor the interface below appears in a map, so they drive the lookups that must
// fail.
constexpr CLSID CLSID_Unknown = MakeGuid("6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A11");
constexpr IID IID_Unlisted = MakeGuid("6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A12");

// What the objects of the tests saw of their own life.
struct Trace {
  int constructed = 0;
  int destroyed = 0;
  int finalReleases = 0;
  // Stays -1 if FinalConstruct never ran, which no real count would show.
  LONG countInFinalConstruct = -1;
  // This field and the next are inputs: a test sets them before creation to make it fail at a
  // chosen step. The fields above are results.
  HRESULT finalConstructResult = S_OK;
  bool constructorThrows = false;
};
Trace g_trace;

class CSample : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CSample, &CLSID_Sample>,
                public IAlpha2,
                public IBeta {
 public:
  DECLARE_REGISTRY_CLASS(u"Sample Class", u"kalvex.sample.1", u"kalvex.sample", u"Both")
  BEGIN_COM_MAP(CSample)
    COM_INTERFACE_ENTRY(IAlpha)
    COM_INTERFACE_ENTRY(IAlpha2)
    COM_INTERFACE_ENTRY(IBeta)
  END_COM_MAP()

  CSample() {
    // Thrown before the counter moves, so such an attempt leaves constructed at 0; C++ then runs
    // no ~CSample either.
    if (g_trace.constructorThrows) throw std::bad_alloc();
    ++g_trace.constructed;
  }
  ~CSample() { ++g_trace.destroyed; }

  HRESULT FinalConstruct() {
    // Read before the AddRef below, so it is the count that the creator set up.
    g_trace.countInFinalConstruct = m_dwRef;
    // A reference taken and given back during construction must not
    // destroy the object.
    GetUnknown()->AddRef();
    GetUnknown()->Release();
    return g_trace.finalConstructResult;
  }
  void FinalRelease() { ++g_trace.finalReleases; }

  HRESULT Alpha(LONG* value) override {
    *value = 7;
    return S_OK;
  }
  HRESULT Alpha2() override { return S_OK; }
  HRESULT Beta() override { return S_OK; }
};

// Ties CLSID_Sample to CSample; g_module searches this map when it is asked for a class object.
BEGIN_OBJECT_MAP(kObjectMap)
  OBJECT_ENTRY(CLSID_Sample, CSample)
END_OBJECT_MAP()

CAtlDllModule g_module(kObjectMap, MakeGuid("6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A20"),
                       MakeGuid("6B1D1F6E-7C52-4F0B-9A51-2D0E3F6C1A21"));

class ObjectModel : public ::testing::Test {
 protected:
  void SetUp() override { g_trace = Trace{}; }
  void TearDown() override { EXPECT_EQ(0, g_module.GetLockCount()); }

  // Returns an object with one reference, which the caller must release. It uses EXPECT because
  // the ASSERT macros return without a value and need a void function, so callers check for null
  // where it matters.
  static IUnknown* Create() {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(S_OK, CSample::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    return unknown;
  }
};

TEST_F(ObjectModel, QueryInterfaceWalksTheMapAndKeepsIdentity) {
  IUnknown* unknown = Create();
  ASSERT_NE(nullptr, unknown);
  void* alpha = nullptr;
  ASSERT_EQ(S_OK, unknown->QueryInterface(uuidof<IAlpha>(), &alpha));
  // IUnknown is the first entry of the map.
  EXPECT_EQ(alpha, static_cast<void*>(unknown));
  static_cast<IUnknown*>(alpha)->Release();

  struct Case {
    const char* name;
    IID iid;
    HRESULT hr;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},        {"IAlpha", uuidof<IAlpha>(), S_OK},
      {"IAlpha2", uuidof<IAlpha2>(), S_OK},    {"IBeta", uuidof<IBeta>(), S_OK},
      {"IDispatch", IID_IDispatch, E_NOINTERFACE}, {"unlisted", IID_Unlisted, E_NOINTERFACE},
  };
  // Each pass releases all it has queried, so the exact counts at the end of the test also prove
  // that no query leaked or lost a reference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null marker: finding null afterwards shows that the failed query cleared the output
    // itself. The other tests use 0x1 in the same way.
    void* itf = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(c.hr, unknown->QueryInterface(c.iid, &itf));
    if (FAILED(c.hr)) {
      EXPECT_EQ(nullptr, itf);
      continue;
    }
    auto* p = static_cast<IUnknown*>(itf);
    // Reflexive, and every interface leads back to the same IUnknown.
    void* again = nullptr;
    ASSERT_EQ(S_OK, p->QueryInterface(c.iid, &again));
    EXPECT_EQ(itf, again);
    static_cast<IUnknown*>(again)->Release();
    void* identity = nullptr;
    ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, &identity));
    EXPECT_EQ(static_cast<void*>(unknown), identity);
    static_cast<IUnknown*>(identity)->Release();
    // Symmetric and transitive: every other interface is reachable from it.
    for (const Case& other : cases) {
      // Starts as null, so the Release below is skipped for interfaces that are refused.
      void* reached = nullptr;
      EXPECT_EQ(other.hr, p->QueryInterface(other.iid, &reached));
      if (reached != nullptr) static_cast<IUnknown*>(reached)->Release();
    }
    p->Release();
  }

  // An interface that extends another is one pointer.
  void* a = nullptr;
  void* a2 = nullptr;
  ASSERT_EQ(S_OK, unknown->QueryInterface(uuidof<IAlpha>(), &a));
  ASSERT_EQ(S_OK, unknown->QueryInterface(uuidof<IAlpha2>(), &a2));
  EXPECT_EQ(a, a2);
  static_cast<IUnknown*>(a)->Release();
  static_cast<IUnknown*>(a2)->Release();

  EXPECT_EQ(E_POINTER, unknown->QueryInterface(uuidof<IBeta>(), nullptr));
  // Only the reference from Create is left here, so AddRef gives 2 and the two releases give 1 and
  // then 0.
  EXPECT_EQ(2u, unknown->AddRef());
  EXPECT_EQ(1u, unknown->Release());
  EXPECT_EQ(0, g_trace.finalReleases);
  EXPECT_EQ(0u, unknown->Release());
  EXPECT_EQ(1, g_trace.finalReleases);
  EXPECT_EQ(1, g_trace.destroyed);
}

// Covers the count during creation. With it held at 1, the AddRef and Release pair in
// FinalConstruct goes 1, 2, 1; from 0 it would go 0, 1, 0 and destroy the object half made.
TEST_F(ObjectModel, FinalConstructRunsWithTheCountHeldAtOne) {
  IUnknown* unknown = Create();
  ASSERT_NE(nullptr, unknown);
  EXPECT_EQ(1, g_trace.countInFinalConstruct);
  EXPECT_EQ(0, g_trace.destroyed);
  EXPECT_EQ(1, g_module.GetLockCount());
  unknown->Release();

  CComObject<CSample>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<CSample>::CreateInstance(&object));
  EXPECT_EQ(1u, object->AddRef());  // created with a count of 0
  // Brings the count from 1 back to 0 and so destroys the object; without this pair it would stay
  // alive and TearDown would fail.
  object->Release();
  EXPECT_EQ(E_POINTER, CComObject<CSample>::CreateInstance(nullptr));
}

// Whichever step fails after the constructor, the caller gets that step's code and a null pointer,
// and the object goes through FinalRelease and its destructor once. The module's count must be
// back at 0 as well.
TEST_F(ObjectModel, FailedCreationDestroysTheObjectAndRunsFinalRelease) {
  struct Case {
    const char* name;
    HRESULT finalConstruct;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"FinalConstruct fails", MakeHResult(0x80041234), uuidof<IAlpha>(), MakeHResult(0x80041234)},
      {"FinalConstruct out of memory", E_OUTOFMEMORY, uuidof<IAlpha>(), E_OUTOFMEMORY},
      {"query fails", S_OK, IID_Unlisted, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh trace per case, since the counters are compared with exactly 1.
    g_trace = Trace{};
    g_trace.finalConstructResult = c.finalConstruct;
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.expected, CSample::_CreatorClass::CreateInstance(nullptr, c.iid, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(1, g_trace.constructed);
    EXPECT_EQ(1, g_trace.destroyed);
    EXPECT_EQ(1, g_trace.finalReleases);
    EXPECT_EQ(0, g_module.GetLockCount());
  }
  // A construction that fails is reported as out of memory; nothing of the
  // object is left.
  g_trace = Trace{};
  g_trace.constructorThrows = true;
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_OUTOFMEMORY, CSample::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
  // FinalRelease belongs to a finished object, and here the constructor never completed.
  EXPECT_EQ(0, g_trace.finalReleases);
  EXPECT_EQ(0, g_module.GetLockCount());

  g_trace = Trace{};
  g_trace.finalConstructResult = E_ACCESSDENIED;
  // The direct route has no interface query, so FinalConstruct is its failing step, with the same
  // cleanup expected.
  CComObject<CSample>* direct = reinterpret_cast<CComObject<CSample>*>(0x1);
  EXPECT_EQ(E_ACCESSDENIED, CComObject<CSample>::CreateInstance(&direct));
  EXPECT_EQ(nullptr, direct);
  EXPECT_EQ(1, g_trace.finalReleases);
}

TEST_F(ObjectModel, AggregationIsRefused) {
  IUnknown* outer = Create();
  // Clears the count left by outer, so that constructed staying 0 shows the refusal comes before
  // any object is built.
  g_trace = Trace{};
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CSample::_CreatorClass::CreateInstance(outer, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(0, g_trace.constructed);
  // The null output is reported ahead of the aggregation error, although outer is set here too.
  EXPECT_EQ(E_POINTER, CSample::_CreatorClass::CreateInstance(outer, IID_IUnknown, nullptr));
  EXPECT_EQ(E_POINTER, CSample::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, nullptr));
  outer->Release();
}

// Each round takes two references and gives one back, a gain of 1. That makes 20000 per thread and
// 160000 for eight threads, all returned in the second phase. A single lost update would leave the
// final count off or destroy the object early.
TEST_F(ObjectModel, ReferenceCountsAreExactUnderEightThreads) {
  IUnknown* unknown = Create();
  ASSERT_NE(nullptr, unknown);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      sync.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        unknown->AddRef();
        unknown->AddRef();
        unknown->Release();
      }
      // Nobody starts the second phase until all threads have finished the first, so the pure
      // releases compete with each other. The reference from Create keeps the count at 1 or more
      // throughout.
      sync.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) unknown->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, g_trace.finalReleases);
  EXPECT_EQ(2u, unknown->AddRef());
  EXPECT_EQ(1u, unknown->Release());
  EXPECT_EQ(0u, unknown->Release());
  EXPECT_EQ(1, g_trace.destroyed);
}

TEST_F(ObjectModel, ModuleHandsOutFactoriesAndCountsObjectsAndLocks) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, g_module.DllGetClassObject(CLSID_Unknown, IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, g_module.DllGetClassObject(CLSID_Sample, IID_IClassFactory, nullptr));
  // Set again because the failed call above left null. Here the class is found, but its factory
  // does not offer IAlpha.
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, g_module.DllGetClassObject(CLSID_Sample, uuidof<IAlpha>(), &out));
  EXPECT_EQ(nullptr, out);

  EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());
  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, g_module.DllGetClassObject(CLSID_Sample, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  // A factory alone does not keep the module.
  EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());

  // A live object holds the module, unlike the factory; it also serves as the outer object for the
  // refused aggregation.
  IUnknown* outer = Create();
  EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
  outer->Release();
  EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());

  IBeta* beta = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, uuidof<IBeta>(), reinterpret_cast<void**>(&beta)));
  EXPECT_EQ(S_OK, beta->Beta());
  EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());
  // The lock is taken while beta still lives, so after beta's release it alone keeps the module
  // loaded, until LockServer(FALSE) lets go.
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  beta->Release();
  EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());
  factory->Release();
}

}  // namespace
