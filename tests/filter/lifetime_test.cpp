// The server module loaded, used and unloaded by dlopen and dlclose, twice:
// a Filter object selects the web service and looks a host up through it
// (so that a web-service client with its HTTP handles exists), is
// released, and the module goes. Under the address sanitizer any double
// delete or use of a destroyed table at unload fails the program.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "module/filter_interfaces.h"
#include "platform/com/bstr.h"
#include "platform/com/class_factory.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "tests/filter/installed_settings.h"
#include "tests/peers/category_service.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/private_network.h"
#include "tests/schema/tables_database.h"

using namespace kalvex::test;

KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {


class ModuleLifetime : public TablesDatabase {};

TEST_F(ModuleLifetime, LoadLookUpAndUnloadTwice) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  ScopedEnv registry("KALVEX_REGISTRY", m_dir.File("registry.db"));
  ScopedEnv kernel("KALVEX_KERNEL_DIR", m_dir.File("kernel"));
  ScopedEnv events("KALVEX_EVENTLOG", m_dir.File("events.log"));
  ScopedEnv version("KALVEX_HTTP_LIBRARY_VERSION", "8");
  WriteInstalledSettings(m_path, u"");
  ASSERT_TRUE(KeyAsInstalled(m_crypto));
  InsertSettingsRow();
  const LONG allow = AddAction(1, 1);
  SetDefaultPolicy(AddPolicy(allow, allow, allow));
  AddCategory(41);
  HttpPeer service(80, CategoryServiceAnswer);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto* getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject"));
    ASSERT_NE(nullptr, getClassObject);
    {
      CComPtr<IClassFactory> factory;
      ASSERT_EQ(S_OK, getClassObject(CLSID_Filter, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
      CComPtr<IFilter2> filter;
      ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, uuidof<IFilter2>(), reinterpret_cast<void**>(&filter)));
      _CHECK_PARAMS record{};
      CComBSTR sid(u"S-1-5-21-1-2-3-1001");
      CComBSTR url(u"news.example.org/a");
      ASSERT_EQ(S_OK, filter->CheckURL(sid, url, &record));
      EXPECT_EQ(VARIANT_TRUE, record.bUrlIsProccess);
      EXPECT_EQ(6, record.typeDomain);
    }
    EXPECT_EQ(0, dlclose(module));
    Exec("DELETE FROM USysTable16");
    Exec("DELETE FROM USysTable15");
  }
  // Both rounds asked the web service.
  size_t lookups = 0;
  for (const HttpRequest& r : service.requests()) lookups += r.Header("SOAPAction").find("CheckServer") == std::string::npos;
  EXPECT_EQ(2u, lookups);
}

}  // namespace
