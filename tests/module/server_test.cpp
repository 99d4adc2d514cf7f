// A client of the tests' server module: registration through its exports,
// activation through the registry, and calls on what it creates.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/module/test_server.h"

namespace {

using platform::com::GuidText;
using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

// The tests load the server module, register it in a registry of their own, and create its objects
// through the COM activation calls. Registration is judged by snapshots: the registry is dumped
// before and after a call, and the difference is compared with the expected list of keys and
// values. The activation tests then follow the registered path to the module, its class factory
// and the object, and check the error at each point where that chain can break. The fixture ends
// each test by asking the module whether it can unload, so a leaked reference fails the test.
constexpr CLSID CLSID_NotInMap = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A30");
constexpr CLSID CLSID_Unregistered = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A31");
constexpr CLSID CLSID_BrokenPath = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A32");
constexpr CLSID CLSID_NoEntry = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A33");
constexpr IID IID_Unlisted = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A34");

// If the path cannot be resolved, it is returned as given, and a later comparison or load shows
// the problem.
std::u16string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return Utf8ToUtf16(realpath(path, resolved) != nullptr ? resolved : path);
}

// The server's exports, reached as a registration tool reaches them.
struct ServerExports {
  ServerExports() {
    handle = dlopen(KALVEX_TEST_SERVER_PATH, RTLD_NOW | RTLD_LOCAL);
    // The entry points stay null when loading fails. The fixture checks the handle in SetUp, where
    // a fatal assertion can stop the test.
    if (handle == nullptr) return;
    canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllCanUnloadNow"));
    registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllUnregisterServer"));
    install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(dlsym(handle, "DllInstall"));
  }
  ~ServerExports() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  HRESULT (*canUnloadNow)() = nullptr;
  HRESULT (*registerServer)() = nullptr;
  HRESULT (*unregisterServer)() = nullptr;
  HRESULT (*install)(BOOL, LPCWSTR) = nullptr;
};

// Every key and value of the registry: "path" for a key, "path|name" for a
// value with its type and bytes.
using Snapshot = std::map<std::u16string, std::string>;

// Walks the tree depth first, values before subkeys. It returns void because the ASSERT macros
// need that; a failed one leaves only the current level of the recursion.
void Dump(HKEY key, const std::u16string& path, Snapshot& out) {
  // The key gets an entry of its own, so that a key without values or subkeys still shows up in a
  // comparison.
  out[path] = "key";
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Both counts are in-out arguments that the call overwrites, so they are set again on each
    // round; a left-over short length would make the next longer name fail.
    DWORD nameCount = 256;
    DWORD type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    const LONG error = RegEnumValueW(key, i, name, &nameCount, nullptr, &type, data, &size);
    if (error == ERROR_NO_MORE_ITEMS) break;
    // A name or value too big for the buffers also ends here, as an error rather than a truncated
    // entry.
    ASSERT_EQ(ERROR_SUCCESS, error);
    // The type is part of the text, so the same bytes under another type count as a change. A
    // REG_SZ of one character with its terminator becomes "1:" and four bytes. The default value
    // has an empty name and gives "path|".
    out[path + u"|" + name] = std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), size);
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD nameCount = 256;
    const LONG error = RegEnumKeyExW(key, i, name, &nameCount, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, error);
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key, name, 0, KEY_READ, &sub));
    Dump(sub, path + u"\\" + name, out);
    RegCloseKey(sub);
  }
}

// The current user's classes appear here under HKU and the user's SID, so per-user changes are
// seen without dumping HKEY_CURRENT_USER.
Snapshot Snap() {
  Snapshot out;
  Dump(HKEY_LOCAL_MACHINE, u"HKLM", out);
  Dump(HKEY_USERS, u"HKU", out);
  return out;
}

// Reports what is new or has other contents, but not what has gone. Checks for complete removal
// therefore compare whole snapshots instead.
std::set<std::u16string> Added(const Snapshot& before, const Snapshot& after) {
  std::set<std::u16string> added;
  for (const auto& [name, value] : after) {
    // A key's entry is the same text in each snapshot, so a key that was there before is never
    // reported, even when values were added to it.
    if (auto it = before.find(name); it == before.end() || it->second != value) added.insert(name);
  }
  return added;
}

// Creates the key and any missing parents. A null name writes the key's default value.
LONG SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  // The size is in bytes and includes the terminator: "kept" is stored as (4 + 1) * 2 = 10 bytes.
  error = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
  return error;
}

// Gives no value when the key or value is missing, the type is not REG_SZ, or the text does not
// fit the buffer of 1024 characters.
std::optional<std::u16string> GetText(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char16_t data[1024];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS || type != REG_SZ || size < 2) return std::nullopt;
  // Drops the terminator that SetText stores: 10 bytes are 5 characters, of which 4 are text. A
  // value under 2 bytes was turned away above, so the subtraction cannot wrap.
  return std::u16string(data, size / 2 - 1);
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, m_exports.handle) << dlerror();
    // The user's hive has to be loaded before the write to HKEY_CURRENT_USER below and before a
    // per-user registration.
    ASSERT_EQ(ERROR_SUCCESS, platform::registry::LoadUserHive(platform::registry::ProcessUserSid()));
    // What a registry holds before the server is registered: another class,
    // the user's classes key, and a ProgID key with a value of its own.
    ASSERT_EQ(ERROR_SUCCESS, SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + GuidText(CLSID_Unregistered) +
                                                             u"x\\InprocServer32",
                                     nullptr, u"/other/module.so"));
    // Registration will find this key in place and add to it; unregistration must then take away
    // its own entries and leave the key and Owner.
    ASSERT_EQ(ERROR_SUCCESS, SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\kalvex.testwidget", u"Owner", u"other"));
    // This also creates the CLSID key itself. Were it missing, a per-user registration would
    // create it, and the snapshot difference would hold one key more than ServerEntries lists.
    ASSERT_EQ(ERROR_SUCCESS, SetText(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID", u"Note", u"kept"));
  }
  // The module must report no live objects or locks after each test, so test bodies have to
  // release what they created before they end.
  void TearDown() override { EXPECT_EQ(S_OK, m_exports.canUnloadNow()); }

  // The order of these members matters: the registry variable needs the folder's path, and the
  // module is loaded only once the variable points to the private registry. Destruction runs the
  // other way, closing the module first.
  kalvex::test::TempDir m_dir;
  kalvex::test::ScopedEnv m_registry{"KALVEX_REGISTRY", m_dir.File("registry.db")};
  ServerExports m_exports;
};

// The keys and values one class writes under a classes key.
std::set<std::u16string> ClassEntries(const std::u16string& classes, REFCLSID clsid, const std::u16string& progId,
                                      const std::u16string& versionIndependent) {
  const std::u16string cls = classes + u"\\CLSID\\" + GuidText(clsid);
  // A name ending in "|" is a key's default value. Programmable is listed as a key alone because
  // it carries no value. Together these are 23 entries for one class.
  return {cls,
          cls + u"|",
          cls + u"|AppID",
          cls + u"\\ProgID",
          cls + u"\\ProgID|",
          cls + u"\\VersionIndependentProgID",
          cls + u"\\VersionIndependentProgID|",
          cls + u"\\Programmable",
          cls + u"\\InprocServer32",
          cls + u"\\InprocServer32|",
          cls + u"\\InprocServer32|ThreadingModel",
          cls + u"\\TypeLib",
          cls + u"\\TypeLib|",
          classes + u"\\" + progId,
          classes + u"\\" + progId + u"|",
          classes + u"\\" + progId + u"\\CLSID",
          classes + u"\\" + progId + u"\\CLSID|",
          classes + u"\\" + versionIndependent,
          classes + u"\\" + versionIndependent + u"|",
          classes + u"\\" + versionIndependent + u"\\CLSID",
          classes + u"\\" + versionIndependent + u"\\CLSID|",
          classes + u"\\" + versionIndependent + u"\\CurVer",
          classes + u"\\" + versionIndependent + u"\\CurVer|"};
}

// Joins the entries of both classes, 46 in all, or 45 when the widget's version-independent ProgID
// key was there before.
std::set<std::u16string> ServerEntries(const std::u16string& classes, bool progIdKeyExisted) {
  std::set<std::u16string> entries = ClassEntries(classes, CLSID_TestWidget, u"kalvex.testwidget.1", u"kalvex.testwidget");
  const std::set<std::u16string> gadget =
      ClassEntries(classes, CLSID_TestGadget, u"kalvex.testgadget.1", u"kalvex.testgadget");
  entries.insert(gadget.begin(), gadget.end());
  // Only the key itself is taken out. Its default value and its CLSID and CurVer subkeys are still
  // written by the registration and stay in the list.
  if (progIdKeyExisted) entries.erase(classes + u"\\kalvex.testwidget");
  return entries;
}

TEST_F(Server, RegistrationWritesTheClassKeysAndUnregistrationRemovesExactlyThem) {
  const Snapshot before = Snap();
  ASSERT_EQ(S_OK, m_exports.registerServer());
  const std::u16string classes = u"SOFTWARE\\Classes";
  // True because SetUp made the widget's ProgID key under the machine's classes.
  EXPECT_EQ(ServerEntries(u"HKLM\\SOFTWARE\\Classes", true), Added(before, Snap()));

  const std::u16string widget = classes + u"\\CLSID\\" + GuidText(CLSID_TestWidget);
  const std::u16string gadget = classes + u"\\CLSID\\" + GuidText(CLSID_TestGadget);
  struct Case {
    std::u16string path;
    const char16_t* name;
    std::u16string text;
  };
  const Case cases[] = {
      {widget, nullptr, u"TestWidget Class"},
      {widget, u"AppID", GuidText(APPID_TestServer)},
      {widget + u"\\ProgID", nullptr, u"kalvex.testwidget.1"},
      {widget + u"\\VersionIndependentProgID", nullptr, u"kalvex.testwidget"},
      {widget + u"\\InprocServer32", nullptr, RealPath(KALVEX_TEST_SERVER_PATH)},
      {widget + u"\\InprocServer32", u"ThreadingModel", u"Both"},
      {widget + u"\\TypeLib", nullptr, GuidText(LIBID_TestServer)},
      {gadget + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {classes + u"\\kalvex.testwidget.1", nullptr, u"TestWidget Class"},
      {classes + u"\\kalvex.testwidget.1\\CLSID", nullptr, GuidText(CLSID_TestWidget)},
      {classes + u"\\kalvex.testwidget", nullptr, u"TestWidget Class"},
      {classes + u"\\kalvex.testwidget", u"Owner", u"other"},
      {classes + u"\\kalvex.testwidget\\CLSID", nullptr, GuidText(CLSID_TestWidget)},
      {classes + u"\\kalvex.testwidget\\CurVer", nullptr, u"kalvex.testwidget.1"},
      {classes + u"\\kalvex.testgadget\\CurVer", nullptr, u"kalvex.testgadget.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path + u"|" + (c.name == nullptr ? u"" : c.name)));
    // A missing value is compared as "<missing>", so the failure message shows it beside the
    // expected text.
    EXPECT_EQ(c.text, GetText(HKEY_LOCAL_MACHINE, c.path, c.name).value_or(u"<missing>"));
  }

  // Registering again rewrites the same keys.
  ASSERT_EQ(S_OK, m_exports.registerServer());
  // Compared with the state before the first registration, so entries that a second run added or
  // altered would show.
  EXPECT_EQ(ServerEntries(u"HKLM\\SOFTWARE\\Classes", true), Added(before, Snap()));
  ASSERT_EQ(S_OK, m_exports.unregisterServer());
  // Whole snapshots must match, which covers the Owner value and the other class from SetUp as
  // well as the removed keys.
  EXPECT_EQ(before, Snap());
  // Unregistering what is not registered is no error.
  EXPECT_EQ(S_OK, m_exports.unregisterServer());
  EXPECT_EQ(before, Snap());

  // Without a command line, DllInstall does the same machine-wide work as the two registration
  // exports.
  ASSERT_EQ(S_OK, m_exports.install(TRUE, nullptr));
  EXPECT_EQ(ServerEntries(u"HKLM\\SOFTWARE\\Classes", true), Added(before, Snap()));
  ASSERT_EQ(S_OK, m_exports.install(FALSE, nullptr));
  EXPECT_EQ(before, Snap());
}

TEST_F(Server, PerUserRegistrationWritesUnderTheUsersClasses) {
  const Snapshot before = Snap();
  // HKEY_CURRENT_USER is a view of this key, so the snapshot names the entries by the SID path
  // while GetText below reads them through the user root.
  const std::u16string userClasses = u"HKU\\" + platform::registry::ProcessUserSid() + u"\\Software\\Classes";
  ASSERT_EQ(S_OK, m_exports.install(TRUE, u"User"));
  // False here: SetUp puts the ProgID key under the machine's classes only, so in the user's
  // classes it is new.
  EXPECT_EQ(ServerEntries(userClasses, false), Added(before, Snap()));
  EXPECT_EQ(RealPath(KALVEX_TEST_SERVER_PATH),
            GetText(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + GuidText(CLSID_TestWidget) + u"\\InprocServer32",
                    nullptr)
                .value_or(u"<missing>"));
  // The switch held for that call only.
  ASSERT_EQ(S_OK, m_exports.registerServer());
  ASSERT_EQ(S_OK, m_exports.unregisterServer());
  // The switch is accepted as "User" and as "user". Both the machine's and the user's entries must
  // be gone before the snapshot can match again.
  ASSERT_EQ(S_OK, m_exports.install(FALSE, u"user"));
  EXPECT_EQ(before, Snap());

  // Without the user's hive the registration fails and leaves nothing.
  ASSERT_EQ(ERROR_SUCCESS, platform::registry::UnloadUserHive(platform::registry::ProcessUserSid()));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), m_exports.install(TRUE, u"user"));
  // The hive has to be back before the snapshot, or the user's entries from SetUp would be missing
  // and the comparison would fail for the wrong reason.
  ASSERT_EQ(ERROR_SUCCESS, platform::registry::LoadUserHive(platform::registry::ProcessUserSid()));
  EXPECT_EQ(before, Snap());
}

TEST_F(Server, CreatedThroughTheRegistryAndQueriedInMapOrder) {
  ASSERT_EQ(S_OK, m_exports.registerServer());
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)));
  // S_FALSE means the module is in use: the widget held by unknown keeps it loaded.
  EXPECT_EQ(S_FALSE, m_exports.canUnloadNow());

  struct Case {
    const char* name;
    IID iid;
  };
  const Case mapOrder[] = {{"ITestBase", uuidof<ITestBase>()},
                           {"ITestDerived", uuidof<ITestDerived>()},
                           {"ITestDual", uuidof<ITestDual>()},
                           {"IDispatch", IID_IDispatch},
                           {"ITestOther", uuidof<ITestOther>()}};
  std::vector<void*> pointers;
  for (const Case& c : mapOrder) {
    SCOPED_TRACE(c.name);
    void* itf = nullptr;
    // Each pointer keeps its reference until the loop further down, so the addresses compared in
    // between belong to a live object.
    ASSERT_EQ(S_OK, unknown->QueryInterface(c.iid, &itf));
    void* identity = nullptr;
    ASSERT_EQ(S_OK, static_cast<IUnknown*>(itf)->QueryInterface(IID_IUnknown, &identity));
    // COM identity: asking for IUnknown through any of the listed interfaces must give the same
    // address.
    EXPECT_EQ(static_cast<void*>(unknown.p), identity);
    static_cast<IUnknown*>(identity)->Release();
    pointers.push_back(itf);
  }
  EXPECT_EQ(static_cast<void*>(unknown.p), pointers[0]);  // IUnknown is the first entry
  EXPECT_EQ(pointers[0], pointers[1]);                    // ITestDerived extends ITestBase
  EXPECT_EQ(pointers[2], pointers[3]);                    // IDispatch of the dual interface
  // The dual interface sits in another base of the object, so its pointer differs although the
  // identity is the same.
  EXPECT_NE(pointers[0], pointers[2]);
  EXPECT_EQ(S_OK, static_cast<ITestDerived*>(pointers[1])->SetValue(17));
  LONG value = 0;
  // The value set through ITestDerived is read through ITestBase, which shows that both pointers
  // reach the same state.
  EXPECT_EQ(S_OK, static_cast<ITestBase*>(pointers[0])->GetValue(&value));
  EXPECT_EQ(17, value);
  for (void* p : pointers) static_cast<IUnknown*>(p)->Release();
  // Starts as a non-null marker, so the check below proves that a failed query clears the output.
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, unknown->QueryInterface(IID_Unlisted, &none));
  EXPECT_EQ(nullptr, none);

  CComPtr<ITestOther> gadget;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_ALL, &gadget));
  EXPECT_EQ(S_OK, gadget->Ping());
  CComPtr<IDispatch> noDispatch;
  EXPECT_EQ(E_NOINTERFACE, gadget.QueryInterface(&noDispatch));
  // Both objects are released by hand because the unload check comes before the smart pointers
  // leave scope.
  gadget.Release();
  unknown.Release();
  EXPECT_EQ(S_OK, m_exports.canUnloadNow());

  CComPtr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)));
  // Holding a class factory does not by itself keep the module in use; only LockServer does. A
  // client that keeps just the factory must lock, and balance each lock with an unlock.
  EXPECT_EQ(S_OK, m_exports.canUnloadNow());
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(S_FALSE, m_exports.canUnloadNow());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(S_OK, m_exports.canUnloadNow());
}

TEST_F(Server, DispatchCallByNameReachesTheMethodAcrossTheModule) {
  ASSERT_EQ(S_OK, m_exports.registerServer());
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, &dispatch));
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"scale")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
  EXPECT_EQ(0x60020000, id);

  // The last parameter comes first in the array, so the method gets "3" and then "2.5". Both are
  // strings that Invoke has to convert to numbers, giving 3 * 2.5 = 7.5.
  CComVariant args[] = {CComVariant(u"2.5"), CComVariant(u"3")};  // right to left
  DISPPARAMS params{args, nullptr, 2, 0};
  CComVariant text;
  ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &text, nullptr, nullptr));
  ASSERT_EQ(VT_BSTR, text.vt);
  EXPECT_EQ(u"3*2.5=7.5", std::u16string(text.bstrVal));

  LPOLESTR valueName[] = {const_cast<LPOLESTR>(u"Value")};
  ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, valueName, 1, 0, &id));
  CComVariant newValue(u"41");
  // A property put passes its new value as a named argument with this identifier, hence the counts
  // of one argument and one named argument below.
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS put{&newValue, &putId, 1, 1};
  ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr));
  CComPtr<ITestBase> base;
  ASSERT_EQ(S_OK, dispatch.QueryInterface(&base));
  LONG value = 0;
  EXPECT_EQ(S_OK, base->GetValue(&value));
  // The string "41" was converted to the property's integer type on the way in.
  EXPECT_EQ(41, value);

  UINT argErr = 99;
  // Uses only the first element of args, so one argument reaches a method that takes two.
  DISPPARAMS one{args, nullptr, 1, 0};
  EXPECT_EQ(DISP_E_BADPARAMCOUNT,
            dispatch->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &one, &text, nullptr, &argErr));
  // The text that is no number sits at index 1, which is the method's first parameter.
  CComVariant bad[] = {CComVariant(2.0), CComVariant(u"three")};
  DISPPARAMS mismatch{bad, nullptr, 2, 0};
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            dispatch->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &mismatch, &text, nullptr, &argErr));
  // The reported position is the index in the argument array, not the parameter's place in the
  // method; the call overwrote the earlier 99.
  EXPECT_EQ(1u, argErr);
  LPOLESTR unknownName[] = {const_cast<LPOLESTR>(u"Shrink")};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, dispatch->GetIDsOfNames(IID_NULL, unknownName, 1, 0, &id));
}

TEST_F(Server, BadActivationGetsTheComErrors) {
  ASSERT_EQ(S_OK, m_exports.registerServer());
  const std::u16string server = RealPath(KALVEX_TEST_SERVER_PATH);
  // Writes only the module path, which is enough for activation to find and try to load a module;
  // no other class entries are needed.
  const auto registerPath = [](REFCLSID clsid, const std::u16string& path) {
    ASSERT_EQ(ERROR_SUCCESS, SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + GuidText(clsid) + u"\\InprocServer32",
                                     nullptr, path));
  };
  // The path leads to the real server, but its class map has no such class, so the failure comes
  // from the module and not from the registry.
  registerPath(CLSID_NotInMap, server);
  registerPath(CLSID_BrokenPath, u"/nonexistent/kalvex-missing.so");
  registerPath(CLSID_NoEntry, RealPath(KALVEX_TEST_NO_ENTRY_PATH));

  // A live object to offer as the outer one. That case asks for IUnknown, as aggregation requires,
  // so the refusal can only concern the aggregation itself.
  CComPtr<IUnknown> outer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_INPROC_SERVER, &outer));
  struct Case {
    const char* name;
    CLSID clsid;
    IUnknown* outer;
    DWORD context;
    IID iid;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unknown class", CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"unknown interface", CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_Unlisted, E_NOINTERFACE},
      {"aggregation", CLSID_TestWidget, outer.p, CLSCTX_INPROC_SERVER, IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"local server only", CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"class not in the module", CLSID_NotInMap, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
       CLASS_E_CLASSNOTAVAILABLE},
      {"module does not load", CLSID_BrokenPath, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_DLLNOTFOUND},
      {"module without entry point", CLSID_NoEntry, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is set anew for each case, so each failing call has to clear the output itself.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.hr, CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object));
    EXPECT_EQ(nullptr, object);
  }
  EXPECT_EQ(E_POINTER, CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr));
  EXPECT_EQ(E_POINTER, CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, nullptr));
  void* factory = reinterpret_cast<void*>(0x1);
  // The class is found and its factory made, but the factory lacks the interface asked for; the
  // output must still be cleared.
  EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_Unlisted, &factory));
  EXPECT_EQ(nullptr, factory);
}

// A module path stored with an odd number of bytes (no terminator, one
// stray byte) is read as its whole characters: the module is found by it.
TEST_F(Server, OddSizedModulePathIsReadAsItsWholeCharacters) {
  const std::u16string path = RealPath(KALVEX_TEST_NO_ENTRY_PATH);
  // Two bytes for each character and no terminator, then one more byte: a path of 10 characters is
  // stored as 21 bytes.
  std::string bytes(reinterpret_cast<const char*>(path.data()), path.size() * 2);
  bytes += 'x';
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                           (u"SOFTWARE\\Classes\\CLSID\\" + GuidText(CLSID_NoEntry) + u"\\InprocServer32").c_str(),
                                           0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
  void* object = reinterpret_cast<void*>(0x1);
  // This error means that the module was found and loaded but has no entry point. Had the stray
  // byte spoilt the path, the result would be CO_E_DLLNOTFOUND.
  EXPECT_EQ(CO_E_ERRORINDLL, CoCreateInstance(CLSID_NoEntry, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
}

TEST_F(Server, TheUsersRegistrationComesBeforeTheMachines) {
  // The machine's entry names a module that does not load; the user's the
  // real one.
  ASSERT_EQ(ERROR_SUCCESS, SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + GuidText(CLSID_TestGadget) +
                                                           u"\\InprocServer32",
                                   nullptr, u"/nonexistent/kalvex-gadget.so"));
  ASSERT_EQ(S_OK, m_exports.install(TRUE, u"user"));
  CComPtr<ITestOther> gadget;
  // Success shows that the user's entry was used, since the machine's path cannot be loaded.
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_INPROC_SERVER, &gadget));
  // Emptied before the pointer is passed as an output again; overwriting it would leak the object
  // and keep the module in use.
  gadget.Release();
  ASSERT_EQ(S_OK, m_exports.install(FALSE, u"user"));
  // With the user's entry gone, the same call falls back to the machine's path and fails to load
  // it.
  EXPECT_EQ(CO_E_DLLNOTFOUND, CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_INPROC_SERVER, &gadget));
}

}  // namespace
