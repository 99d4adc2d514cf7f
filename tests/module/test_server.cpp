// A server module for the tests: two classes in an object map, with the
// module's five exported entry points.
#include "tests/module/test_server.h"

#include <cstdio>

#include "platform/com/atlmodule.h"
#include "platform/com/unicode.h"

// Scale's variant types follow its parameter order: VT_I4 for value, VT_R8 for factor, VT_BSTR for
// the text handed back. Value is entered twice, once to read and once to write. The specialization
// must be declared before anything instantiates the template for ITestDual, so it stands ahead of
// CTestWidget.
template <>
struct platform::com::DispatchInterface<ITestDual> {
  static const DispatchTable& Table() {
    static const DispatchTable table{
        DispMethod<&ITestDual::Scale, VT_I4, VT_R8, VT_BSTR>(u"Scale"),
        DispPropertyGet<&ITestDual::get_Value, VT_I4>(u"Value"),
        DispPropertyPut<&ITestDual::put_Value, VT_I4>(u"Value"),
    };
    return table;
  }
};

namespace {

// The custom and the dual interface share one m_value: get_Value and put_Value forward to GetValue
// and SetValue, so a number stored through ITestDerived reads back through ITestDual. ITestBase
// comes in through ITestDerived, not as a base of its own.
class CTestWidget : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CTestWidget, &CLSID_TestWidget>,
                    public ITestDerived,
                    public IDispatchImpl<ITestDual>,
                    public ITestOther {
 public:
  DECLARE_REGISTRY_CLASS(u"TestWidget Class", u"kalvex.testwidget.1", u"kalvex.testwidget", u"Both")
  BEGIN_COM_MAP(CTestWidget)
    COM_INTERFACE_ENTRY(ITestBase)
    COM_INTERFACE_ENTRY(ITestDerived)
    COM_INTERFACE_ENTRY(ITestDual)
    COM_INTERFACE_ENTRY2(IDispatch, ITestDual)
    COM_INTERFACE_ENTRY(ITestOther)
  END_COM_MAP()

  HRESULT GetValue(LONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = m_value;
    return S_OK;
  }
  HRESULT SetValue(LONG value) override {
    m_value = value;
    return S_OK;
  }
  HRESULT Scale(LONG value, DOUBLE factor, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    char buffer[64];
    // A value of 3 and a factor of 0.5 give "3*0.5=1.5". %g keeps six significant digits, so even
    // the longest text fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%d*%g=%g", value, factor, value * factor);
    *text = SysAllocString(platform::com::Utf8ToUtf16(buffer).c_str());
    // The caller owns the string and releases it with SysFreeString; when allocation fails, *text
    // is left null.
    return *text == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT get_Value(LONG* value) override { return GetValue(value); }
  HRESULT put_Value(LONG value) override { return SetValue(value); }
  HRESULT Ping() override { return S_OK; }

 private:
  LONG m_value = 0;
};

class CTestGadget : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CTestGadget, &CLSID_TestGadget>,
                    public ITestOther {
 public:
  DECLARE_REGISTRY_CLASS(u"TestGadget Class", u"kalvex.testgadget.1", u"kalvex.testgadget", u"Apartment")
  BEGIN_COM_MAP(CTestGadget)
    COM_INTERFACE_ENTRY(ITestOther)
  END_COM_MAP()

  HRESULT Ping() override { return S_OK; }
};

// g_module is built on this map and the exported functions forward to g_module, so a further class
// needs its own entry here.
BEGIN_OBJECT_MAP(ObjectMap)
  OBJECT_ENTRY(CLSID_TestWidget, CTestWidget)
  OBJECT_ENTRY(CLSID_TestGadget, CTestGadget)
END_OBJECT_MAP()

CAtlDllModule g_module(ObjectMap, LIBID_TestServer, APPID_TestServer);

}  // namespace

extern "C" {

HRESULT DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return g_module.DllGetClassObject(clsid, iid, object);
}
HRESULT DllRegisterServer() { return g_module.DllRegisterServer(); }
HRESULT DllUnregisterServer() { return g_module.DllUnregisterServer(); }
HRESULT DllInstall(BOOL install, LPCWSTR commandLine) { return g_module.DllInstall(install, commandLine); }

}  // extern "C"
