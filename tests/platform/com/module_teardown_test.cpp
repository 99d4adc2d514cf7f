// The teardown of a module's process state waits for its last object: it
// runs when the last object is gone or the last server lock is undone, not
// before, and destroys the state the last made first. A module tears down
// once per process, so this program holds one test.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/process_state.h"
#include "platform/com/atlcom.h"
#include "platform/com/class_factory.h"

namespace {

struct IPing : IUnknown {
  virtual HRESULT Ping() = 0;
};

}  // namespace

KALVEX_DECLARE_UUID(IPing, "0E6C2B51-3A7D-4C19-8B2E-5F4A1D9C7E01");

namespace {

std::string g_events;

// Process state that says when it goes.
struct Tracked {
  explicit Tracked(char name) : m_name(name) {}
  ~Tracked() { g_events += m_name; }
  char m_name;
};

class CPinger : public CComObjectRootEx<CComMultiThreadModel>, public IPing {
 public:
  BEGIN_COM_MAP(CPinger)
    COM_INTERFACE_ENTRY(IPing)
  END_COM_MAP()
  HRESULT Ping() override { return S_OK; }
  ~CPinger() { g_events += 'd'; }
  void FinalRelease() { g_events += 'r'; }
};

CAtlModule g_module;

void TearDownState() {
  g_events += '[';
  platform::base::TearDownProcessState();
  g_events += ']';
}

TEST(ModuleTeardown, WaitsForTheLastObjectAndServerLock) {
  platform::base::MakeProcessState<Tracked>('a');
  platform::base::MakeProcessState<Tracked>('b');
  CComObject<CPinger>* first = nullptr;
  CComObject<CPinger>* second = nullptr;
  ASSERT_EQ(S_OK, CComObject<CPinger>::CreateInstance(&first));
  ASSERT_EQ(S_OK, CComObject<CPinger>::CreateInstance(&second));
  first->AddRef();
  second->AddRef();
  CComObjectNoLock<CComClassFactory> factory;
  factory.LockServer(TRUE);
  EXPECT_EQ(3, g_module.GetLockCount());

  platform::com::TearDownAfterLastObject(&TearDownState);
  EXPECT_EQ("", g_events) << "torn down while objects live";
  first->Release();
  EXPECT_EQ("rd", g_events);
  factory.LockServer(FALSE);
  EXPECT_EQ("rd", g_events) << "torn down while an object lives";
  second->Release();
  // The whole object (its final release, then its destruction) first, then
  // the teardown, the newest state first.
  EXPECT_EQ("rdrd[ba]", g_events);
  EXPECT_EQ(0, g_module.GetLockCount());

  // Only the first teardown counts.
  platform::com::TearDownAfterLastObject(&TearDownState);
  EXPECT_EQ("rdrd[ba]", g_events);
}

}  // namespace
