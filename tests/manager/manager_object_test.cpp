// The Manager object through the registry, as its clients see it: the
// registration, the interface map and identity, the events of its life,
// the authorisation and its gate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/com/guid.h"
#include "platform/kernel/event.h"
#include "platform/security/handle.h"
#include "tests/fixtures/manager.h"

namespace {

using kalvex::test::kGuiModuleId;
using kalvex::test::ManagerSetup;
using kalvex::test::ManagerTest;

// The interfaces of one object, each queried once and released with it.
class Interfaces {
 public:
  explicit Interfaces(IUnknown* object) : m_object(object) {}
  ~Interfaces() {
    for (IUnknown* p : m_held) p->Release();
  }
  template <class I>
  I* Get() {
    I* p = nullptr;
    EXPECT_EQ(S_OK, m_object->QueryInterface(&p));
    m_held.push_back(p);
    return p;
  }

 private:
  IUnknown* m_object;
  std::vector<IUnknown*> m_held;
};

std::u16string ReadString(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
  char16_t buffer[512] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? std::u16string(buffer) : u"<no value>";
}

class ManagerObject : public ManagerTest {};

TEST_F(ManagerObject, RegistrationValues) {
  const std::u16string cls = u"CLSID\\{E6471D82-FD05-4496-885C-698A3F296302}";
  EXPECT_EQ(u"Manager Class", ReadString(cls, nullptr));
  EXPECT_EQ(u"zedidororud.manager.1", ReadString(cls + u"\\ProgID", nullptr));
  EXPECT_EQ(u"zedidororud.manager", ReadString(cls + u"\\VersionIndependentProgID", nullptr));
  EXPECT_EQ(u"Apartment", ReadString(cls + u"\\InprocServer32", u"ThreadingModel"));
  EXPECT_EQ(u"{56BF72F1-C336-42C9-A903-B730B70A3D99}", ReadString(cls + u"\\TypeLib", nullptr));
  EXPECT_EQ(u"Manager Class", ReadString(u"zedidororud.manager.1", nullptr));
  EXPECT_EQ(u"Manager Class", ReadString(u"zedidororud.manager", nullptr));
  EXPECT_EQ(u"zedidororud.manager.1", ReadString(u"zedidororud.manager\\CurVer", nullptr));
}

TEST_F(ManagerObject, InterfaceMapAndIdentity) {
  const IID map[] = {uuidof<IAuthorize>(),      uuidof<IManager>(),     uuidof<IManager2>(),
                     uuidof<ICategory>(),       uuidof<IEnumCategories>(), uuidof<IDBInit>(),
                     uuidof<IFileTypes>(),      uuidof<IEnumFileTypes>(), uuidof<IExtension>(),
                     uuidof<IEnumExtension>(),  uuidof<IGroup>(),       uuidof<IEnumGroups>(),
                     uuidof<IServicePorts>(),   uuidof<IEnumServicePorts>(), uuidof<IListUrls>(),
                     uuidof<IPolicy>(),         uuidof<IEnumPolicy>(),  uuidof<ITray>(),
                     uuidof<IUpdateData>(),     uuidof<IUser>(),        uuidof<IEnumUsers>(),
                     uuidof<IWorkTimes>(),      uuidof<ICheckServer>(), uuidof<ISettings>(),
                     uuidof<IFilterTimes>(),    uuidof<ITrafficLimit>()};
  CComPtr<IUnknown> identity;
  ASSERT_EQ(S_OK, m_authorize->QueryInterface(&identity));
  EXPECT_EQ(static_cast<IUnknown*>(m_authorize.p), identity.p);
  for (const IID& iid : map) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(platform::com::GuidText(iid)));
    void* p = nullptr;
    ASSERT_EQ(S_OK, m_manager->QueryInterface(iid, &p));
    auto* itf = static_cast<IUnknown*>(p);
    CComPtr<IUnknown> back;
    EXPECT_EQ(S_OK, itf->QueryInterface(&back));
    EXPECT_EQ(identity.p, back.p);
    itf->Release();
  }
  void* dispatch = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, m_manager->QueryInterface(IID_IDispatch, &dispatch));
  EXPECT_EQ(nullptr, dispatch);
  // IAuthorize is dual: its dispatch members answer on its own pointer.
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"Authorize");
  EXPECT_EQ(S_OK, m_authorize->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
  EXPECT_EQ(platform::com::kFirstDispid, id);
  CComVariant args[] = {CComVariant(kGuiModuleId), CComVariant(u"S-1-5-21-1-2-3-1000")};  // right to left
  DISPPARAMS params{args, nullptr, 2, 0};
  CComVariant accepted;
  ASSERT_EQ(S_OK, m_authorize->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &accepted, nullptr, nullptr));
  ASSERT_EQ(VT_BOOL, accepted.vt);
  EXPECT_EQ(VARIANT_TRUE, accepted.boolVal);
}

TEST_F(ManagerObject, AggregationRefused) {
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_Manager, m_authorize.p, CLSCTX_INPROC_SERVER, uuidof<IUnknown>(), &p));
  EXPECT_EQ(nullptr, p);
}

constexpr const char16_t* kSharedEvents[] = {
    u"59F356BC-13B6-4ca1-9C4E-5D391AFDEDE0", u"0DB66555-0BA7-442a-A0D2-A2819B9B3824",
    u"A9A9397E-416A-4d01-8FFC-A6CB9769DD3B", u"2945A4D7-7337-4db6-85CA-F2AD6A303D19",
    u"C856DBBD-D681-4b30-83B1-ACA2A0DE63B4", u"2E7CD8E8-856D-41d2-94D4-F10CD6F78D33"};

bool EventExists(const char16_t* name) {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

TEST_F(ManagerObject, TwoObjectsShareTheEventsAndReleaseOnlyTheirOwn) {
  CComPtr<IUnknown> second;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &second));
  HANDLE finalRelease = OpenEventW(SYNCHRONIZE, FALSE, u"VrelFinalRelease");
  ASSERT_NE(nullptr, finalRelease);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(finalRelease, 0));
  second.Release();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(finalRelease, 0));
  // The first object still holds its handles.
  for (const char16_t* name : kSharedEvents) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(name));
    EXPECT_TRUE(EventExists(name));
  }
  m_manager.Release();
  m_authorize.Release();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(finalRelease, 0));
  CloseHandle(finalRelease);
  for (const char16_t* name : kSharedEvents) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(name));
    EXPECT_FALSE(EventExists(name));
  }
  EXPECT_FALSE(EventExists(u"VrelFinalRelease"));
}

TEST_F(ManagerObject, ReleasingAnObjectNeverAuthorisedReportsNothing) {
  m_setup.ResetSettingsRow(true);
  const size_t before = m_setup.Entries().size();
  CComPtr<IUnknown> object;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &object));
  object.Release();
  EXPECT_EQ(std::vector<std::string>{}, m_setup.EntriesSince(before));
  // An authorised one whose source is registered says goodbye.
  ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
  const size_t authorised = m_setup.Entries().size();
  m_manager.Release();
  m_authorize.Release();
  EXPECT_EQ(std::vector<std::string>{"Отключение модуля GUI"}, m_setup.EntriesSince(authorised));
  m_setup.ResetSettingsRow(false);
}

struct GatedCall {
  const char* name;
  std::function<HRESULT(Interfaces&)> call;
};

const std::vector<GatedCall>& GatedCalls() {
  static const std::vector<GatedCall> calls = {
      {"IManager::get_VersionVrel", [](Interfaces& i) { return i.Get<IManager>()->get_VersionVrel(nullptr); }},
      {"IManager::GetUpdateVrel", [](Interfaces& i) { return i.Get<IManager>()->GetUpdateVrel(nullptr, nullptr, nullptr); }},
      {"IManager::SelectNextTarn", [](Interfaces& i) { return i.Get<IManager>()->SelectNextTarn(); }},
      {"IManager::GetServerURL", [](Interfaces& i) { return i.Get<IManager>()->GetServerURL(nullptr, nullptr); }},
      {"IManager::PutServerURL", [](Interfaces& i) { return i.Get<IManager>()->PutServerURL(nullptr, INT{}); }},
      {"IManager::GetGroup", [](Interfaces& i) { return i.Get<IManager>()->GetGroup(LONG{}, nullptr); }},
      {"IManager::GetUserGroup", [](Interfaces& i) { return i.Get<IManager>()->GetUserGroup(LONG{}, nullptr); }},
      {"IManager::get_DebugLog", [](Interfaces& i) { return i.Get<IManager>()->get_DebugLog(nullptr); }},
      {"IManager::put_DebugLog", [](Interfaces& i) { return i.Get<IManager>()->put_DebugLog(VARIANT_BOOL{}); }},
      {"IManager::PutPorts", [](Interfaces& i) { return i.Get<IManager>()->PutPorts(nullptr, nullptr); }},
      {"IManager::get_Locality", [](Interfaces& i) { return i.Get<IManager>()->get_Locality(nullptr); }},
      {"IManager::put_Locality", [](Interfaces& i) { return i.Get<IManager>()->put_Locality(LONG{}); }},
      {"IManager::get_SizeListAction", [](Interfaces& i) { return i.Get<IManager>()->get_SizeListAction(nullptr); }},
      {"IManager::GetListAction", [](Interfaces& i) { return i.Get<IManager>()->GetListAction(nullptr, nullptr); }},
      {"IManager::get_SizeListPolicyAction", [](Interfaces& i) { return i.Get<IManager>()->get_SizeListPolicyAction(nullptr); }},
      {"IManager::GetListPolicyAction", [](Interfaces& i) { return i.Get<IManager>()->GetListPolicyAction(nullptr, nullptr); }},
      {"IManager::CreatePolicy", [](Interfaces& i) { return i.Get<IManager>()->CreatePolicy(nullptr); }},
      {"IManager::CreateGroup", [](Interfaces& i) { return i.Get<IManager>()->CreateGroup(nullptr); }},
      {"IManager::RemoveGroup", [](Interfaces& i) { return i.Get<IManager>()->RemoveGroup(LONG{}); }},
      {"IManager::isAdmin", [](Interfaces& i) { return i.Get<IManager>()->isAdmin(nullptr, nullptr); }},
      {"IManager::EnumerateGroups", [](Interfaces& i) { return i.Get<IManager>()->EnumerateGroups(nullptr); }},
      {"IManager::EnumeratePolicy", [](Interfaces& i) { return i.Get<IManager>()->EnumeratePolicy(nullptr); }},
      {"IManager::EnumerateCategories", [](Interfaces& i) { return i.Get<IManager>()->EnumerateCategories(nullptr); }},
      {"IManager::GetCountWhiteURLs", [](Interfaces& i) { return i.Get<IManager>()->GetCountWhiteURLs(nullptr); }},
      {"IManager::GetCountBlackURLs", [](Interfaces& i) { return i.Get<IManager>()->GetCountBlackURLs(nullptr); }},
      {"IManager2::GetVersionCF", [](Interfaces& i) { return i.Get<IManager2>()->GetVersionCF(nullptr, nullptr); }},
      {"IManager2::get_DebugLog", [](Interfaces& i) { return i.Get<IManager2>()->get_DebugLog(nullptr); }},
      {"IManager2::put_DebugLog", [](Interfaces& i) { return i.Get<IManager2>()->put_DebugLog(VARIANT_BOOL{}); }},
      {"IManager2::get_ListUrls", [](Interfaces& i) { return i.Get<IManager2>()->get_ListUrls(nullptr); }},
      {"IManager2::PutPorts", [](Interfaces& i) { return i.Get<IManager2>()->PutPorts(nullptr, nullptr); }},
      {"IManager2::get_Locality", [](Interfaces& i) { return i.Get<IManager2>()->get_Locality(nullptr); }},
      {"IManager2::put_Locality", [](Interfaces& i) { return i.Get<IManager2>()->put_Locality(LONG{}); }},
      {"IManager2::isAdmin", [](Interfaces& i) { return i.Get<IManager2>()->isAdmin(nullptr, nullptr); }},
      {"IManager2::ChangeStatusFilter", [](Interfaces& i) { return i.Get<IManager2>()->ChangeStatusFilter(static_cast<StatusFilter>(1), DOUBLE{}); }},
      {"IManager2::GetStatusFilter", [](Interfaces& i) { return i.Get<IManager2>()->GetStatusFilter(nullptr, nullptr); }},
      {"IManager2::get_IdentificationMode", [](Interfaces& i) { return i.Get<IManager2>()->get_IdentificationMode(nullptr); }},
      {"IManager2::put_IdentificationMode", [](Interfaces& i) { return i.Get<IManager2>()->put_IdentificationMode(static_cast<UserIdentificationModes>(1)); }},
      {"IManager2::get_FilterTimes", [](Interfaces& i) { return i.Get<IManager2>()->get_FilterTimes(nullptr); }},
      {"IManager2::get_SafeSearchRedirect", [](Interfaces& i) { return i.Get<IManager2>()->get_SafeSearchRedirect(nullptr); }},
      {"IManager2::put_SafeSearchRedirect", [](Interfaces& i) { return i.Get<IManager2>()->put_SafeSearchRedirect(VARIANT_BOOL{}); }},
      {"IManager2::GetGroup", [](Interfaces& i) { return i.Get<IManager2>()->GetGroup(LONG{}, nullptr); }},
      {"IManager2::GetUserGroup", [](Interfaces& i) { return i.Get<IManager2>()->GetUserGroup(LONG{}, nullptr); }},
      {"IManager2::CreateGroup", [](Interfaces& i) { return i.Get<IManager2>()->CreateGroup(nullptr); }},
      {"IManager2::RemoveGroup", [](Interfaces& i) { return i.Get<IManager2>()->RemoveGroup(LONG{}); }},
      {"IManager2::EnumerateGroups", [](Interfaces& i) { return i.Get<IManager2>()->EnumerateGroups(nullptr); }},
      {"IManager2::GetPolicy", [](Interfaces& i) { return i.Get<IManager2>()->GetPolicy(GUID_NULL, nullptr); }},
      {"IManager2::get_SizeListAction", [](Interfaces& i) { return i.Get<IManager2>()->get_SizeListAction(nullptr); }},
      {"IManager2::GetListAction", [](Interfaces& i) { return i.Get<IManager2>()->GetListAction(nullptr, nullptr); }},
      {"IManager2::get_SizeListPolicyAction", [](Interfaces& i) { return i.Get<IManager2>()->get_SizeListPolicyAction(nullptr); }},
      {"IManager2::GetListPolicyAction", [](Interfaces& i) { return i.Get<IManager2>()->GetListPolicyAction(nullptr, nullptr); }},
      {"IManager2::get_PolicyDefault", [](Interfaces& i) { return i.Get<IManager2>()->get_PolicyDefault(nullptr); }},
      {"IManager2::put_PolicyDefault", [](Interfaces& i) { return i.Get<IManager2>()->put_PolicyDefault(GUID_NULL); }},
      {"IManager2::CreatePolicy", [](Interfaces& i) { return i.Get<IManager2>()->CreatePolicy(nullptr); }},
      {"IManager2::CreatePolicyOnBase", [](Interfaces& i) { return i.Get<IManager2>()->CreatePolicyOnBase(GUID_NULL, GUID_NULL, nullptr); }},
      {"IManager2::RemovePolicy", [](Interfaces& i) { return i.Get<IManager2>()->RemovePolicy(GUID_NULL); }},
      {"IManager2::EnumeratePolicy", [](Interfaces& i) { return i.Get<IManager2>()->EnumeratePolicy(nullptr); }},
      {"IManager2::EnumerateCategories", [](Interfaces& i) { return i.Get<IManager2>()->EnumerateCategories(nullptr); }},
      {"IManager2::GetStandartCategories", [](Interfaces& i) { return i.Get<IManager2>()->GetStandartCategories(static_cast<_StandartCategories>(1), nullptr); }},
      {"IManager2::EnumerateFileTypes", [](Interfaces& i) { return i.Get<IManager2>()->EnumerateFileTypes(nullptr); }},
      {"IManager2::EnumerateServicePorts", [](Interfaces& i) { return i.Get<IManager2>()->EnumerateServicePorts(nullptr); }},
      {"IManager2::GetLastBlockedURL", [](Interfaces& i) { return i.Get<IManager2>()->GetLastBlockedURL(nullptr, nullptr, nullptr, nullptr); }},
      {"IManager2::GetUpdateVrel", [](Interfaces& i) { return i.Get<IManager2>()->GetUpdateVrel(nullptr, nullptr, nullptr); }},
      {"IManager2::SelectNextTarn", [](Interfaces& i) { return i.Get<IManager2>()->SelectNextTarn(); }},
      {"IManager2::GetServerURL", [](Interfaces& i) { return i.Get<IManager2>()->GetServerURL(nullptr, nullptr); }},
      {"IManager2::PutServerURL", [](Interfaces& i) { return i.Get<IManager2>()->PutServerURL(nullptr, INT{}); }},
      {"IManager2::CreateFileTypes", [](Interfaces& i) { return i.Get<IManager2>()->CreateFileTypes(nullptr); }},
      {"IManager2::RemoveFileTypes", [](Interfaces& i) { return i.Get<IManager2>()->RemoveFileTypes(LONG{}); }},
      {"IManager2::GetHttpProxy", [](Interfaces& i) { return i.Get<IManager2>()->GetHttpProxy(nullptr, nullptr); }},
      {"IManager2::GetHttpsProxy", [](Interfaces& i) { return i.Get<IManager2>()->GetHttpsProxy(nullptr, nullptr); }},
      {"IManager2::PutHttpProxy", [](Interfaces& i) { return i.Get<IManager2>()->PutHttpProxy(nullptr, INT{}); }},
      {"IManager2::PutHttpsProxy", [](Interfaces& i) { return i.Get<IManager2>()->PutHttpsProxy(nullptr, INT{}); }},
      {"ICategory::get_ID", [](Interfaces& i) { return i.Get<ICategory>()->get_ID(nullptr); }},
      {"ICategory::get_Name", [](Interfaces& i) { return i.Get<ICategory>()->get_Name(nullptr); }},
      {"ICategory::get_GUID", [](Interfaces& i) { return i.Get<ICategory>()->get_GUID(nullptr); }},
      {"ICategory::GetCountTerms", [](Interfaces& i) { return i.Get<ICategory>()->GetCountTerms(nullptr); }},
      {"ICategory::GetTerms", [](Interfaces& i) { return i.Get<ICategory>()->GetTerms(nullptr, nullptr); }},
      {"ICategory::PutTerms", [](Interfaces& i) { return i.Get<ICategory>()->PutTerms(INT{}, nullptr); }},
      {"IEnumCategories::Next", [](Interfaces& i) { return i.Get<IEnumCategories>()->Next(nullptr); }},
      {"IEnumCategories::Reset", [](Interfaces& i) { return i.Get<IEnumCategories>()->Reset(); }},
      {"IEnumCategories::Skip", [](Interfaces& i) { return i.Get<IEnumCategories>()->Skip(ULONG{}); }},
      {"IFileTypes::get_ID", [](Interfaces& i) { return i.Get<IFileTypes>()->get_ID(nullptr); }},
      {"IFileTypes::get_Name", [](Interfaces& i) { return i.Get<IFileTypes>()->get_Name(nullptr); }},
      {"IFileTypes::EnumerateExtension", [](Interfaces& i) { return i.Get<IFileTypes>()->EnumerateExtension(nullptr); }},
      {"IFileTypes::AddExtension", [](Interfaces& i) { return i.Get<IFileTypes>()->AddExtension(nullptr, nullptr, nullptr); }},
      {"IFileTypes::get_ContentType", [](Interfaces& i) { return i.Get<IFileTypes>()->get_ContentType(nullptr); }},
      {"IFileTypes::put_Name", [](Interfaces& i) { return i.Get<IFileTypes>()->put_Name(nullptr); }},
      {"IFileTypes::RemoveExtensionFromFileTypes", [](Interfaces& i) { return i.Get<IFileTypes>()->RemoveExtensionFromFileTypes(LONG{}); }},
      {"IEnumFileTypes::Next", [](Interfaces& i) { return i.Get<IEnumFileTypes>()->Next(nullptr); }},
      {"IEnumFileTypes::Reset", [](Interfaces& i) { return i.Get<IEnumFileTypes>()->Reset(); }},
      {"IEnumFileTypes::Skip", [](Interfaces& i) { return i.Get<IEnumFileTypes>()->Skip(ULONG{}); }},
      {"IExtension::get_ID", [](Interfaces& i) { return i.Get<IExtension>()->get_ID(nullptr); }},
      {"IExtension::get_IDFileType", [](Interfaces& i) { return i.Get<IExtension>()->get_IDFileType(nullptr); }},
      {"IExtension::get_Name", [](Interfaces& i) { return i.Get<IExtension>()->get_Name(nullptr); }},
      {"IExtension::get_Description", [](Interfaces& i) { return i.Get<IExtension>()->get_Description(nullptr); }},
      {"IExtension::put_Name", [](Interfaces& i) { return i.Get<IExtension>()->put_Name(nullptr); }},
      {"IExtension::put_Description", [](Interfaces& i) { return i.Get<IExtension>()->put_Description(nullptr); }},
      {"IEnumExtension::Next", [](Interfaces& i) { return i.Get<IEnumExtension>()->Next(nullptr); }},
      {"IEnumExtension::Reset", [](Interfaces& i) { return i.Get<IEnumExtension>()->Reset(); }},
      {"IEnumExtension::Skip", [](Interfaces& i) { return i.Get<IEnumExtension>()->Skip(ULONG{}); }},
      {"IGroup::get_ID", [](Interfaces& i) { return i.Get<IGroup>()->get_ID(nullptr); }},
      {"IGroup::get_Name", [](Interfaces& i) { return i.Get<IGroup>()->get_Name(nullptr); }},
      {"IGroup::put_Name", [](Interfaces& i) { return i.Get<IGroup>()->put_Name(nullptr); }},
      {"IGroup::get_WorkTimes", [](Interfaces& i) { return i.Get<IGroup>()->get_WorkTimes(nullptr); }},
      {"IGroup::get_Policy", [](Interfaces& i) { return i.Get<IGroup>()->get_Policy(nullptr); }},
      {"IGroup::SetPolicy", [](Interfaces& i) { return i.Get<IGroup>()->SetPolicy(GUID_NULL); }},
      {"IGroup::AddUser", [](Interfaces& i) { return i.Get<IGroup>()->AddUser(nullptr, nullptr, nullptr); }},
      {"IGroup::RemoveUser", [](Interfaces& i) { return i.Get<IGroup>()->RemoveUser(LONG{}); }},
      {"IGroup::EnumerateUsers", [](Interfaces& i) { return i.Get<IGroup>()->EnumerateUsers(nullptr); }},
      {"IEnumGroups::Next", [](Interfaces& i) { return i.Get<IEnumGroups>()->Next(nullptr); }},
      {"IEnumGroups::Reset", [](Interfaces& i) { return i.Get<IEnumGroups>()->Reset(); }},
      {"IEnumGroups::Skip", [](Interfaces& i) { return i.Get<IEnumGroups>()->Skip(ULONG{}); }},
      {"IServicePorts::get_ID", [](Interfaces& i) { return i.Get<IServicePorts>()->get_ID(nullptr); }},
      {"IServicePorts::get_Name", [](Interfaces& i) { return i.Get<IServicePorts>()->get_Name(nullptr); }},
      {"IServicePorts::get_port", [](Interfaces& i) { return i.Get<IServicePorts>()->get_port(nullptr); }},
      {"IServicePorts::get_Description", [](Interfaces& i) { return i.Get<IServicePorts>()->get_Description(nullptr); }},
      {"IEnumServicePorts::Next", [](Interfaces& i) { return i.Get<IEnumServicePorts>()->Next(nullptr); }},
      {"IEnumServicePorts::Reset", [](Interfaces& i) { return i.Get<IEnumServicePorts>()->Reset(); }},
      {"IEnumServicePorts::Skip", [](Interfaces& i) { return i.Get<IEnumServicePorts>()->Skip(ULONG{}); }},
      {"IPolicy::get_Params", [](Interfaces& i) { return i.Get<IPolicy>()->get_Params(nullptr); }},
      {"IPolicy::put_Params", [](Interfaces& i) { return i.Get<IPolicy>()->put_Params(_POLICY_INFO{}); }},
      {"IPolicy::AddCategory", [](Interfaces& i) { return i.Get<IPolicy>()->AddCategory(LONG{}); }},
      {"IPolicy::RemoveCategory", [](Interfaces& i) { return i.Get<IPolicy>()->RemoveCategory(LONG{}); }},
      {"IPolicy::AddServicePorts", [](Interfaces& i) { return i.Get<IPolicy>()->AddServicePorts(LONG{}); }},
      {"IPolicy::RemoveServicePorts", [](Interfaces& i) { return i.Get<IPolicy>()->RemoveServicePorts(LONG{}); }},
      {"IPolicy::AddExtension", [](Interfaces& i) { return i.Get<IPolicy>()->AddExtension(LONG{}); }},
      {"IPolicy::RemoveExtension", [](Interfaces& i) { return i.Get<IPolicy>()->RemoveExtension(LONG{}); }},
      {"IPolicy::put_ViewHtmlInfo", [](Interfaces& i) { return i.Get<IPolicy>()->put_ViewHtmlInfo(VARIANT_BOOL{}); }},
      {"IPolicy::get_ViewHtmlInfo", [](Interfaces& i) { return i.Get<IPolicy>()->get_ViewHtmlInfo(nullptr); }},
      {"IPolicy::EnumerateCategories", [](Interfaces& i) { return i.Get<IPolicy>()->EnumerateCategories(nullptr); }},
      {"IPolicy::EnumerateServicePorts", [](Interfaces& i) { return i.Get<IPolicy>()->EnumerateServicePorts(nullptr); }},
      {"IPolicy::EnumerateExtension", [](Interfaces& i) { return i.Get<IPolicy>()->EnumerateExtension(nullptr); }},
      {"IPolicy::get_PostQuery", [](Interfaces& i) { return i.Get<IPolicy>()->get_PostQuery(nullptr); }},
      {"IPolicy::put_PostQuery", [](Interfaces& i) { return i.Get<IPolicy>()->put_PostQuery(VARIANT_BOOL{}); }},
      {"IPolicy::get_ProcessingURL", [](Interfaces& i) { return i.Get<IPolicy>()->get_ProcessingURL(nullptr); }},
      {"IPolicy::put_ProcessingURL", [](Interfaces& i) { return i.Get<IPolicy>()->put_ProcessingURL(VARIANT_BOOL{}); }},
      {"IPolicy::get_DynamicFiltration", [](Interfaces& i) { return i.Get<IPolicy>()->get_DynamicFiltration(nullptr); }},
      {"IPolicy::put_DynamicFiltration", [](Interfaces& i) { return i.Get<IPolicy>()->put_DynamicFiltration(LONG{}); }},
      {"IPolicy::get_ContentFiltering", [](Interfaces& i) { return i.Get<IPolicy>()->get_ContentFiltering(nullptr); }},
      {"IPolicy::put_ContentFiltering", [](Interfaces& i) { return i.Get<IPolicy>()->put_ContentFiltering(VARIANT_BOOL{}); }},
      {"IPolicy::get_TextOnBlockPage", [](Interfaces& i) { return i.Get<IPolicy>()->get_TextOnBlockPage(nullptr); }},
      {"IPolicy::put_TextOnBlockPage", [](Interfaces& i) { return i.Get<IPolicy>()->put_TextOnBlockPage(nullptr); }},
      {"IPolicy::get_UrlRedirect", [](Interfaces& i) { return i.Get<IPolicy>()->get_UrlRedirect(nullptr); }},
      {"IPolicy::put_UrlRedirect", [](Interfaces& i) { return i.Get<IPolicy>()->put_UrlRedirect(nullptr); }},
      {"IPolicy::get_StealthMode", [](Interfaces& i) { return i.Get<IPolicy>()->get_StealthMode(nullptr); }},
      {"IPolicy::put_StealthMode", [](Interfaces& i) { return i.Get<IPolicy>()->put_StealthMode(VARIANT_BOOL{}); }},
      {"IPolicy::get_WorkTimes", [](Interfaces& i) { return i.Get<IPolicy>()->get_WorkTimes(nullptr); }},
      {"IPolicy::get_ListUrls", [](Interfaces& i) { return i.Get<IPolicy>()->get_ListUrls(nullptr); }},
      {"IPolicy::get_TrafficLimit", [](Interfaces& i) { return i.Get<IPolicy>()->get_TrafficLimit(nullptr); }},
      {"IPolicy::BlockFileType", [](Interfaces& i) { return i.Get<IPolicy>()->BlockFileType(LONG{}); }},
      {"IPolicy::UnblockFileType", [](Interfaces& i) { return i.Get<IPolicy>()->UnblockFileType(LONG{}); }},
      {"IPolicy::GetActionFileType", [](Interfaces& i) { return i.Get<IPolicy>()->GetActionFileType(LONG{}, nullptr); }},
      {"IPolicy::get_StandbyMode", [](Interfaces& i) { return i.Get<IPolicy>()->get_StandbyMode(nullptr); }},
      {"IPolicy::put_StandbyMode", [](Interfaces& i) { return i.Get<IPolicy>()->put_StandbyMode(static_cast<EnumStandbyMode>(1)); }},
      {"IPolicy::get_StandbyTime", [](Interfaces& i) { return i.Get<IPolicy>()->get_StandbyTime(nullptr); }},
      {"IPolicy::put_StandbyTime", [](Interfaces& i) { return i.Get<IPolicy>()->put_StandbyTime(DATE{}); }},
      {"IEnumPolicy::Next", [](Interfaces& i) { return i.Get<IEnumPolicy>()->Next(nullptr); }},
      {"IEnumPolicy::Reset", [](Interfaces& i) { return i.Get<IEnumPolicy>()->Reset(); }},
      {"IEnumPolicy::Skip", [](Interfaces& i) { return i.Get<IEnumPolicy>()->Skip(ULONG{}); }},
      {"ITray::isAdmin", [](Interfaces& i) { return i.Get<ITray>()->isAdmin(nullptr, nullptr); }},
      {"ITray::PolicyInfo", [](Interfaces& i) { return i.Get<ITray>()->PolicyInfo(nullptr, nullptr, nullptr); }},
      {"ITray::StatInfo", [](Interfaces& i) { return i.Get<ITray>()->StatInfo(nullptr, nullptr, nullptr); }},
      {"ITray::get_Locality", [](Interfaces& i) { return i.Get<ITray>()->get_Locality(nullptr); }},
      {"ITray::get_DebugLog", [](Interfaces& i) { return i.Get<ITray>()->get_DebugLog(nullptr); }},
      {"IUpdateData::SelectNextTarn", [](Interfaces& i) { return i.Get<IUpdateData>()->SelectNextTarn(); }},
      {"IUpdateData::GetServerURL", [](Interfaces& i) { return i.Get<IUpdateData>()->GetServerURL(nullptr, nullptr); }},
      {"IUpdateData::ClearCacheURL", [](Interfaces& i) { return i.Get<IUpdateData>()->ClearCacheURL(DATE{}, INT{}); }},
      {"IUpdateData::ActualizeCacheURL", [](Interfaces& i) { return i.Get<IUpdateData>()->ActualizeCacheURL(DATE{}, INT{}); }},
      {"IUpdateData::PutCategories", [](Interfaces& i) { return i.Get<IUpdateData>()->PutCategories(INT{}, nullptr); }},
      {"IUpdateData::PutTerms", [](Interfaces& i) { return i.Get<IUpdateData>()->PutTerms(INT{}, nullptr); }},
      {"IUpdateData::ChangeStatusFilter", [](Interfaces& i) { return i.Get<IUpdateData>()->ChangeStatusFilter(static_cast<StatusFilter>(1), DOUBLE{}); }},
      {"IUpdateData::GetStatusFilter", [](Interfaces& i) { return i.Get<IUpdateData>()->GetStatusFilter(nullptr, nullptr); }},
      {"IUpdateData::ClearAllTerms", [](Interfaces& i) { return i.Get<IUpdateData>()->ClearAllTerms(); }},
      {"IUpdateData::RemoveEarlyTimeUrl", [](Interfaces& i) { return i.Get<IUpdateData>()->RemoveEarlyTimeUrl(); }},
      {"IUpdateData::GetEarlyTimeUrl", [](Interfaces& i) { return i.Get<IUpdateData>()->GetEarlyTimeUrl(nullptr); }},
      {"IUpdateData::GetHttpProxy", [](Interfaces& i) { return i.Get<IUpdateData>()->GetHttpProxy(nullptr, nullptr); }},
      {"IUpdateData::GetHttpsProxy", [](Interfaces& i) { return i.Get<IUpdateData>()->GetHttpsProxy(nullptr, nullptr); }},
      {"IUser::get_ID", [](Interfaces& i) { return i.Get<IUser>()->get_ID(nullptr); }},
      {"IUser::get_SID", [](Interfaces& i) { return i.Get<IUser>()->get_SID(nullptr); }},
      {"IUser::get_Name", [](Interfaces& i) { return i.Get<IUser>()->get_Name(nullptr); }},
      {"IEnumUsers::Next", [](Interfaces& i) { return i.Get<IEnumUsers>()->Next(nullptr); }},
      {"IEnumUsers::Reset", [](Interfaces& i) { return i.Get<IEnumUsers>()->Reset(); }},
      {"IEnumUsers::Skip", [](Interfaces& i) { return i.Get<IEnumUsers>()->Skip(ULONG{}); }},
      {"IWorkTimes::get_CountTimeParts", [](Interfaces& i) { return i.Get<IWorkTimes>()->get_CountTimeParts(nullptr); }},
      {"IWorkTimes::GetWorkTimes", [](Interfaces& i) { return i.Get<IWorkTimes>()->GetWorkTimes(nullptr, nullptr); }},
      {"IWorkTimes::SetWorkTimes", [](Interfaces& i) { return i.Get<IWorkTimes>()->SetWorkTimes(INT{}, nullptr); }},
      {"IFilterTimes::get_CountTimeParts", [](Interfaces& i) { return i.Get<IFilterTimes>()->get_CountTimeParts(nullptr); }},
      {"IFilterTimes::GetWorkTimes", [](Interfaces& i) { return i.Get<IFilterTimes>()->GetWorkTimes(nullptr, nullptr); }},
      {"IFilterTimes::SetWorkTimes", [](Interfaces& i) { return i.Get<IFilterTimes>()->SetWorkTimes(INT{}, nullptr); }},
      {"IListUrls::GetCountWhiteURLs", [](Interfaces& i) { return i.Get<IListUrls>()->GetCountWhiteURLs(nullptr); }},
      {"IListUrls::GetWhiteURLs", [](Interfaces& i) { return i.Get<IListUrls>()->GetWhiteURLs(nullptr, nullptr); }},
      {"IListUrls::GetCountBlackURLs", [](Interfaces& i) { return i.Get<IListUrls>()->GetCountBlackURLs(nullptr); }},
      {"IListUrls::GetBlackURLs", [](Interfaces& i) { return i.Get<IListUrls>()->GetBlackURLs(nullptr, nullptr); }},
      {"IListUrls::PutBlackURLs", [](Interfaces& i) { return i.Get<IListUrls>()->PutBlackURLs(INT{}, nullptr); }},
      {"IListUrls::PutWhiteURLs", [](Interfaces& i) { return i.Get<IListUrls>()->PutWhiteURLs(INT{}, nullptr); }},
      {"IListUrls::AddBlackURL", [](Interfaces& i) { return i.Get<IListUrls>()->AddBlackURL(nullptr); }},
      {"IListUrls::AddWhiteURL", [](Interfaces& i) { return i.Get<IListUrls>()->AddWhiteURL(nullptr); }},
      {"IListUrls::RemoveBlackURL", [](Interfaces& i) { return i.Get<IListUrls>()->RemoveBlackURL(nullptr); }},
      {"IListUrls::RemoveWhiteURL", [](Interfaces& i) { return i.Get<IListUrls>()->RemoveWhiteURL(nullptr); }},
      {"IListUrls::AddBlackTimeURL", [](Interfaces& i) { return i.Get<IListUrls>()->AddBlackTimeURL(nullptr, DATE{}, DATE{}); }},
      {"IListUrls::AddWhiteTimeURL", [](Interfaces& i) { return i.Get<IListUrls>()->AddWhiteTimeURL(nullptr, DATE{}, DATE{}); }},
      {"ICheckServer::CheckStandartDNSServer", [](Interfaces& i) { return i.Get<ICheckServer>()->CheckStandartDNSServer(); }},
      {"ICheckServer::CheckStandartTarnServer", [](Interfaces& i) { return i.Get<ICheckServer>()->CheckStandartTarnServer(); }},
      {"ISettings::ImportFromFile", [](Interfaces& i) { return i.Get<ISettings>()->ImportFromFile(nullptr, VARIANT_BOOL{}); }},
      {"ISettings::ImportListsFromFile", [](Interfaces& i) { return i.Get<ISettings>()->ImportListsFromFile(GUID_NULL, nullptr); }},
      {"ISettings::ExportListsToFile", [](Interfaces& i) { return i.Get<ISettings>()->ExportListsToFile(GUID_NULL, nullptr); }},
      {"ISettings::ImportPolicyFromFile", [](Interfaces& i) { return i.Get<ISettings>()->ImportPolicyFromFile(nullptr, VARIANT_BOOL{}); }},
      {"ISettings::ImportPolicyFromString", [](Interfaces& i) { return i.Get<ISettings>()->ImportPolicyFromString(nullptr, VARIANT_BOOL{}); }},
      {"ISettings::ExportPolicyToString", [](Interfaces& i) { return i.Get<ISettings>()->ExportPolicyToString(GUID_NULL, nullptr); }},
      {"ITrafficLimit::PutLimit", [](Interfaces& i) { return i.Get<ITrafficLimit>()->PutLimit(static_cast<LimitsType>(1), ULONG{}, ULONG{}); }},
      {"ITrafficLimit::GetLimit", [](Interfaces& i) { return i.Get<ITrafficLimit>()->GetLimit(static_cast<LimitsType>(1), nullptr, nullptr); }},
  };
  return calls;
}

// Every gated method of an object that is not authorised answers
// E_ACCESSDENIED before it touches anything (the null arguments would fail
// otherwise), and writes one entry.
TEST_F(ManagerObject, GateRefusesEveryMethodBeforeAndAfterARefusal) {
  m_setup.ResetSettingsRow(true);
  ASSERT_EQ(S_OK, Authorize(kGuiModuleId));  // registers the event source
  const std::string ports = m_setup.Query("SELECT Field3 FROM USysTable1");
  for (const bool refusedFirst : {false, true}) {
    SCOPED_TRACE(refusedFirst ? "after a refused Authorize" : "never authorised");
    CComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &object));
    if (refusedFirst) {
      CComPtr<IAuthorize> authorize;
      ASSERT_EQ(S_OK, object->QueryInterface(&authorize));
      BSTR sid = SysAllocString(u"S-1-5-21-1-2-3-1000");
      BSTR id = SysAllocString(u"00000000-0000-0000-0000-000000000000");
      VARIANT_BOOL accepted = VARIANT_TRUE;
      EXPECT_EQ(S_OK, authorize->Authorize(sid, id, &accepted));
      EXPECT_EQ(VARIANT_FALSE, accepted);
      SysFreeString(sid);
      SysFreeString(id);
    }
    Interfaces interfaces(object);
    for (const GatedCall& c : GatedCalls()) {
      SCOPED_TRACE(c.name);
      const size_t before = m_setup.Entries().size();
      EXPECT_EQ(E_ACCESSDENIED, c.call(interfaces));
      const std::vector<std::string> entries = m_setup.EntriesSince(before);
      ASSERT_EQ(1u, entries.size());
      EXPECT_EQ("Отказано в доступе: клиент не прошёл авторизацию", entries[0]);
    }
  }
  EXPECT_EQ(ports, m_setup.Query("SELECT Field3 FROM USysTable1"));
  m_setup.ResetSettingsRow(false);
}

// Clients refused in a loop cannot fill the event log: the refusals are
// all written, from four threads at once, but the file keeps within its
// limit (small here) and holds the newest of them, each one whole.
TEST_F(ManagerObject, RefusedCallsInALoopKeepTheEventLogWithinItsLimit) {
  constexpr long long kLimit = 65536;
  kalvex::test::ScopedEnv limit("KALVEX_EVENTLOG_LIMIT", std::to_string(kLimit));
  constexpr int kThreads = 4;
  constexpr int kCalls = 100000 / kThreads;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&refused] {
      CComPtr<IManager2> manager;
      if (CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &manager) != S_OK) return;
      for (int i = 0; i < kCalls; ++i) {
        LONG locality = 0;
        refused += manager->get_Locality(&locality) == E_ACCESSDENIED;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kCalls, refused.load());
  struct stat st {};
  ASSERT_EQ(0, stat(m_setup.EventLogPath().c_str(), &st));
  EXPECT_LE(st.st_size, kLimit);
  const std::vector<std::string> entries = m_setup.Entries();
  EXPECT_GE(static_cast<long long>(entries.size()) * 100, kLimit / 2);
  for (const std::string& entry : entries) ASSERT_EQ("Отказано в доступе: клиент не прошёл авторизацию", entry);
}

}  // namespace
