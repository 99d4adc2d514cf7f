// The facets of the Manager object. A facet is a base class of CManager
// that implements one item interface and, for the entities that can be
// listed, its enumerator; it holds the members of one current row and one
// cursor (the own-enumerator pattern, own_enumerator.h). Its interface
// methods are forwarders: each checks the object's authorisation and hands
// on to a hook that CManager implements, with the same arguments. The
// simple getters read the facet's members inline.
//
// Hooks are named after the facet and the method they serve
// (CategoryNext, PolicyGetParams, ManagerPutPorts, ...), never after the
// interface method itself, so that no CManager member overrides a slot of
// another interface with the same name.
//
// Ungated (they touch nothing): StubReturnOk/StubReturnFail slots,
// IManager2::get_CountPorts, EnableHtmlInfo and DisableHtmlInfo,
// IGroup::put_ID, and IDBInit, which checks its caller itself.
#pragma once

#include "manager/own_enumerator.h"
#include "module/manager_interfaces.h"
#include "platform/com/atlstr.h"
#include "platform/com/bstr.h"
#include "schema/directory_accessors.h"
#include "schema/policy_row.h"
#include "schema/strings.h"

namespace Qub::Manager {

// The shared stubs: E_FAIL or S_OK, nothing else.
inline HRESULT StubReturnFail() { return E_FAIL; }
// The success stub tells a caller nothing about work done: EnableHtmlInfo, IGroup::put_ID and
// ISettings::ExportToFile answer S_OK through it without reading their arguments.
inline HRESULT StubReturnOk() { return S_OK; }
// The same for the stubs with an out-string: a null string in *text when
// the pointer is not null.
inline HRESULT StubReturnFail(BSTR* text) {
  // Clearing the out-string gives the caller a defined value. SysFreeString accepts null, so
  // client code that frees the text whatever the result works here too.
  if (text != nullptr) *text = nullptr;
  return E_FAIL;
}
// Picked by overload resolution when a slot passes its BSTR pointer, as ExportToString does. By
// COM convention a null BSTR stands for a zero-length string, so the caller sees success with an
// empty text.
inline HRESULT StubReturnOk(BSTR* text) {
  if (text != nullptr) *text = nullptr;
  return S_OK;
}

// A new BSTR copy of `text` in *out: E_POINTER for a null `out`,
// E_OUTOFMEMORY when the copy cannot be made (*out then null).
HRESULT CopyToBstr(const CStringW& text, BSTR* out);

// The value of a member in *out; E_POINTER for a null `out`.
template <class T, class V>
HRESULT ReadMember(const V& value, T* out) {
  // T comes from the out pointer and V from the value, so the cast fits the member to the
  // interface's type. In the gated getters the gate runs first: an unauthorised caller with a null
  // pointer gets the gate's refusal, not E_POINTER.
  if (out == nullptr) return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}

// The gate of every facet: S_OK when the object is authorised, else
// E_ACCESSDENIED after one entry. CManager answers it once for all facets.
class CGated {
 protected:
  // Virtual because the facets declare their destructors as overrides of it; protected, so that
  // outside code cannot destroy an object through a CGated pointer.
  virtual ~CGated() = default;
  // The facets inherit CGated virtually, so the object has one CGated part and one override serves
  // them all. With plain inheritance each facet would bring its own copy, and a conversion to
  // CGated would be ambiguous.
  virtual HRESULT CheckAuthorised() = 0;
};

}  // namespace Qub::Manager

// Returns the gate's refusal, or the forwarded call's result.
#define MANAGER_GATED(call)                                       \
  do {                                                            \
    if (const HRESULT gate_ = CheckAuthorised(); FAILED(gate_)) { \
      return gate_;                                               \
    }                                                             \
    return (call);                                                \
  } while (0)

namespace Qub::Manager {

// ---- IManager2 and the old IManager -------------------------------------------
// The hooks both interfaces reach. Answered once by CManager.
class IManagerHooks : public virtual CGated {
 protected:
  // The hooks are pure, so CManager stays abstract until it implements each of them: a forwarder
  // added without its hook's body is found by the compiler, not by a client. This one yields two
  // values in one call; the old interface uses just the first.
  virtual HRESULT ManagerGetVersionCF(LONG* version, INT* typeCF) = 0;
  virtual HRESULT ManagerGetUpdateVrel(INT* version, VARIANT_BOOL* bCritical, BSTR* url) = 0;
  // IUpdateData has a method of the same name that goes to UpdateDataSelectNextTarn, so a change
  // made here does not by itself reach that interface.
  virtual HRESULT ManagerSelectNextTarn() = 0;
  virtual HRESULT ManagerGetServerURL(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT ManagerPutServerURL(BSTR ip, INT port) = 0;
  // Groups and users are named by LONG ids, while the policy hooks below take GUIDs; the compiler
  // therefore rejects a mix-up of the two kinds, but not one between a group id and a user id.
  virtual HRESULT ManagerGetGroup(LONG idGroup, IGroup** ppGroup) = 0;
  virtual HRESULT ManagerGetUserGroup(LONG idUser, IGroup** ppGroup) = 0;
  virtual HRESULT ManagerGetDebugLog(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT ManagerPutDebugLog(VARIANT_BOOL newVal) = 0;
  virtual HRESULT ManagerPutPorts(INT* nPorts, INT* ports) = 0;
  virtual HRESULT ManagerGetLocality(LONG* Locality) = 0;
  virtual HRESULT ManagerPutLocality(LONG Locality) = 0;
  // The size and list hooks form two pairs, one for actions and one for policy actions. The
  // signatures match across the pairs, so a forwarder wired to the wrong pair would still compile.
  virtual HRESULT ManagerGetSizeListAction(INT* nItems) = 0;
  virtual HRESULT ManagerGetListAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT ManagerGetSizeListPolicyAction(INT* nItems) = 0;
  virtual HRESULT ManagerGetListPolicyAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT ManagerCreatePolicy(IPolicy** ppPolicy) = 0;
  virtual HRESULT ManagerCreateGroup(IGroup** ppGroup) = 0;
  virtual HRESULT ManagerRemoveGroup(LONG idGroup) = 0;
  virtual HRESULT ManagerIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) = 0;
  virtual HRESULT ManagerEnumerateGroups(IEnumGroups** ppEnumGroups) = 0;
  virtual HRESULT ManagerEnumeratePolicy(IEnumPolicy** ppEnumPolicy) = 0;
  // Besides its forwarders, ManagerGetStandartCategories calls this hook directly, without a
  // second pass through the gate that its own forwarders have already applied. Each call resets
  // the position of the object's category enumeration.
  virtual HRESULT ManagerEnumerateCategories(IEnumCategories** ppEnumCategories) = 0;
  // Declared among the manager hooks because the old interface offers the two list counts itself;
  // IManager2 reaches them through the IListUrls it hands out.
  virtual HRESULT ListUrlsGetCountWhiteURLs(INT* nItems) = 0;
  virtual HRESULT ListUrlsGetCountBlackURLs(INT* nItems) = 0;
  virtual HRESULT ManagerGetListUrls(IListUrls** ppListUrls) = 0;
  // Status and period travel together. LoadSettings fills both from the same settings row and,
  // when the period is above 0, stores what is left of it along with a fresh start time.
  virtual HRESULT ManagerChangeStatusFilter(StatusFilter status, DOUBLE period) = 0;
  virtual HRESULT ManagerGetStatusFilter(StatusFilter* status, DOUBLE* period) = 0;
  virtual HRESULT ManagerGetIdentificationMode(UserIdentificationModes* value) = 0;
  virtual HRESULT ManagerPutIdentificationMode(UserIdentificationModes value) = 0;
  virtual HRESULT ManagerGetFilterTimes(IFilterTimes** ppFilterTimes) = 0;
  virtual HRESULT ManagerGetSafeSearchRedirect(VARIANT_BOOL* value) = 0;
  virtual HRESULT ManagerPutSafeSearchRedirect(VARIANT_BOOL value) = 0;
  virtual HRESULT ManagerGetPolicy(GUID idPolicy, IPolicy** ppPolicy) = 0;
  virtual HRESULT ManagerGetPolicyDefault(GUID* idPolicy) = 0;
  virtual HRESULT ManagerPutPolicyDefault(GUID idPolicy) = 0;
  virtual HRESULT ManagerCreatePolicyOnBase(GUID idPolicy, GUID idBasePolicy, IPolicy** ppPolicy) = 0;
  virtual HRESULT ManagerRemovePolicy(GUID idPolicy) = 0;
  virtual HRESULT ManagerGetStandartCategories(_StandartCategories cats, ICategory** ppElement) = 0;
  virtual HRESULT ManagerEnumerateFileTypes(IEnumFileTypes** ppEnumFileTypes) = 0;
  virtual HRESULT ManagerEnumerateServicePorts(IEnumServicePorts** ppEnumServicePorts) = 0;
  virtual HRESULT ManagerGetLastBlockedURL(BSTR* url, BSTR* usid, INT* nCats, INT* categories) = 0;
  virtual HRESULT ManagerCreateFileTypes(IFileTypes** ppFileTypes) = 0;
  virtual HRESULT ManagerRemoveFileTypes(LONG idFileTypes) = 0;
  virtual HRESULT ManagerGetHttpProxy(BSTR* pUrl, INT* pPort) = 0;
  virtual HRESULT ManagerGetHttpsProxy(BSTR* pUrl, INT* pPort) = 0;
  virtual HRESULT ManagerPutHttpProxy(BSTR url, INT port) = 0;
  virtual HRESULT ManagerPutHttpsProxy(BSTR url, INT port) = 0;
};

// The old interface, a pointer of its own. Each method behaves as the
// IManager2 method of the same name (the same hooks), but for the E_FAIL
// stubs and the two list counts of IListUrls.
class IManagerOldImpl : public IManager, public virtual IManagerHooks {
 public:
  HRESULT get_VersionVrel(LONG* version) final {
    // The hook reports two values and this interface has room for one, so the type goes into a
    // local that is dropped. The macro evaluates the call inside its return statement, while the
    // local is still alive.
    INT type = 0;
    MANAGER_GATED(ManagerGetVersionCF(version, &type));
  }
  // MANAGER_GATED contains the return, so a forwarder needs no statement after it. Its argument is
  // an unevaluated expression until the gate has passed: on a refusal the hook is not called and
  // the out-pointers stay unwritten.
  HRESULT GetUpdateVrel(INT* v, VARIANT_BOOL* c, BSTR* u) final { MANAGER_GATED(ManagerGetUpdateVrel(v, c, u)); }
  HRESULT SelectNextTarn() final { MANAGER_GATED(ManagerSelectNextTarn()); }
  HRESULT GetServerURL(BSTR* ip, INT* port) final { MANAGER_GATED(ManagerGetServerURL(ip, port)); }
  HRESULT PutServerURL(BSTR ip, INT port) final { MANAGER_GATED(ManagerPutServerURL(ip, port)); }
  HRESULT GetGroup(LONG id, IGroup** pp) final { MANAGER_GATED(ManagerGetGroup(id, pp)); }
  HRESULT GetUserGroup(LONG id, IGroup** pp) final { MANAGER_GATED(ManagerGetUserGroup(id, pp)); }
  HRESULT get_DebugLog(VARIANT_BOOL* p) final { MANAGER_GATED(ManagerGetDebugLog(p)); }
  HRESULT put_DebugLog(VARIANT_BOOL v) final { MANAGER_GATED(ManagerPutDebugLog(v)); }
  // A constant, answered without the gate because no state of the object is read; a null pointer
  // is the one way to fail. IManagerImpl gives the same number.
  HRESULT get_CountPorts(INT* n) final { return ReadMember(99, n); }
  // Fails without touching either pointer, although PutPorts is forwarded: ports can be handed in
  // through this interface but not read back.
  HRESULT GetPorts(INT*, INT*) final { return StubReturnFail(); }
  HRESULT PutPorts(INT* n, INT* ports) final { MANAGER_GATED(ManagerPutPorts(n, ports)); }
  HRESULT get_Locality(LONG* p) final { MANAGER_GATED(ManagerGetLocality(p)); }
  HRESULT put_Locality(LONG v) final { MANAGER_GATED(ManagerPutLocality(v)); }
  HRESULT get_SizeListAction(INT* n) final { MANAGER_GATED(ManagerGetSizeListAction(n)); }
  HRESULT GetListAction(INT* n, _ACTION_INFO* a) final { MANAGER_GATED(ManagerGetListAction(n, a)); }
  HRESULT get_SizeListPolicyAction(INT* n) final { MANAGER_GATED(ManagerGetSizeListPolicyAction(n)); }
  HRESULT GetListPolicyAction(INT* n, _ACTION_INFO* a) final { MANAGER_GATED(ManagerGetListPolicyAction(n, a)); }
  HRESULT CreatePolicy(IPolicy** pp) final { MANAGER_GATED(ManagerCreatePolicy(pp)); }
  HRESULT CreateGroup(IGroup** pp) final { MANAGER_GATED(ManagerCreateGroup(pp)); }
  HRESULT RemoveGroup(LONG id) final { MANAGER_GATED(ManagerRemoveGroup(id)); }
  HRESULT isAdmin(BSTR usid, VARIANT_BOOL* b) final { MANAGER_GATED(ManagerIsAdmin(usid, b)); }
  HRESULT EnumerateGroups(IEnumGroups** pp) final { MANAGER_GATED(ManagerEnumerateGroups(pp)); }
  HRESULT EnumeratePolicy(IEnumPolicy** pp) final { MANAGER_GATED(ManagerEnumeratePolicy(pp)); }
  HRESULT EnumerateCategories(IEnumCategories** pp) final { MANAGER_GATED(ManagerEnumerateCategories(pp)); }
  // The counts are forwarded, while the methods below that carry the entries themselves are E_FAIL
  // stubs; clients get at the entries through IListUrls.
  HRESULT GetCountWhiteURLs(INT* n) final { MANAGER_GATED(ListUrlsGetCountWhiteURLs(n)); }
  HRESULT GetCountBlackURLs(INT* n) final { MANAGER_GATED(ListUrlsGetCountBlackURLs(n)); }
  // Access to a policy by GUID is not offered on this interface: this method and the policy stubs
  // at the end fail and leave their out-pointers unwritten, whereas IManagerImpl forwards the same
  // names to hooks. Creating and enumerating policies is forwarded on both.
  HRESULT GetPolicy(GUID, IPolicy**) final { return StubReturnFail(); }
  HRESULT get_Logs(IUnknown**) final { return StubReturnFail(); }
  HRESULT GetWhiteURLs(INT*, LIST_URL*) final { return StubReturnFail(); }
  HRESULT GetBlackURLs(INT*, LIST_URL*) final { return StubReturnFail(); }
  HRESULT PutBlackURLs(INT, LIST_URL*) final { return StubReturnFail(); }
  HRESULT PutWhiteURLs(INT, LIST_URL*) final { return StubReturnFail(); }
  HRESULT get_PolicyDefault(GUID*) final { return StubReturnFail(); }
  HRESULT put_PolicyDefault(GUID) final { return StubReturnFail(); }
  HRESULT RemovePolicy(GUID) final { return StubReturnFail(); }
};

// Answers IManager2 with the same hook set as IManagerOldImpl. IManagerHooks is a virtual base of
// both, so a call through either pointer ends in one CManager override and works on the same
// state. The methods are final: behaviour is changed in the hooks, and CManager cannot replace a
// forwarder and so bypass its gate.
class IManagerImpl : public IManager2, public virtual IManagerHooks {
 public:
  HRESULT GetVersionCF(LONG* v, INT* t) final { MANAGER_GATED(ManagerGetVersionCF(v, t)); }
  HRESULT get_DebugLog(VARIANT_BOOL* p) final { MANAGER_GATED(ManagerGetDebugLog(p)); }
  HRESULT put_DebugLog(VARIANT_BOOL v) final { MANAGER_GATED(ManagerPutDebugLog(v)); }
  // Hands out the same interface type as IPolicy::get_ListUrls, but by a different hook; IListUrls
  // methods themselves have no parameter that names a policy.
  HRESULT get_ListUrls(IListUrls** pp) final { MANAGER_GATED(ManagerGetListUrls(pp)); }
  HRESULT get_CountPorts(INT* n) final { return ReadMember(99, n); }
  HRESULT GetPorts(INT*, INT*) final { return StubReturnFail(); }
  HRESULT PutPorts(INT* n, INT* ports) final { MANAGER_GATED(ManagerPutPorts(n, ports)); }
  HRESULT get_Locality(LONG* p) final { MANAGER_GATED(ManagerGetLocality(p)); }
  HRESULT put_Locality(LONG v) final { MANAGER_GATED(ManagerPutLocality(v)); }
  HRESULT isAdmin(BSTR usid, VARIANT_BOOL* b) final { MANAGER_GATED(ManagerIsAdmin(usid, b)); }
  HRESULT ChangeStatusFilter(StatusFilter s, DOUBLE p) final { MANAGER_GATED(ManagerChangeStatusFilter(s, p)); }
  HRESULT GetStatusFilter(StatusFilter* s, DOUBLE* p) final { MANAGER_GATED(ManagerGetStatusFilter(s, p)); }
  // This and DisableHtmlInfo take their arguments unnamed and report success without gate or hook,
  // so S_OK does not show that the object is authorised or that anything changed.
  HRESULT EnableHtmlInfo(BSTR, BSTR, BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT DisableHtmlInfo(BSTR, BSTR, BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT get_IdentificationMode(UserIdentificationModes* v) final { MANAGER_GATED(ManagerGetIdentificationMode(v)); }
  HRESULT put_IdentificationMode(UserIdentificationModes v) final { MANAGER_GATED(ManagerPutIdentificationMode(v)); }
  HRESULT get_FilterTimes(IFilterTimes** pp) final { MANAGER_GATED(ManagerGetFilterTimes(pp)); }
  HRESULT get_SafeSearchRedirect(VARIANT_BOOL* v) final { MANAGER_GATED(ManagerGetSafeSearchRedirect(v)); }
  HRESULT put_SafeSearchRedirect(VARIANT_BOOL v) final { MANAGER_GATED(ManagerPutSafeSearchRedirect(v)); }
  HRESULT GetGroup(LONG id, IGroup** pp) final { MANAGER_GATED(ManagerGetGroup(id, pp)); }
  HRESULT GetUserGroup(LONG id, IGroup** pp) final { MANAGER_GATED(ManagerGetUserGroup(id, pp)); }
  HRESULT CreateGroup(IGroup** pp) final { MANAGER_GATED(ManagerCreateGroup(pp)); }
  HRESULT RemoveGroup(LONG id) final { MANAGER_GATED(ManagerRemoveGroup(id)); }
  HRESULT EnumerateGroups(IEnumGroups** pp) final { MANAGER_GATED(ManagerEnumerateGroups(pp)); }
  HRESULT GetPolicy(GUID id, IPolicy** pp) final { MANAGER_GATED(ManagerGetPolicy(id, pp)); }
  HRESULT get_SizeListAction(INT* n) final { MANAGER_GATED(ManagerGetSizeListAction(n)); }
  HRESULT GetListAction(INT* n, _ACTION_INFO* a) final { MANAGER_GATED(ManagerGetListAction(n, a)); }
  HRESULT get_SizeListPolicyAction(INT* n) final { MANAGER_GATED(ManagerGetSizeListPolicyAction(n)); }
  HRESULT GetListPolicyAction(INT* n, _ACTION_INFO* a) final { MANAGER_GATED(ManagerGetListPolicyAction(n, a)); }
  // The default policy is read and set by GUID here; the like-named methods of IManagerOldImpl are
  // stubs, so a client holding the old pointer gets E_FAIL for both.
  HRESULT get_PolicyDefault(GUID* id) final { MANAGER_GATED(ManagerGetPolicyDefault(id)); }
  HRESULT put_PolicyDefault(GUID id) final { MANAGER_GATED(ManagerPutPolicyDefault(id)); }
  HRESULT CreatePolicy(IPolicy** pp) final { MANAGER_GATED(ManagerCreatePolicy(pp)); }
  // Both ids are GUIDs, so exchanging the new policy's id and the base's would compile; the order
  // here has to match the hook's.
  HRESULT CreatePolicyOnBase(GUID id, GUID base, IPolicy** pp) final {
    MANAGER_GATED(ManagerCreatePolicyOnBase(id, base, pp));
  }
  HRESULT RemovePolicy(GUID id) final { MANAGER_GATED(ManagerRemovePolicy(id)); }
  HRESULT EnumeratePolicy(IEnumPolicy** pp) final { MANAGER_GATED(ManagerEnumeratePolicy(pp)); }
  HRESULT EnumerateCategories(IEnumCategories** pp) final { MANAGER_GATED(ManagerEnumerateCategories(pp)); }
  // The category returned is the manager object itself under ICategory, and finding it moves the
  // object's category cursor. A client in the middle of an EnumerateCategories loop on the same
  // object loses its place.
  HRESULT GetStandartCategories(_StandartCategories c, ICategory** pp) final {
    MANAGER_GATED(ManagerGetStandartCategories(c, pp));
  }
  HRESULT EnumerateFileTypes(IEnumFileTypes** pp) final { MANAGER_GATED(ManagerEnumerateFileTypes(pp)); }
  HRESULT EnumerateServicePorts(IEnumServicePorts** pp) final { MANAGER_GATED(ManagerEnumerateServicePorts(pp)); }
  HRESULT GetLastBlockedURL(BSTR* url, BSTR* usid, INT* n, INT* cats) final {
    MANAGER_GATED(ManagerGetLastBlockedURL(url, usid, n, cats));
  }
  HRESULT GetUpdateVrel(INT* v, VARIANT_BOOL* c, BSTR* u) final { MANAGER_GATED(ManagerGetUpdateVrel(v, c, u)); }
  HRESULT SelectNextTarn() final { MANAGER_GATED(ManagerSelectNextTarn()); }
  HRESULT GetServerURL(BSTR* ip, INT* port) final { MANAGER_GATED(ManagerGetServerURL(ip, port)); }
  HRESULT PutServerURL(BSTR ip, INT port) final { MANAGER_GATED(ManagerPutServerURL(ip, port)); }
  HRESULT CreateFileTypes(IFileTypes** pp) final { MANAGER_GATED(ManagerCreateFileTypes(pp)); }
  HRESULT RemoveFileTypes(LONG id) final { MANAGER_GATED(ManagerRemoveFileTypes(id)); }
  // HTTP and HTTPS each have a getter and a setter with equal parameter types, so a forwarder
  // wired to the wrong scheme would compile. LoadSettings keeps the two hosts and ports in
  // separate members for the same reason: neither stands in for the other.
  HRESULT GetHttpProxy(BSTR* u, INT* p) final { MANAGER_GATED(ManagerGetHttpProxy(u, p)); }
  HRESULT GetHttpsProxy(BSTR* u, INT* p) final { MANAGER_GATED(ManagerGetHttpsProxy(u, p)); }
  HRESULT PutHttpProxy(BSTR u, INT p) final { MANAGER_GATED(ManagerPutHttpProxy(u, p)); }
  HRESULT PutHttpsProxy(BSTR u, INT p) final { MANAGER_GATED(ManagerPutHttpsProxy(u, p)); }
};

// ---- Categories ---------------------------------------------------------------
class CCategory : public ICategory, public IEnumCategories, public virtual CGated {
 public:
  // Gives 0 before a first row has been loaded and again after the last one, since CategoryNext
  // clears the id at the end of the rows.
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_categoryId, p)); }
  // Unlike the id, the name is left standing when the rows run out, so it can still be that of the
  // last category read. Test the id, not the name, to learn whether a category is current.
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_categoryName, p)); }
  HRESULT get_GUID(BSTR* p) final { MANAGER_GATED(CategoryGetGUID(p)); }
  HRESULT GetCountTerms(INT* n) final { MANAGER_GATED(CategoryGetCountTerms(n)); }
  HRESULT GetTerms(INT* n, BSTR* terms) final { MANAGER_GATED(CategoryGetTerms(n, terms)); }
  // Needs a current category. With m_categoryId 0 the hook returns E_FAIL before it begins a
  // transaction, so a PutTerms after the end of an enumeration changes nothing.
  HRESULT PutTerms(INT n, BSTR* terms) final { MANAGER_GATED(CategoryPutTerms(n, terms)); }
  // The element handed out is this same object under its ICategory interface. Two elements held at
  // once therefore show the same row, the one loaded last; a caller has to copy what it needs
  // before it calls Next again.
  HRESULT Next(ICategory** pp) final { MANAGER_GATED(CategoryNext(pp)); }
  // Next, Reset and Skip recur in the other enumerators of the object, so clients reach them
  // through the interface pointer. The prefixed hooks give each enumerator a function of its own.
  HRESULT Reset() final { MANAGER_GATED(CategoryReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(CategorySkip(celt)); }
  ~CCategory() override = default;

  // Copies the cursor's row: id, decrypted number and name.
  void LoadCurrentRow();

 protected:
  virtual HRESULT CategoryGetGUID(BSTR* pVal) = 0;
  virtual HRESULT CategoryGetCountTerms(INT* nItems) = 0;
  virtual HRESULT CategoryGetTerms(INT* nItems, BSTR* terms) = 0;
  virtual HRESULT CategoryPutTerms(INT nItems, BSTR* terms) = 0;
  // S_OK with a null element marks the end of the rows: the HRESULT tells it from a failure, the
  // pointer from a row.
  virtual HRESULT CategoryNext(ICategory** ppElement) = 0;
  virtual HRESULT CategoryReset() = 0;
  virtual HRESULT CategorySkip(ULONG celt) = 0;
  // Called before a new enumeration opens the cursor and when the rows run out. No interface
  // method forwards to it, so it is not within a client's reach.
  virtual HRESULT CategoryClose() = 0;

  // Key of the current row, by which the term hooks select and store; 0 means that no category is
  // current.
  LONG m_categoryId = 0;
  // The number that GetStandartCategoryNumber yields, 101 for instance, and that CategoryGetGUID
  // turns into text. It is not the row id: terms hang on m_categoryId, the standard categories are
  // found by this one.
  LONG m_categoryNumber = 0;
  CStringW m_categoryName;
  // Open from ManagerEnumerateCategories or a reopening Reset until the last row has been read.
  // The members above are copies, so they remain readable when the cursor is closed.
  OwnCursor<CCategoryStringAccessor> m_categoryCursor;
  LONG m_categoryPolicyFilter = 0;  // 0: all categories
};

// ---- File types -----------------------------------------------------------------
class CFileTypesImpl : public IFileTypes, public IEnumFileTypes, public virtual CGated {
 public:
  // Reads the copied row member, so the getter needs neither the cursor nor the database and works
  // the same when the cursor is closed.
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_fileTypeId, p)); }
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_fileTypeName, p)); }
  HRESULT EnumerateExtension(IEnumExtension** pp) final { MANAGER_GATED(FileTypesEnumerateExtension(pp)); }
  // Name and description are both BSTR, so their order has to agree with the hook's. The result is
  // an IExtension, the interface whose row members live in CExtensionImpl, not here.
  HRESULT AddExtension(BSTR name, BSTR description, IExtension** pp) final {
    MANAGER_GATED(FileTypesAddExtension(name, description, pp));
  }
  // Goes through a hook although the value has a member in this facet; the id and the name above
  // are read inline.
  HRESULT get_ContentType(INT* p) final { MANAGER_GATED(FileTypesGetContentType(p)); }
  HRESULT put_Name(BSTR v) final { MANAGER_GATED(FileTypesPutName(v)); }
  HRESULT RemoveExtensionFromFileTypes(LONG id) final { MANAGER_GATED(FileTypesRemoveExtension(id)); }
  HRESULT Next(IFileTypes** pp) final { MANAGER_GATED(FileTypesNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(FileTypesReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(FileTypesSkip(celt)); }
  ~CFileTypesImpl() override = default;

  // Copies the cursor's row: id, decrypted localized name, content type.
  void LoadCurrentRow();

 protected:
  virtual HRESULT FileTypesPutName(BSTR newVal) = 0;
  virtual HRESULT FileTypesGetContentType(INT* pVal) = 0;
  virtual HRESULT FileTypesEnumerateExtension(IEnumExtension** ppEnumExtension) = 0;
  virtual HRESULT FileTypesAddExtension(BSTR name, BSTR description, IExtension** ppExtension) = 0;
  virtual HRESULT FileTypesRemoveExtension(LONG id) = 0;
  virtual HRESULT FileTypesNext(IFileTypes** ppElement) = 0;
  virtual HRESULT FileTypesReset() = 0;
  virtual HRESULT FileTypesSkip(ULONG celt) = 0;
  // Like the other Close hooks it has no forwarder in front of it: it is for the object's own use
  // and runs without the gate.
  virtual HRESULT FileTypesClose() = 0;

  LONG m_fileTypeId = 0;
  CStringW m_fileTypeName;
  // Held as LONG while get_ContentType hands it out through an INT pointer, so a conversion lies
  // between the two.
  LONG m_fileTypeContentType = 0;
  OwnCursor<CFileTypesStringAccessor> m_fileTypeCursor;
  bool m_newFileType = false;  // set by CreateFileTypes: the next put_Name inserts
};

// ---- Extensions -----------------------------------------------------------------
class CExtensionImpl : public IExtension, public IEnumExtension, public virtual CGated {
 public:
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_extensionId, p)); }
  // The parent's id is part of the extension's own row, so a client can lead an extension back to
  // its file type without walking the types again.
  HRESULT get_IDFileType(LONG* p) final { MANAGER_GATED(ReadMember(m_extensionFileTypeId, p)); }
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_extensionName, p)); }
  // An extension without a string id has an empty description; that is a valid answer with S_OK,
  // not a failure.
  HRESULT get_Description(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_extensionDescription, p)); }
  // The getters read the members while the setters go to hooks, so a hook has to bring
  // m_extensionName or m_extensionDescription in step with what it stores. Otherwise the next
  // getter would still show the old text.
  HRESULT put_Name(BSTR v) final { MANAGER_GATED(ExtensionPutName(v)); }
  HRESULT put_Description(BSTR v) final { MANAGER_GATED(ExtensionPutDescription(v)); }
  HRESULT Next(IExtension** pp) final { MANAGER_GATED(ExtensionNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(ExtensionReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(ExtensionSkip(celt)); }
  ~CExtensionImpl() override = default;

  // Copies the cursor's row: id, file-type id, decrypted extension text and
  // the localized description of its string id (empty when there is none).
  void LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

 protected:
  virtual HRESULT ExtensionPutName(BSTR newVal) = 0;
  virtual HRESULT ExtensionPutDescription(BSTR newVal) = 0;
  virtual HRESULT ExtensionNext(IExtension** ppElement) = 0;
  virtual HRESULT ExtensionReset() = 0;
  virtual HRESULT ExtensionSkip(ULONG celt) = 0;
  virtual HRESULT ExtensionClose() = 0;

  LONG m_extensionId = 0;
  LONG m_extensionFileTypeId = 0;
  CStringW m_extensionName;
  CStringW m_extensionDescription;
  // Separate from m_fileTypeCursor: the extensions of a file type are walked with this cursor, and
  // the enumeration of the types has its own position.
  OwnCursor<CExtensionAccessor> m_extensionCursor;
};

// ---- Groups ---------------------------------------------------------------------
class CGroup : public IGroup, public IEnumGroups, public virtual CGated {
 public:
  // A group under creation reports 0 whatever m_groupId holds: with m_newGroup true and m_groupId
  // 7 the result is 0, and with the flag cleared it is 7. The choice is made after the gate has
  // passed.
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_newGroup ? 0 : m_groupId, p)); }
  // Accepts and drops the value: clients cannot assign an id, and a later get_ID is unaffected by
  // the S_OK returned here.
  HRESULT put_ID(LONG) final { return StubReturnOk(); }
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_groupName, p)); }
  HRESULT put_Name(BSTR v) final { MANAGER_GATED(GroupPutName(v)); }
  HRESULT get_WorkTimes(IWorkTimes** pp) final { MANAGER_GATED(GroupGetWorkTimes(pp)); }
  // Clients receive the policy as an interface here and name it by GUID in SetPolicy, while the
  // group row holds a LONG id in m_groupPolicyId. The hooks have to bridge the two forms.
  HRESULT get_Policy(IPolicy** pp) final { MANAGER_GATED(GroupGetPolicy(pp)); }
  HRESULT SetPolicy(GUID id) final { MANAGER_GATED(GroupSetPolicy(id)); }
  // The usid comes before the name. Both are BSTR, so the compiler would not notice an exchange on
  // the way to the hook.
  HRESULT AddUser(BSTR usid, BSTR name, LONG* id) final { MANAGER_GATED(GroupAddUser(usid, name, id)); }
  HRESULT RemoveUser(LONG id) final { MANAGER_GATED(GroupRemoveUser(id)); }
  // Leads from the group facet to the user facet: the result is the enumerator interface that
  // CUser answers, with a cursor and row members separate from the group's.
  HRESULT EnumerateUsers(IEnumUsers** pp) final { MANAGER_GATED(GroupEnumerateUsers(pp)); }
  HRESULT Next(IGroup** pp) final { MANAGER_GATED(GroupNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(GroupReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(GroupSkip(celt)); }
  ~CGroup() override = default;

  // Copies the cursor's row: id (Field1), decrypted name (Field3), policy
  // id (Field2).
  void LoadCurrentRow();

 protected:
  virtual HRESULT GroupPutName(BSTR newVal) = 0;
  virtual HRESULT GroupGetPolicy(IPolicy** ppPolicy) = 0;
  virtual HRESULT GroupGetWorkTimes(IWorkTimes** ppWorkTimes) = 0;
  virtual HRESULT GroupSetPolicy(GUID idPolicy) = 0;
  virtual HRESULT GroupAddUser(BSTR usid, BSTR Name, LONG* idUser) = 0;
  virtual HRESULT GroupRemoveUser(LONG ID) = 0;
  virtual HRESULT GroupEnumerateUsers(IEnumUsers** ppEnumUsers) = 0;
  virtual HRESULT GroupNext(IGroup** ppElement) = 0;
  virtual HRESULT GroupReset() = 0;
  virtual HRESULT GroupSkip(ULONG celt) = 0;
  virtual HRESULT GroupClose() = 0;

  // Hidden from get_ID while m_newGroup is set. Code inside the object that reads the member
  // directly has to test the flag itself.
  LONG m_groupId = 0;
  // The LONG key from the group row, not the GUID that SetPolicy takes; comparing a policy by GUID
  // needs a lookup first.
  LONG m_groupPolicyId = 0;
  CStringW m_groupName;
  OwnCursor<CGroupAccessor> m_groupCursor;
  bool m_newGroup = false;
};

// ---- Service ports ----------------------------------------------------------------
class CServicePortsImpl : public IServicePorts, public IEnumServicePorts, public virtual CGated {
 public:
  // Port entries are read-only through this facet: the four getters read copied members, and there
  // is no setter or removal method.
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_portId, p)); }
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_portName, p)); }
  // The port number, not the entry's id above. Both are LONG, so a mix-up of the two would
  // compile.
  HRESULT get_port(LONG* p) final { MANAGER_GATED(ReadMember(m_port, p)); }
  HRESULT get_Description(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_portDescription, p)); }
  HRESULT Next(IServicePorts** pp) final { MANAGER_GATED(ServicePortsNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(ServicePortsReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(ServicePortsSkip(celt)); }
  ~CServicePortsImpl() override = default;

  // Copies the cursor's row: id, decrypted port, and the localized name and
  // description of its two string ids.
  void LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

 protected:
  virtual HRESULT ServicePortsNext(IServicePorts** ppElement) = 0;
  virtual HRESULT ServicePortsReset() = 0;
  virtual HRESULT ServicePortsSkip(ULONG celt) = 0;
  virtual HRESULT ServicePortsClose() = 0;

  LONG m_portId = 0;
  LONG m_port = 0;
  // Name and description are looked up by string id when the row is loaded and kept as copies. A
  // getter therefore gives the text as it was at that moment, until the next row is loaded.
  CStringW m_portName;
  CStringW m_portDescription;
  OwnCursor<CServicePortsAccessor> m_portCursor;
};

// ---- Policies -------------------------------------------------------------------
class CPolicy : public IPolicy, public IEnumPolicy, public virtual CGated {
 public:
  // The parameters travel as one _POLICY_INFO, out through a pointer here and in by value below,
  // so the put hook works on its own copy of the structure and assignments to its fields do not
  // reach the caller's.
  HRESULT get_Params(_POLICY_INFO* p) final { MANAGER_GATED(PolicyGetParams(p)); }
  HRESULT put_Params(_POLICY_INFO v) final { MANAGER_GATED(PolicyPutParams(v)); }
  // Categories, service ports and extensions follow one pattern: an add and a remove method by
  // LONG id, and an enumerator. The six id parameters have the same type, so the hook's name alone
  // tells the kinds apart.
  HRESULT AddCategory(LONG id) final { MANAGER_GATED(PolicyAddCategory(id)); }
  HRESULT RemoveCategory(LONG id) final { MANAGER_GATED(PolicyRemoveCategory(id)); }
  HRESULT AddServicePorts(LONG id) final { MANAGER_GATED(PolicyAddServicePorts(id)); }
  HRESULT RemoveServicePorts(LONG id) final { MANAGER_GATED(PolicyRemoveServicePorts(id)); }
  HRESULT AddExtension(LONG id) final { MANAGER_GATED(PolicyAddExtension(id)); }
  HRESULT RemoveExtension(LONG id) final { MANAGER_GATED(PolicyRemoveExtension(id)); }
  HRESULT put_ViewHtmlInfo(VARIANT_BOOL v) final { MANAGER_GATED(PolicyPutViewHtmlInfo(v)); }
  HRESULT get_ViewHtmlInfo(VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetViewHtmlInfo(p)); }
  // Hands out the same enumerator interface as the manager's EnumerateCategories. The category
  // facet tells a policy's list from the full one by m_categoryPolicyFilter: 0 stands for all
  // categories, and another value is passed to Requery when a Reset has to reopen the cursor.
  HRESULT EnumerateCategories(IEnumCategories** pp) final { MANAGER_GATED(PolicyEnumerateCategories(pp)); }
  HRESULT EnumerateServicePorts(IEnumServicePorts** pp) final { MANAGER_GATED(PolicyEnumerateServicePorts(pp)); }
  HRESULT EnumerateExtension(IEnumExtension** pp) final { MANAGER_GATED(PolicyEnumerateExtension(pp)); }
  // Flags are VARIANT_BOOL at the interface, where true is -1, while the row member m_postQuery is
  // a LONG that defaults to 1. Code between the two has to convert by comparison; copying the bits
  // would yield 1, which is not VARIANT_TRUE.
  HRESULT get_PostQuery(VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetPostQuery(p)); }
  HRESULT put_PostQuery(VARIANT_BOOL v) final { MANAGER_GATED(PolicyPutPostQuery(v)); }
  HRESULT get_ProcessingURL(VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetProcessingURL(p)); }
  HRESULT put_ProcessingURL(VARIANT_BOOL v) final { MANAGER_GATED(PolicyPutProcessingURL(v)); }
  // A LONG, unlike the flags around it, so more than two states can pass through this pair.
  HRESULT get_DynamicFiltration(LONG* p) final { MANAGER_GATED(PolicyGetDynamicFiltration(p)); }
  HRESULT put_DynamicFiltration(LONG v) final { MANAGER_GATED(PolicyPutDynamicFiltration(v)); }
  HRESULT get_ContentFiltering(VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetContentFiltering(p)); }
  HRESULT put_ContentFiltering(VARIANT_BOOL v) final { MANAGER_GATED(PolicyPutContentFiltering(v)); }
  HRESULT get_TextOnBlockPage(BSTR* p) final { MANAGER_GATED(PolicyGetTextOnBlockPage(p)); }
  HRESULT put_TextOnBlockPage(BSTR v) final { MANAGER_GATED(PolicyPutTextOnBlockPage(v)); }
  HRESULT get_UrlRedirect(BSTR* p) final { MANAGER_GATED(PolicyGetUrlRedirect(p)); }
  HRESULT put_UrlRedirect(BSTR v) final { MANAGER_GATED(PolicyPutUrlRedirect(v)); }
  HRESULT get_StealthMode(VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetStealthMode(p)); }
  HRESULT put_StealthMode(VARIANT_BOOL v) final { MANAGER_GATED(PolicyPutStealthMode(v)); }
  // CGroup has a method of the same name and type. The hooks PolicyGetWorkTimes and
  // GroupGetWorkTimes keep the owner known once both calls arrive in CManager.
  HRESULT get_WorkTimes(IWorkTimes** pp) final { MANAGER_GATED(PolicyGetWorkTimes(pp)); }
  HRESULT get_ListUrls(IListUrls** pp) final { MANAGER_GATED(PolicyGetListUrls(pp)); }
  // The limits are not part of _POLICY_INFO's get and put pair here but come as an interface of
  // their own, answered by CTrafficLimitImpl.
  HRESULT get_TrafficLimit(ITrafficLimit** pp) final { MANAGER_GATED(PolicyGetTrafficLimit(pp)); }
  HRESULT BlockFileType(LONG id) final { MANAGER_GATED(PolicyBlockFileType(id)); }
  HRESULT UnblockFileType(LONG id) final { MANAGER_GATED(PolicyUnblockFileType(id)); }
  // The HRESULT says whether the question could be answered and the VARIANT_BOOL holds the answer,
  // so a caller has to check the first before it reads the second.
  HRESULT GetActionFileType(LONG id, VARIANT_BOOL* p) final { MANAGER_GATED(PolicyGetActionFileType(id, p)); }
  // An enumeration at the interface but a SHORT in m_standbyMode, so the value is converted in
  // both directions and has to fit 16 bits.
  HRESULT get_StandbyMode(EnumStandbyMode* p) final { MANAGER_GATED(PolicyGetStandbyMode(p)); }
  HRESULT put_StandbyMode(EnumStandbyMode v) final { MANAGER_GATED(PolicyPutStandbyMode(v)); }
  // A DATE counts days as a double, so 0.5 is twelve hours and 1.25 is thirty; 0 is the cleared
  // value that Clear assigns.
  HRESULT get_StandbyTime(DATE* p) final { MANAGER_GATED(PolicyGetStandbyTime(p)); }
  HRESULT put_StandbyTime(DATE v) final { MANAGER_GATED(PolicyPutStandbyTime(v)); }
  HRESULT Next(IPolicy** pp) final { MANAGER_GATED(PolicyNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(PolicyReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(PolicySkip(celt)); }
  ~CPolicy() override = default;

  // Resets the current policy: id 0, both GUIDs null, action ids 0,
  // Standard 0, DenyBanner 0, AllowCookies 1, PostQuery 1, standby mode
  // and time 0, empty name and description, new-policy flag cleared,
  // cursor freed with its row flag set.
  void Clear();
  // Loads the current policy from the cursor's row, or from `row`; name and
  // description through LoadLocalizedTexts. Database and cipher errors are
  // thrown.
  void LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);
  // Takes a policy row from elsewhere than the facet's cursor, so a policy found by a separate
  // query can be made current. The reference is const: the row is read, not moved.
  void LoadRow(const CPolicyAccessor& row, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

 protected:
  virtual HRESULT PolicyGetParams(_POLICY_INFO* pVal) = 0;
  virtual HRESULT PolicyPutParams(_POLICY_INFO newVal) = 0;
  virtual HRESULT PolicyAddCategory(LONG idCategory) = 0;
  virtual HRESULT PolicyRemoveCategory(LONG idCategory) = 0;
  virtual HRESULT PolicyAddServicePorts(LONG idServicePorts) = 0;
  virtual HRESULT PolicyRemoveServicePorts(LONG idServicePorts) = 0;
  virtual HRESULT PolicyAddExtension(LONG idExtension) = 0;
  virtual HRESULT PolicyRemoveExtension(LONG idExtension) = 0;
  virtual HRESULT PolicyPutViewHtmlInfo(VARIANT_BOOL newVal) = 0;
  virtual HRESULT PolicyGetPostQuery(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyPutPostQuery(VARIANT_BOOL newVal) = 0;
  virtual HRESULT PolicyGetProcessingURL(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyPutProcessingURL(VARIANT_BOOL newVal) = 0;
  virtual HRESULT PolicyGetDynamicFiltration(LONG* pVal) = 0;
  virtual HRESULT PolicyPutDynamicFiltration(LONG newVal) = 0;
  virtual HRESULT PolicyGetContentFiltering(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyPutContentFiltering(VARIANT_BOOL newVal) = 0;
  virtual HRESULT PolicyGetTextOnBlockPage(BSTR* pVal) = 0;
  virtual HRESULT PolicyPutTextOnBlockPage(BSTR newVal) = 0;
  virtual HRESULT PolicyGetUrlRedirect(BSTR* pVal) = 0;
  virtual HRESULT PolicyPutUrlRedirect(BSTR newVal) = 0;
  virtual HRESULT PolicyGetStealthMode(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyPutStealthMode(VARIANT_BOOL newVal) = 0;
  virtual HRESULT PolicyGetTrafficLimit(ITrafficLimit** ppTrafficLimit) = 0;
  virtual HRESULT PolicyBlockFileType(LONG IDFileType) = 0;
  virtual HRESULT PolicyUnblockFileType(LONG IDFileType) = 0;
  virtual HRESULT PolicyGetActionFileType(LONG IDFileType, VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyGetStandbyMode(EnumStandbyMode* pVal) = 0;
  virtual HRESULT PolicyPutStandbyMode(EnumStandbyMode newVal) = 0;
  virtual HRESULT PolicyGetStandbyTime(DATE* pVal) = 0;
  virtual HRESULT PolicyPutStandbyTime(DATE newVal) = 0;
  // The hooks of the facet proper, in their order.
  virtual HRESULT PolicyEnumerateCategories(IEnumCategories** ppEnum) = 0;
  virtual HRESULT PolicyEnumerateServicePorts(IEnumServicePorts** ppEnum) = 0;
  virtual HRESULT PolicyEnumerateExtension(IEnumExtension** ppEnum) = 0;
  virtual HRESULT PolicyGetViewHtmlInfo(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT PolicyGetWorkTimes(IWorkTimes** ppWorkTimes) = 0;
  virtual HRESULT PolicyGetListUrls(IListUrls** ppListUrls) = 0;
  virtual HRESULT PolicyNext(IPolicy** ppElement) = 0;
  virtual HRESULT PolicyReset() = 0;
  virtual HRESULT PolicySkip(ULONG celt) = 0;
  virtual HRESULT PolicyClose() = 0;

  // The LONG id stands beside the GUID by which the manager's methods name a policy. Group rows
  // refer to policies by a LONG as well, in m_groupPolicyId. It is 0 when no policy is loaded.
  LONG m_policyId = 0;
  GUID m_policyGuid = GUID_NULL;
  GUID m_basePolicyGuid = GUID_NULL;
  OwnCursor<CPolicyAccessor> m_policyCursor;
  // The three action ids start at 0, the value Clear also gives them, so 0 has to be read as no
  // action loaded and not as a choice.
  LONG m_idActionKnown = 0;
  LONG m_idActionUnknown = 0;
  LONG m_idActionIndefinite = 0;
  LONG m_standard = 0;
  LONG m_denyBanner = 0;
  // This flag and m_postQuery start at 1, unlike the zeros around them. The initialisers repeat
  // the values Clear assigns, so a new default has to be entered in both places; otherwise a fresh
  // object and a cleared one would differ.
  LONG m_allowCookies = 1;
  LONG m_postQuery = 1;
  SHORT m_standbyMode = 0;
  DATE m_standbyTime = 0;
  CStringW m_policyName;
  CStringW m_policyDescription;
  bool m_newPolicy = false;
};

// ---- Tray -----------------------------------------------------------------------
class CTray : public ITray, public virtual CGated {
 public:
  // ITray has hooks of its own even where the manager interfaces have a like-named method, so the
  // tray's answer can be given separately from ManagerIsAdmin.
  HRESULT isAdmin(BSTR usid, VARIANT_BOOL* b) final { MANAGER_GATED(TrayIsAdmin(usid, b)); }
  // Two out-strings of the same type: the short text comes first and the full one second, as in
  // the hook.
  HRESULT PolicyInfo(BSTR usid, BSTR* info, BSTR* full) final { MANAGER_GATED(TrayPolicyInfo(usid, info, full)); }
  HRESULT StatInfo(BSTR usid, BSTR* info, BSTR* full) final { MANAGER_GATED(TrayStatInfo(usid, info, full)); }
  HRESULT get_Locality(LONG* p) final { MANAGER_GATED(TrayGetLocality(p)); }
  HRESULT get_DebugLog(VARIANT_BOOL* p) final { MANAGER_GATED(TrayGetDebugLog(p)); }

 protected:
  // The facet keeps neither row members nor a cursor. The user asked about arrives as usid with
  // each call, and there is no current user to be set beforehand.
  virtual HRESULT TrayPolicyInfo(BSTR usid, BSTR* info, BSTR* fullInfo) = 0;
  virtual HRESULT TrayStatInfo(BSTR usid, BSTR* info, BSTR* fullInfo) = 0;
  virtual HRESULT TrayGetLocality(LONG* pVal) = 0;
  virtual HRESULT TrayGetDebugLog(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT TrayIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) = 0;
};

// ---- Update data ----------------------------------------------------------------
class CUpdateData : public IUpdateData, public virtual CGated {
 public:
  // Has no arguments and reads nothing, so it answers S_OK to an unauthorised caller as well.
  HRESULT GetSystemProp() final { return StubReturnOk(); }
  HRESULT SelectNextTarn() final { MANAGER_GATED(UpdateDataSelectNextTarn()); }
  HRESULT GetServerURL(BSTR* ip, INT* port) final { MANAGER_GATED(UpdateDataGetServerURL(ip, port)); }
  // Fails without writing through the INT pointer, so the caller's array keeps its contents and
  // must not be read as a result.
  HRESULT CacheCategories(BSTR, INT, INT*) final { return StubReturnFail(); }
  // Clearing and actualizing take the same date and type parameters, so only the hook's name
  // separates the two calls.
  HRESULT ClearCacheURL(DATE d, INT t) final { MANAGER_GATED(UpdateDataClearCacheURL(d, t)); }
  HRESULT ActualizeCacheURL(DATE d, INT t) final { MANAGER_GATED(UpdateDataActualizeCacheURL(d, t)); }
  HRESULT PutCategories(INT n, _CATEGORY_INFO* c) final { MANAGER_GATED(UpdateDataPutCategories(n, c)); }
  HRESULT PutTerms(INT n, _TERM_INFO* t) final { MANAGER_GATED(UpdateDataPutTerms(n, t)); }
  HRESULT ChangeStatusFilter(StatusFilter s, DOUBLE p) final { MANAGER_GATED(UpdateDataChangeStatusFilter(s, p)); }
  HRESULT GetStatusFilter(StatusFilter* s, DOUBLE* p) final { MANAGER_GATED(UpdateDataGetStatusFilter(s, p)); }
  HRESULT ClearAllTerms() final { MANAGER_GATED(UpdateDataClearAllTerms()); }
  // Deletes the list entry with the smallest stop time among the timed ones. The hook searches
  // anew and takes no value from GetEarlyTimeUrl, so if the lists change between the two calls the
  // entry removed may differ from the one read. Without a timed entry it returns S_OK and deletes
  // nothing.
  HRESULT RemoveEarlyTimeUrl() final { MANAGER_GATED(UpdateDataRemoveEarlyTimeUrl()); }
  // Gives the stop time alone, not the entry. With timed entries that stop at 45001 and 45000.5
  // the result is 45000.5; after RemoveEarlyTimeUrl it is 45001, and after a second removal 0.
  HRESULT GetEarlyTimeUrl(DATE* t) final { MANAGER_GATED(UpdateDataGetEarlyTimeUrl(t)); }
  HRESULT GetHttpProxy(BSTR* ip, INT* port) final { MANAGER_GATED(UpdateDataGetHttpProxy(ip, port)); }
  HRESULT GetHttpsProxy(BSTR* ip, INT* port) final { MANAGER_GATED(UpdateDataGetHttpsProxy(ip, port)); }

 protected:
  virtual HRESULT UpdateDataGetServerURL(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT UpdateDataSelectNextTarn() = 0;
  virtual HRESULT UpdateDataPutTerms(INT nItems, _TERM_INFO* terms) = 0;
  virtual HRESULT UpdateDataClearAllTerms() = 0;
  virtual HRESULT UpdateDataChangeStatusFilter(StatusFilter status, DOUBLE period) = 0;
  virtual HRESULT UpdateDataGetStatusFilter(StatusFilter* status, DOUBLE* period) = 0;
  virtual HRESULT UpdateDataGetHttpProxy(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT UpdateDataGetHttpsProxy(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT UpdateDataClearCacheURL(DATE dateClear, INT typeURL) = 0;
  virtual HRESULT UpdateDataActualizeCacheURL(DATE dateClear, INT typeURL) = 0;
  virtual HRESULT UpdateDataPutCategories(INT nItems, _CATEGORY_INFO* categories) = 0;
  virtual HRESULT UpdateDataRemoveEarlyTimeUrl() = 0;
  // The implementation writes 0 before it searches, so a failure and an empty result both leave 0
  // in *time; the HRESULT tells them apart.
  virtual HRESULT UpdateDataGetEarlyTimeUrl(DATE* time) = 0;
};

// ---- Users ----------------------------------------------------------------------
class CUser : public IUser, public IEnumUsers, public virtual CGated {
 public:
  HRESULT get_ID(LONG* p) final { MANAGER_GATED(ReadMember(m_userId, p)); }
  // Served by a hook although m_userSid is a member of this facet, whereas the id and name are
  // read inline.
  HRESULT get_SID(BSTR* p) final { MANAGER_GATED(UserGetSID(p)); }
  HRESULT get_Name(BSTR* p) final { MANAGER_GATED(CopyToBstr(m_userName, p)); }
  HRESULT Next(IUser** pp) final { MANAGER_GATED(UserNext(pp)); }
  HRESULT Reset() final { MANAGER_GATED(UserReset()); }
  HRESULT Skip(ULONG celt) final { MANAGER_GATED(UserSkip(celt)); }
  ~CUser() override = default;

  // Copies the cursor's row: id (Field1), decrypted name (Field4), group id
  // (Field3), decrypted SID (Field2). Cipher errors are thrown.
  void LoadCurrentRow();

 protected:
  virtual HRESULT UserGetSID(BSTR* pSID) = 0;
  virtual HRESULT UserNext(IUser** ppElement) = 0;
  virtual HRESULT UserReset() = 0;
  virtual HRESULT UserSkip(ULONG celt) = 0;
  virtual HRESULT UserClose() = 0;

  LONG m_userId = 0;
  // Ties the user to a group row. The facet has no getter for it, so it is for the object's own
  // use and clients learn the group by ManagerGetUserGroup's forwarders.
  LONG m_userGroupId = 0;
  CStringW m_userName;
  CStringW m_userSid;
  OwnCursor<CUserAccessor> m_userCursor;
};

// ---- Work times and filter times -----------------------------------------------
class CWorkTimes : public IWorkTimes, public virtual CGated {
 public:
  HRESULT get_CountTimeParts(INT* n) final { MANAGER_GATED(WorkTimesGetCountTimeParts(n)); }
  // The count goes by pointer here and by value in SetWorkTimes, since a getter can have a number
  // to report back and a setter has none.
  HRESULT GetWorkTimes(INT* n, WORKTIME* w) final { MANAGER_GATED(WorkTimesGetWorkTimes(n, w)); }
  HRESULT SetWorkTimes(INT n, WORKTIME* w) final { MANAGER_GATED(WorkTimesSetWorkTimes(n, w)); }
  ~CWorkTimes() override = default;

 protected:
  // The methods carry no owner, though IGroup and IPolicy both hand out this interface. The
  // implementation has to know from the object's state whose times are meant, so getting the
  // interface from another owner may redirect a pointer held earlier.
  virtual HRESULT WorkTimesGetCountTimeParts(INT* nTimeParts) = 0;
  virtual HRESULT WorkTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) = 0;
  virtual HRESULT WorkTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) = 0;
};

// Has the same three methods on WORKTIME as CWorkTimes, but it is handed out by
// IManager2::get_FilterTimes and belongs to no group or policy. As the parameter types agree, the
// prefixes are what keeps the hooks apart: one common name would merge both interfaces into a
// single CManager function.
class CFilterTimes : public IFilterTimes, public virtual CGated {
 public:
  HRESULT get_CountTimeParts(INT* n) final { MANAGER_GATED(FilterTimesGetCountTimeParts(n)); }
  HRESULT GetWorkTimes(INT* n, WORKTIME* w) final { MANAGER_GATED(FilterTimesGetWorkTimes(n, w)); }
  HRESULT SetWorkTimes(INT n, WORKTIME* w) final { MANAGER_GATED(FilterTimesSetWorkTimes(n, w)); }
  ~CFilterTimes() override = default;

 protected:
  virtual HRESULT FilterTimesGetCountTimeParts(INT* nTimeParts) = 0;
  virtual HRESULT FilterTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) = 0;
  virtual HRESULT FilterTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) = 0;
};

// ---- The interfaces without a facet of their own --------------------------------
class CListUrlsImpl : public IListUrls, public virtual CGated {
 public:
  HRESULT GetCountWhiteURLs(INT* n) final { MANAGER_GATED(ListUrlsGetCountWhiteURLs(n)); }
  // The white and black methods run in parallel with equal signatures, so a forwarder that names
  // the wrong colour would compile; compare the pair when one of them is changed.
  HRESULT GetWhiteURLs(INT* n, LIST_URL* u) final { MANAGER_GATED(ListUrlsGetWhiteURLs(n, u)); }
  HRESULT GetCountBlackURLs(INT* n) final { MANAGER_GATED(ListUrlsGetCountBlackURLs(n)); }
  HRESULT GetBlackURLs(INT* n, LIST_URL* u) final { MANAGER_GATED(ListUrlsGetBlackURLs(n, u)); }
  HRESULT PutBlackURLs(INT n, LIST_URL* u) final { MANAGER_GATED(ListUrlsPutBlackURLs(n, u)); }
  HRESULT PutWhiteURLs(INT n, LIST_URL* u) final { MANAGER_GATED(ListUrlsPutWhiteURLs(n, u)); }
  HRESULT AddBlackURL(BSTR u) final { MANAGER_GATED(ListUrlsAddBlackURL(u)); }
  HRESULT AddWhiteURL(BSTR u) final { MANAGER_GATED(ListUrlsAddWhiteURL(u)); }
  // Removal goes by the entry's text, not by a row id, so the caller needs no earlier enumeration.
  // RemoveEarlyTimeUrl on IUpdateData, by contrast, deletes by id.
  HRESULT RemoveBlackURL(BSTR u) final { MANAGER_GATED(ListUrlsRemoveBlackURL(u)); }
  HRESULT RemoveWhiteURL(BSTR u) final { MANAGER_GATED(ListUrlsRemoveWhiteURL(u)); }
  // The window is given as start, then stop, both DATE, so a swap would compile. FindEarliest
  // counts a row as timed when the two differ by more than 1e-9 day, about 0.09 milliseconds, and
  // the stop is not zero; a row with equal times has no window there.
  HRESULT AddBlackTimeURL(BSTR u, DATE a, DATE b) final { MANAGER_GATED(ListUrlsAddBlackTimeURL(u, a, b)); }
  HRESULT AddWhiteTimeURL(BSTR u, DATE a, DATE b) final { MANAGER_GATED(ListUrlsAddWhiteTimeURL(u, a, b)); }

 protected:
  // IManagerHooks declares this count and the black one with the same signatures. The two classes
  // are separate bases, and a single override in CManager fills both slots, so a changed signature
  // has to be entered in both places.
  virtual HRESULT ListUrlsGetCountWhiteURLs(INT* nItems) = 0;
  virtual HRESULT ListUrlsGetWhiteURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT ListUrlsGetCountBlackURLs(INT* nItems) = 0;
  virtual HRESULT ListUrlsGetBlackURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT ListUrlsPutBlackURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT ListUrlsPutWhiteURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT ListUrlsAddBlackURL(BSTR url) = 0;
  virtual HRESULT ListUrlsAddWhiteURL(BSTR url) = 0;
  virtual HRESULT ListUrlsRemoveBlackURL(BSTR url) = 0;
  virtual HRESULT ListUrlsRemoveWhiteURL(BSTR url) = 0;
  virtual HRESULT ListUrlsAddBlackTimeURL(BSTR url, DATE start, DATE Stop) = 0;
  virtual HRESULT ListUrlsAddWhiteTimeURL(BSTR url, DATE start, DATE Stop) = 0;
};

// The installer's interface checks its caller itself: not gated.
class CDBInitImpl : public IDBInit {
 public:
  // The class does not derive from CGated and so has no CheckAuthorised; MANAGER_GATED would not
  // compile here. The caller's check has to happen in the hook, which is why usid and progID are
  // passed along.
  HRESULT Init(BSTR usid, BSTR progID, LONG locality, BSTR password, BSTR ip, INT port,
               VARIANT_BOOL bSafeSearchRedirect) final {
    // The arguments go on in unchanged order. Four of them are BSTR, so the types alone would not
    // reveal an exchange of, say, password and ip.
    return DBInitInit(usid, progID, locality, password, ip, port, bSafeSearchRedirect);
  }
  HRESULT InitGroup() final { return DBInitInitGroup(); }
  HRESULT Uninstall() final { return DBInitUninstall(); }

 protected:
  // Declared here because the class lacks the CGated base from which the other facets take their
  // virtual destructor. Being protected, it rules out a delete through this type from outside.
  virtual ~CDBInitImpl() = default;
  virtual HRESULT DBInitInit(BSTR usid, BSTR progID, LONG Locality, BSTR password, BSTR ipServerTarn,
                             INT portServerTarn, VARIANT_BOOL bSafeSearchRedirect) = 0;
  virtual HRESULT DBInitInitGroup() = 0;
  virtual HRESULT DBInitUninstall() = 0;
};

// Forwards the checks of the standard servers. The variants that take an address and a port are
// stubs, so they fail with E_FAIL even for an unauthorised caller, who gets the gate's refusal
// from the other two.
class CCheckServerImpl : public ICheckServer, public virtual CGated {
 public:
  HRESULT CheckStandartDNSServer() final { MANAGER_GATED(CheckServerCheckStandartDNSServer()); }
  HRESULT CheckStandartTarnServer() final { MANAGER_GATED(CheckServerCheckStandartTarnServer()); }
  HRESULT CheckDNSServer(BSTR, INT) final { return StubReturnFail(); }
  HRESULT CheckTarnServer(BSTR, INT) final { return StubReturnFail(); }

 protected:
  virtual HRESULT CheckServerCheckStandartDNSServer() = 0;
  virtual HRESULT CheckServerCheckStandartTarnServer() = 0;
};

// Six of the 24 methods reach a hook: the import of all settings, the import and export of a
// policy's lists, and three of the policy methods. The rest are ungated stubs; the four log
// methods return E_FAIL and the others S_OK, so a success there does not mean that something was
// read or written.
class CSettingsImpl : public ISettings, public virtual CGated {
 public:
  HRESULT ImportFromFile(BSTR f, VARIANT_BOOL u) final { MANAGER_GATED(SettingsImportFromFile(f, u)); }
  HRESULT ExportToFile(BSTR) final { return StubReturnOk(); }
  HRESULT ImportFromString(BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  // Passing x selects the overload that nulls the text. The stub without arguments would return
  // S_OK and leave the caller's pointer unset, and the caller would then read or free an undefined
  // value.
  HRESULT ExportToString(BSTR* x) final { return StubReturnOk(x); }
  HRESULT ImportLogFromFile(BSTR, VARIANT_BOOL) final { return StubReturnFail(); }
  HRESULT ExportLogToFile(BSTR) final { return StubReturnFail(); }
  HRESULT ImportLogFromString(BSTR, VARIANT_BOOL) final { return StubReturnFail(); }
  HRESULT ExportLogToString(BSTR* x) final { return StubReturnFail(x); }
  HRESULT ImportWhiteListFromFile(BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT ExportWhiteListToFile(GUID, BSTR) final { return StubReturnOk(); }
  HRESULT ImportWhiteListFromString(BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT ExportWhiteListToString(GUID, BSTR* x) final { return StubReturnOk(x); }
  HRESULT ImportBlackListFromFile(BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT ExportBlackListToFile(GUID, BSTR) final { return StubReturnOk(); }
  HRESULT ImportBlackListFromString(BSTR, VARIANT_BOOL) final { return StubReturnOk(); }
  HRESULT ExportBlackListToString(GUID, BSTR* x) final { return StubReturnOk(x); }
  // Lists belong to a policy, so its GUID comes along with the file name. The separate white and
  // black list methods above are stubs; this pair is the way to move lists through files.
  HRESULT ImportListsFromFile(GUID id, BSTR f) final { MANAGER_GATED(SettingsImportListsFromFile(id, f)); }
  HRESULT ExportListsToFile(GUID id, BSTR f) final { MANAGER_GATED(SettingsExportListsToFile(id, f)); }
  HRESULT ImportPolicyFromFile(BSTR f, VARIANT_BOOL u) final { MANAGER_GATED(SettingsImportPolicyFromFile(f, u)); }
  HRESULT ExportPolicyToFile(GUID, BSTR) final { return StubReturnOk(); }
  HRESULT ExportAllPolicyToFile(BSTR) final { return StubReturnOk(); }
  HRESULT ImportPolicyFromString(BSTR x, VARIANT_BOOL u) final {
    MANAGER_GATED(SettingsImportPolicyFromString(x, u));
  }
  // Export of one policy is forwarded as text only, while ExportPolicyToFile is a stub. Import is
  // forwarded for both file and text, so a client that wants a file has to write this string
  // itself.
  HRESULT ExportPolicyToString(GUID id, BSTR* x) final { MANAGER_GATED(SettingsExportPolicyToString(id, x)); }
  HRESULT ExportAllPolicyToString(BSTR* x) final { return StubReturnOk(x); }

 protected:
  // The file and text imports of settings and policies take an update flag; the list import below
  // has none, and a caller cannot choose there.
  virtual HRESULT SettingsImportFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT SettingsImportListsFromFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT SettingsExportListsToFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT SettingsImportPolicyFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT SettingsImportPolicyFromString(BSTR xmlText, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT SettingsExportPolicyToString(GUID idPolicy, BSTR* xmlText) = 0;
};

// A limit is a pair of values, in and out, for each LimitsType. No parameter names a policy,
// though IPolicy::get_TrafficLimit hands this interface out, so the implementation has to take the
// policy from the object's state.
class CTrafficLimitImpl : public ITrafficLimit, public virtual CGated {
 public:
  HRESULT PutLimit(LimitsType t, ULONG in, ULONG out) final { MANAGER_GATED(TrafficLimitPutLimit(t, in, out)); }
  // The type is passed by value and both results come by pointer; one call covers one type, so a
  // client that shows all limits has to ask once for each.
  HRESULT GetLimit(LimitsType t, ULONG* in, ULONG* out) final { MANAGER_GATED(TrafficLimitGetLimit(t, in, out)); }

 protected:
  virtual HRESULT TrafficLimitPutLimit(LimitsType type, ULONG valueIN, ULONG valueOUT) = 0;
  virtual HRESULT TrafficLimitGetLimit(LimitsType type, ULONG* valueIN, ULONG* valueOUT) = 0;
};

}  // namespace Qub::Manager
