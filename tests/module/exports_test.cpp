// The built server module as its clients and installers see it: the five
// exported entry points, with C linkage, and a class the map does not hold.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/com/class_factory.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// A class identifier that no class of the module has.
constexpr CLSID CLSID_NotServed = MakeGuid("BF5F638F-FCA9-4D99-B258-DA5730363A56");

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_module) << dlerror();
  }
  void TearDown() override {
    if (m_module != nullptr) dlclose(m_module);
  }
  template <class F>
  F* Export(const char* name) {
    return reinterpret_cast<F*>(dlsym(m_module, name));
  }

  kalvex::test::TempDir m_dir;
  kalvex::test::ScopedEnv m_registry{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  void* m_module = nullptr;
};

TEST_F(Exports, FiveEntryPointsWithCLinkage) {
  for (const char* name :
       {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer", "DllInstall"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(nullptr, dlsym(m_module, name));
  }
  // Nothing of the platform layer leaks out of the module.
  EXPECT_EQ(nullptr, dlsym(m_module, "_pAtlModule"));
}

TEST_F(Exports, ClassOutsideTheMapIsNotServed) {
  auto* getClassObject = Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  auto* canUnloadNow = Export<HRESULT()>("DllCanUnloadNow");
  auto* registerServer = Export<HRESULT()>("DllRegisterServer");
  auto* unregisterServer = Export<HRESULT()>("DllUnregisterServer");
  ASSERT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);

  void* factory = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(CLSID_NotServed, IID_IClassFactory, &factory));
  EXPECT_EQ(nullptr, factory);
  EXPECT_EQ(E_POINTER, getClassObject(CLSID_NotServed, IID_IClassFactory, nullptr));
  EXPECT_EQ(S_OK, canUnloadNow());
  EXPECT_EQ(S_OK, registerServer());
  EXPECT_EQ(S_OK, unregisterServer());
}

}  // namespace
