// The interfaces of the Manager class and the type-library records and
// enumerations they carry. Methods are declared in slot order; every
// method returns an HRESULT. Count arguments follow the in/out convention:
// the count holds the caller's capacity on entry and the number of items
// filled on return.
#pragma once

#include "module/typelib.h"
#include "platform/com/dispatch.h"
#include "module/enums.h"
#include "schema/settings_row.h"

// ---- Records and enumerations ----------------------------------------------

// One interval of the week: the day and two times in seconds after local
// midnight. The work times of a policy count the day from Monday = 0, the
// filter times of the filter status from Sunday = 0.
struct WORKTIME {
  // Wednesday is 2 in work times but 3 in filter times, so records must not be passed between
  // IWorkTimes and IFilterTimes without converting the day.
  INT m_dayOfWeek;
  // A start at 09:00 is 9 * 3600 = 32400.
  LONG m_timeFrom;
  // An end at 18:30 is 18 * 3600 + 30 * 60 = 66600. The record has one day for both times.
  LONG m_timeTo;
};

// One black- or white-list entry; both times 0 for an entry without a time
// window. The record owns m_url.
struct LIST_URL {
  // InitListUrl sets it to null and FreeListUrl frees it, so an array of these records needs both
  // around its use.
  BSTR m_url;
  // A DATE counts days, with the time of day as the fraction: 0.5 is noon and 0.75 is 18:00. A
  // start of 0 alone does not mark an entry without a window; the stop must be 0 too.
  DATE m_startTime;
  DATE m_stopTime;
};

// A policy's identity, texts, flags and actions.
struct _POLICY_INFO {
  GUID m_idPolicy;
  GUID m_idBasePolicy;
  // Copying the record copies the BSTR pointers and not the text, so two copies must not both free
  // it.
  BSTR m_name;
  BSTR m_description;
  // The flags here are single bytes, not VARIANT_BOOL. Test them against zero instead of comparing
  // with 1: VARIANT_TRUE is -1 and stays nonzero, but not 1, when narrowed to a byte.
  CHAR m_bStandard;
  CHAR m_bDenyBanner;
  CHAR m_bAllowCookies;
  // In the natural 64-bit layout the two GUIDs and two BSTRs take 48 bytes and the flags three
  // more; one padding byte puts this field at offset 52. Reordering fields changes the layout that
  // clients are compiled against.
  LONG m_idActionKnown;
  LONG m_idActionUnknown;
  LONG m_idActionIndefinite;
};

// One action row.
struct _ACTION_INFO {
  LONG m_idAction;
  BSTR m_description;
  CHAR m_bAllow;
  CHAR m_bMonitoring;
};

// One category of the update feed: its number as decimal text and its name.
struct _CATEGORY_INFO {
  // Text despite its name, not a GUID structure: category number 12 travels as the two characters
  // 12.
  BSTR m_guid;
  BSTR m_name;
};

// One search term of the update feed and its category number as text.
struct _TERM_INFO {
  BSTR m_term;
  BSTR m_guidCategory;
};

// The standard categories that GetStandartCategories maps to category
// numbers.
enum _StandartCategories : LONG {
  // The values are positions in this list, passed to GetStandartCategories, and not category
  // numbers: Casino is 7 here whatever number its category has. Clients compile the values in, so
  // existing entries must keep them.
  Porno = 0,
  SocialNet = 1,
  IMS = 2,
  Warez = 3,
  FouLanguage = 4,
  Slang = 5,
  Game = 6,
  Casino = 7,
  Alcohol = 8,
  Tabacco = 9,
  Referats = 10,
  Underwear = 11,
  Anonymous = 12,
  Work = 13,
  Chat = 14,
  Advertising = 15,
  Drugs = 16,
  MedicineMinus = 17,
  Private = 18,
  HumorMinus = 19,
  DatingSites = 20,
  Forums = 21,
  Murder = 22,
  Terrorism = 23,
  Mail = 24,
  Federal = 25,
  RosReestr = 26,
  // The list runs without gaps from 0 to 27, so a further entry would take 28.
  WhiteListRBOC = 27,
};

// ---- Interfaces ------------------------------------------------------------

struct ICategory;
// Declared ahead because the manager interfaces hand out pointers to types defined further down; a
// pointer parameter needs no complete type.
struct IEnumCategories;
struct IFileTypes;
struct IEnumFileTypes;
struct IExtension;
struct IEnumExtension;
struct IGroup;
struct IEnumGroups;
struct IServicePorts;
struct IEnumServicePorts;
struct IListUrls;
struct IPolicy;
struct IEnumPolicy;
struct IUser;
struct IEnumUsers;
struct IWorkTimes;
struct IFilterTimes;
struct ITrafficLimit;

// Dual: the first call of every client.
struct IAuthorize : IDispatch {
  // IUnknown takes slots 0 to 2 and IDispatch 3 to 6, so this is slot 7. The parameter order must
  // agree with the dispatch table at the end of the header, which late-bound callers go through.
  virtual HRESULT Authorize(BSTR usid, BSTR progID, VARIANT_BOOL* bSuccess) = 0;
};

// The old management interface.
struct IManager : IUnknown {
  // First slot after IUnknown, 3. Callers reach methods by position, so inserting or moving a
  // declaration sends compiled clients to the wrong method.
  virtual HRESULT get_VersionVrel(LONG* version) = 0;
  virtual HRESULT GetUpdateVrel(INT* version, VARIANT_BOOL* bCritical, BSTR* url) = 0;
  virtual HRESULT SelectNextTarn() = 0;
  // By COM convention the caller frees a returned BSTR with SysFreeString; the port comes back
  // separately.
  virtual HRESULT GetServerURL(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT PutServerURL(BSTR ip, INT port) = 0;
  // By COM convention an interface pointer returned this way carries a reference that the caller
  // must Release.
  virtual HRESULT GetGroup(LONG idGroup, IGroup** ppGroup) = 0;
  virtual HRESULT GetUserGroup(LONG idUser, IGroup** ppGroup) = 0;
  virtual HRESULT get_DebugLog(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT put_DebugLog(VARIANT_BOOL newVal) = 0;
  virtual HRESULT get_CountPorts(INT* nPorts) = 0;
  virtual HRESULT GetPorts(INT* nPorts, INT* ports) = 0;
  // The count goes by pointer even for this setter, while PutBlackURLs and PutWhiteURLs take it by
  // value.
  virtual HRESULT PutPorts(INT* nPorts, INT* ports) = 0;
  virtual HRESULT get_Locality(LONG* Locality) = 0;
  virtual HRESULT put_Locality(LONG Locality) = 0;
  virtual HRESULT get_SizeListAction(INT* nItems) = 0;
  virtual HRESULT GetListAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT get_SizeListPolicyAction(INT* nItems) = 0;
  virtual HRESULT GetListPolicyAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT CreatePolicy(IPolicy** ppPolicy) = 0;
  virtual HRESULT CreateGroup(IGroup** ppGroup) = 0;
  virtual HRESULT RemoveGroup(LONG idGroup) = 0;
  virtual HRESULT isAdmin(BSTR usid, VARIANT_BOOL* bSuccess) = 0;
  virtual HRESULT EnumerateGroups(IEnumGroups** ppEnumGroups) = 0;
  virtual HRESULT EnumeratePolicy(IEnumPolicy** ppEnumPolicy) = 0;
  virtual HRESULT EnumerateCategories(IEnumCategories** ppEnumCategories) = 0;
  virtual HRESULT GetCountWhiteURLs(INT* nItems) = 0;
  virtual HRESULT GetCountBlackURLs(INT* nItems) = 0;
  virtual HRESULT GetPolicy(GUID idPolicy, IPolicy** ppPolicy) = 0;
  // Typed as plain IUnknown, so the caller must query it for ILogs or another log interface before
  // use.
  virtual HRESULT get_Logs(IUnknown** ppLogs) = 0;
  // With room for 10 records and 3 entries in the list, *nItems goes in as 10 and comes back as 3.
  // The BSTRs filled in belong to the caller.
  virtual HRESULT GetWhiteURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT GetBlackURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT PutBlackURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT PutWhiteURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT get_PolicyDefault(GUID* idPolicy) = 0;
  virtual HRESULT put_PolicyDefault(GUID idPolicy) = 0;
  virtual HRESULT RemovePolicy(GUID idPolicy) = 0;
};

// The management interface: settings and filter status, groups, policies,
// categories, file types and ports, the last blocked URL, the server
// address and update check, file-type creation and proxies.
struct IManager2 : IUnknown {
  // Settings and filter status.
  virtual HRESULT GetVersionCF(LONG* version, INT* typeCF) = 0;
  // IManager2 derives from IUnknown and not from IManager, so shared names sit in different slots:
  // this is slot 4 here and slot 10 in IManager. Go from one to the other with QueryInterface, not
  // with a pointer cast.
  virtual HRESULT get_DebugLog(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT put_DebugLog(VARIANT_BOOL newVal) = 0;
  virtual HRESULT get_ListUrls(IListUrls** ppListUrls) = 0;
  virtual HRESULT get_CountPorts(INT* nPorts) = 0;
  virtual HRESULT GetPorts(INT* nPorts, INT* ports) = 0;
  virtual HRESULT PutPorts(INT* nPorts, INT* ports) = 0;
  virtual HRESULT get_Locality(LONG* Locality) = 0;
  virtual HRESULT put_Locality(LONG Locality) = 0;
  virtual HRESULT isAdmin(BSTR usid, VARIANT_BOOL* bSuccess) = 0;
  virtual HRESULT ChangeStatusFilter(StatusFilter status, DOUBLE period) = 0;
  virtual HRESULT GetStatusFilter(StatusFilter* status, DOUBLE* period) = 0;
  // Takes usid first; IFilter declares a method of the same name without it, so the two are
  // overloads and one implementation cannot serve both.
  virtual HRESULT EnableHtmlInfo(BSTR usid, BSTR domain, BSTR url, VARIANT_BOOL bFullHost) = 0;
  virtual HRESULT DisableHtmlInfo(BSTR usid, BSTR domain, BSTR url, VARIANT_BOOL bFullHost) = 0;
  virtual HRESULT get_IdentificationMode(UserIdentificationModes* value) = 0;
  virtual HRESULT put_IdentificationMode(UserIdentificationModes value) = 0;
  // Leads to the one global schedule. The schedule of a policy is reached through
  // IPolicy::get_WorkTimes.
  virtual HRESULT get_FilterTimes(IFilterTimes** ppFilterTimes) = 0;
  virtual HRESULT get_SafeSearchRedirect(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_SafeSearchRedirect(VARIANT_BOOL value) = 0;
  // Groups.
  virtual HRESULT GetGroup(LONG idGroup, IGroup** ppGroup) = 0;
  virtual HRESULT GetUserGroup(LONG idUser, IGroup** ppGroup) = 0;
  virtual HRESULT CreateGroup(IGroup** ppGroup) = 0;
  virtual HRESULT RemoveGroup(LONG idGroup) = 0;
  virtual HRESULT EnumerateGroups(IEnumGroups** ppEnumGroups) = 0;
  // Policies and actions.
  virtual HRESULT GetPolicy(GUID idPolicy, IPolicy** ppPolicy) = 0;
  virtual HRESULT get_SizeListAction(INT* nItems) = 0;
  virtual HRESULT GetListAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT get_SizeListPolicyAction(INT* nItems) = 0;
  virtual HRESULT GetListPolicyAction(INT* pnItems, _ACTION_INFO* pAction) = 0;
  virtual HRESULT get_PolicyDefault(GUID* idPolicy) = 0;
  virtual HRESULT put_PolicyDefault(GUID idPolicy) = 0;
  virtual HRESULT CreatePolicy(IPolicy** ppPolicy) = 0;
  // The caller supplies the GUIDs of both the policy and its base, whereas CreatePolicy takes
  // none.
  virtual HRESULT CreatePolicyOnBase(GUID idPolicy, GUID idBasePolicy, IPolicy** ppPolicy) = 0;
  virtual HRESULT RemovePolicy(GUID idPolicy) = 0;
  virtual HRESULT EnumeratePolicy(IEnumPolicy** ppEnumPolicy) = 0;
  // Categories.
  virtual HRESULT EnumerateCategories(IEnumCategories** ppEnumCategories) = 0;
  // Returns a single category in spite of its plural name: one enumerator goes in, one ICategory
  // comes out.
  virtual HRESULT GetStandartCategories(_StandartCategories cats, ICategory** ppElement) = 0;
  // File types and service ports.
  virtual HRESULT EnumerateFileTypes(IEnumFileTypes** ppEnumFileTypes) = 0;
  virtual HRESULT EnumerateServicePorts(IEnumServicePorts** ppEnumServicePorts) = 0;
  // The last blocked URL.
  virtual HRESULT GetLastBlockedURL(BSTR* url, BSTR* usid, INT* nCats, INT* categories) = 0;
  // Server address and update check.
  virtual HRESULT GetUpdateVrel(INT* version, VARIANT_BOOL* bCritical, BSTR* url) = 0;
  virtual HRESULT SelectNextTarn() = 0;
  virtual HRESULT GetServerURL(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT PutServerURL(BSTR ip, INT port) = 0;
  // File-type creation and proxies.
  virtual HRESULT CreateFileTypes(IFileTypes** ppFileTypes) = 0;
  virtual HRESULT RemoveFileTypes(LONG idFileTypes) = 0;
  virtual HRESULT GetHttpProxy(BSTR* pUrl, INT* pPort) = 0;
  virtual HRESULT GetHttpsProxy(BSTR* pUrl, INT* pPort) = 0;
  virtual HRESULT PutHttpProxy(BSTR url, INT port) = 0;
  virtual HRESULT PutHttpsProxy(BSTR url, INT port) = 0;
};

// One category. Its terms are read with the count-then-fill pair GetCountTerms and GetTerms; these
// are separate calls, so go by the count that GetTerms returns, which may differ if terms changed
// in between.
struct ICategory : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  // Text, unlike the GUID structures that identify policies, so the caller frees it.
  virtual HRESULT get_GUID(BSTR* pVal) = 0;
  virtual HRESULT GetCountTerms(INT* nItems) = 0;
  virtual HRESULT GetTerms(INT* nItems, BSTR* terms) = 0;
  virtual HRESULT PutTerms(INT nItems, BSTR* terms) = 0;
};

// Not the standard COM enumerator shape: Next returns one element with no requested or fetched
// count, and there is no Clone. The other enumerator interfaces here have the same three methods
// in the same slots, 3 to 5.
struct IEnumCategories : IUnknown {
  virtual HRESULT Next(ICategory** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// The installer's interface.
struct IDBInit : IUnknown {
  // Four of the arguments are BSTRs, so a mix-up of usid, progID, password and ipServerTarn
  // compiles unnoticed.
  virtual HRESULT Init(BSTR usid, BSTR progID, LONG Locality, BSTR password, BSTR ipServerTarn, INT portServerTarn,
                       VARIANT_BOOL bSafeSearchRedirect) = 0;
  virtual HRESULT InitGroup() = 0;
  virtual HRESULT Uninstall() = 0;
};

// One file type, in spite of the plural name, with a set of extensions that EnumerateExtension
// walks.
struct IFileTypes : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  virtual HRESULT EnumerateExtension(IEnumExtension** ppEnumExtension) = 0;
  virtual HRESULT AddExtension(BSTR name, BSTR description, IExtension** ppExtension) = 0;
  virtual HRESULT get_ContentType(INT* pVal) = 0;
  virtual HRESULT put_Name(BSTR newVal) = 0;
  // Works by number, while AddExtension hands back an object whose get_ID gives one.
  virtual HRESULT RemoveExtensionFromFileTypes(LONG id) = 0;
};

struct IEnumFileTypes : IUnknown {
  virtual HRESULT Next(IFileTypes** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// Has no setter for the file type, so this interface can rename an extension but not move it to
// another type.
struct IExtension : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  virtual HRESULT get_IDFileType(LONG* pVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  virtual HRESULT get_Description(BSTR* pVal) = 0;
  virtual HRESULT put_Name(BSTR newVal) = 0;
  virtual HRESULT put_Description(BSTR newVal) = 0;
};

struct IEnumExtension : IUnknown {
  virtual HRESULT Next(IExtension** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

struct IGroup : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  // Unlike the IDs of the other interfaces here, a group's ID can be written as well as read.
  virtual HRESULT put_ID(LONG newVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  virtual HRESULT put_Name(BSTR newVal) = 0;
  // CManager looks up work times by policy and uses the group only in its log messages, so groups
  // with the same policy share one schedule.
  virtual HRESULT get_WorkTimes(IWorkTimes** ppWorkTimes) = 0;
  virtual HRESULT get_Policy(IPolicy** ppPolicy) = 0;
  // Takes the GUID of a policy, as held in _POLICY_INFO::m_idPolicy, and not the interface that
  // get_Policy returns.
  virtual HRESULT SetPolicy(GUID idPolicy) = 0;
  // Hands back a LONG key through idUser; RemoveUser and IManager2::GetUserGroup likewise take a
  // LONG and not the usid text.
  virtual HRESULT AddUser(BSTR usid, BSTR Name, LONG* idUser) = 0;
  virtual HRESULT RemoveUser(LONG ID) = 0;
  virtual HRESULT EnumerateUsers(IEnumUsers** ppEnumUsers) = 0;
};

struct IEnumGroups : IUnknown {
  virtual HRESULT Next(IGroup** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// One port entry, in spite of the plural name; it has no setters, so clients can only read it.
struct IServicePorts : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  virtual HRESULT get_port(LONG* pVal) = 0;
  virtual HRESULT get_Description(BSTR* pVal) = 0;
};

struct IEnumServicePorts : IUnknown {
  virtual HRESULT Next(IServicePorts** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// The black and white lists of the current policy.
struct IListUrls : IUnknown {
  virtual HRESULT GetCountWhiteURLs(INT* nItems) = 0;
  virtual HRESULT GetWhiteURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT GetCountBlackURLs(INT* nItems) = 0;
  virtual HRESULT GetBlackURLs(INT* nItems, LIST_URL* url) = 0;
  virtual HRESULT PutBlackURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT PutWhiteURLs(INT nItems, LIST_URL* url) = 0;
  virtual HRESULT AddBlackURL(BSTR url) = 0;
  virtual HRESULT AddWhiteURL(BSTR url) = 0;
  // Identifies the entry by URL text alone; a time window cannot be given to tell apart two
  // entries with one URL.
  virtual HRESULT RemoveBlackURL(BSTR url) = 0;
  virtual HRESULT RemoveWhiteURL(BSTR url) = 0;
  virtual HRESULT AddBlackTimeURL(BSTR url, DATE start, DATE Stop) = 0;
  virtual HRESULT AddWhiteTimeURL(BSTR url, DATE start, DATE Stop) = 0;
};

// The current policy.
struct IPolicy : IUnknown {
  virtual HRESULT get_Params(_POLICY_INFO* pVal) = 0;                       // 3
  // The record arrives by value, but its BSTRs are still the caller's pointers: by COM rules an
  // implementation copies the texts it keeps and does not free them.
  virtual HRESULT put_Params(_POLICY_INFO newVal) = 0;                      // 4
  virtual HRESULT AddCategory(LONG idCategory) = 0;                         // 5
  virtual HRESULT RemoveCategory(LONG idCategory) = 0;                      // 6
  virtual HRESULT AddServicePorts(LONG idServicePorts) = 0;                 // 7
  virtual HRESULT RemoveServicePorts(LONG idServicePorts) = 0;              // 8
  virtual HRESULT AddExtension(LONG idExtension) = 0;                       // 9
  virtual HRESULT RemoveExtension(LONG idExtension) = 0;                    // 10
  // The setter precedes the getter in this pair, unlike the other properties of the interface;
  // swapping them to match would make compiled callers reach the wrong slot.
  virtual HRESULT put_ViewHtmlInfo(VARIANT_BOOL newVal) = 0;                // 11
  virtual HRESULT get_ViewHtmlInfo(VARIANT_BOOL* pVal) = 0;                 // 12
  virtual HRESULT EnumerateCategories(IEnumCategories** ppEnum) = 0;        // 13
  virtual HRESULT EnumerateServicePorts(IEnumServicePorts** ppEnum) = 0;    // 14
  virtual HRESULT EnumerateExtension(IEnumExtension** ppEnum) = 0;          // 15
  virtual HRESULT get_PostQuery(VARIANT_BOOL* pVal) = 0;                    // 16
  virtual HRESULT put_PostQuery(VARIANT_BOOL newVal) = 0;                   // 17
  virtual HRESULT get_ProcessingURL(VARIANT_BOOL* pVal) = 0;                // 18
  virtual HRESULT put_ProcessingURL(VARIANT_BOOL newVal) = 0;               // 19
  // A LONG, not a VARIANT_BOOL like PostQuery and ProcessingURL, so values other than true and
  // false can travel.
  virtual HRESULT get_DynamicFiltration(LONG* pVal) = 0;                    // 20
  virtual HRESULT put_DynamicFiltration(LONG newVal) = 0;                   // 21
  virtual HRESULT get_ContentFiltering(VARIANT_BOOL* pVal) = 0;             // 22
  virtual HRESULT put_ContentFiltering(VARIANT_BOOL newVal) = 0;            // 23
  virtual HRESULT get_TextOnBlockPage(BSTR* pVal) = 0;                      // 24
  virtual HRESULT put_TextOnBlockPage(BSTR newVal) = 0;                     // 25
  virtual HRESULT get_UrlRedirect(BSTR* pVal) = 0;                          // 26
  virtual HRESULT put_UrlRedirect(BSTR newVal) = 0;                         // 27
  virtual HRESULT get_StealthMode(VARIANT_BOOL* pVal) = 0;                  // 28
  virtual HRESULT put_StealthMode(VARIANT_BOOL newVal) = 0;                 // 29
  virtual HRESULT get_WorkTimes(IWorkTimes** ppWorkTimes) = 0;              // 30
  virtual HRESULT get_ListUrls(IListUrls** ppListUrls) = 0;                 // 31
  virtual HRESULT get_TrafficLimit(ITrafficLimit** ppTrafficLimit) = 0;     // 32
  virtual HRESULT BlockFileType(LONG IDFileType) = 0;                       // 33
  virtual HRESULT UnblockFileType(LONG IDFileType) = 0;                     // 34
  // Answers with a VARIANT_BOOL, where true is -1 (VARIANT_TRUE), so compare with VARIANT_FALSE
  // and not with 1.
  virtual HRESULT GetActionFileType(LONG IDFileType, VARIANT_BOOL* pVal) = 0;  // 35
  virtual HRESULT get_StandbyMode(EnumStandbyMode* pVal) = 0;               // 36
  virtual HRESULT put_StandbyMode(EnumStandbyMode newVal) = 0;              // 37
  virtual HRESULT get_StandbyTime(DATE* pVal) = 0;                          // 38
  // The last of 37 methods, in slots 3 to 39. With the three of IUnknown the table has 40 entries.
  virtual HRESULT put_StandbyTime(DATE newVal) = 0;                         // 39
};

struct IEnumPolicy : IUnknown {
  virtual HRESULT Next(IPolicy** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// The tray client's interface.
struct ITray : IUnknown {
  virtual HRESULT isAdmin(BSTR usid, VARIANT_BOOL* bSuccess) = 0;
  // Two texts come back from one call, and each is a separate BSTR for the caller to free.
  virtual HRESULT PolicyInfo(BSTR usid, BSTR* info, BSTR* fullInfo) = 0;
  virtual HRESULT StatInfo(BSTR usid, BSTR* info, BSTR* fullInfo) = 0;
  virtual HRESULT get_Locality(LONG* pVal) = 0;
  virtual HRESULT get_DebugLog(VARIANT_BOOL* pVal) = 0;
};

// The update feed of the categorisation service.
struct IUpdateData : IUnknown {
  // Has no parameters, so the HRESULT is the whole answer the caller gets.
  virtual HRESULT GetSystemProp() = 0;
  virtual HRESULT SelectNextTarn() = 0;
  virtual HRESULT GetServerURL(BSTR* pIP, INT* pPort) = 0;
  // Categories are plain INTs here but decimal text in PutCategories, so numbers must be converted
  // when going between the two.
  virtual HRESULT CacheCategories(BSTR url, INT nItems, INT* cat) = 0;
  virtual HRESULT ClearCacheURL(DATE dateClear, INT typeURL) = 0;
  virtual HRESULT ActualizeCacheURL(DATE dateClear, INT typeURL) = 0;
  virtual HRESULT PutCategories(INT nItems, _CATEGORY_INFO* categories) = 0;
  virtual HRESULT PutTerms(INT nItems, _TERM_INFO* terms) = 0;
  // Matches the signature in IManager2, so one implementation can override both, though the slots
  // differ: 11 here and 13 there.
  virtual HRESULT ChangeStatusFilter(StatusFilter status, DOUBLE period) = 0;
  virtual HRESULT GetStatusFilter(StatusFilter* status, DOUBLE* period) = 0;
  virtual HRESULT ClearAllTerms() = 0;
  virtual HRESULT RemoveEarlyTimeUrl() = 0;
  virtual HRESULT GetEarlyTimeUrl(DATE* time) = 0;
  virtual HRESULT GetHttpProxy(BSTR* pIP, INT* pPort) = 0;
  virtual HRESULT GetHttpsProxy(BSTR* pIP, INT* pPort) = 0;
};

struct IUser : IUnknown {
  virtual HRESULT get_ID(LONG* pVal) = 0;
  // CManager answers with a copy of its stored SID text, so the caller frees the result.
  virtual HRESULT get_SID(BSTR* pSID) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
};

struct IEnumUsers : IUnknown {
  virtual HRESULT Next(IUser** ppElement) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
};

// The work times of the current policy.
struct IWorkTimes : IUnknown {
  virtual HRESULT get_CountTimeParts(INT* nTimeParts) = 0;
  // CManager returns 0 for a capacity of 0, not the needed size, so ask get_CountTimeParts first.
  virtual HRESULT GetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) = 0;
  // Replaces the whole schedule: a count of 0 with a null array is accepted and clears it.
  // CManager answers E_FAIL when the current policy has no positive ID.
  virtual HRESULT SetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) = 0;
};

// The checks have no output parameters, so success or failure comes back as the HRESULT alone.
struct ICheckServer : IUnknown {
  virtual HRESULT CheckStandartDNSServer() = 0;
  virtual HRESULT CheckStandartTarnServer() = 0;
  virtual HRESULT CheckDNSServer(BSTR address, INT port) = 0;
  virtual HRESULT CheckTarnServer(BSTR address, INT port) = 0;
};

// Import and export of settings, lists and policies.
struct ISettings : IUnknown {
  // The file and string variants have the same signature, so passing XML text to a file method
  // compiles and is taken as a filename.
  virtual HRESULT ImportFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportToFile(BSTR filename) = 0;
  virtual HRESULT ImportFromString(BSTR xmlText, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportToString(BSTR* xmlText) = 0;
  virtual HRESULT ImportLogFromFile(BSTR filename, VARIANT_BOOL bAppend) = 0;
  virtual HRESULT ExportLogToFile(BSTR filename) = 0;
  virtual HRESULT ImportLogFromString(BSTR xmlText, VARIANT_BOOL bAppend) = 0;
  virtual HRESULT ExportLogToString(BSTR* xmlText) = 0;
  virtual HRESULT ImportWhiteListFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  // The export names its policy by GUID while ImportWhiteListFromFile takes none, so a caller
  // cannot choose the target policy through that import.
  virtual HRESULT ExportWhiteListToFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT ImportWhiteListFromString(BSTR xmlText, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportWhiteListToString(GUID idPolicy, BSTR* xmlText) = 0;
  virtual HRESULT ImportBlackListFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportBlackListToFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT ImportBlackListFromString(BSTR xmlText, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportBlackListToString(GUID idPolicy, BSTR* xmlText) = 0;
  // Here the GUID is passed on import too, and there is neither an update flag nor a string
  // variant.
  virtual HRESULT ImportListsFromFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT ExportListsToFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT ImportPolicyFromFile(BSTR filename, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportPolicyToFile(GUID idPolicy, BSTR filename) = 0;
  virtual HRESULT ExportAllPolicyToFile(BSTR filename) = 0;
  virtual HRESULT ImportPolicyFromString(BSTR xmlText, VARIANT_BOOL bUpdate) = 0;
  virtual HRESULT ExportPolicyToString(GUID idPolicy, BSTR* xmlText) = 0;
  virtual HRESULT ExportAllPolicyToString(BSTR* xmlText) = 0;
};

// The global filter-time schedule (days from Sunday = 0).
struct IFilterTimes : IUnknown {
  virtual HRESULT get_CountTimeParts(INT* nTimeParts) = 0;
  virtual HRESULT GetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) = 0;
  // After a successful write CManager applies Active again unless the filter is disabled or
  // stopped. The outcome of that step is not reported, so S_OK speaks for the stored schedule
  // only.
  virtual HRESULT SetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) = 0;
};

// The traffic limits of the current policy.
struct ITrafficLimit : IUnknown {
  // Each call covers one period, so setting day, week and month takes three calls. LimitsType
  // starts at 1, so a zeroed variable names no period. A 32-bit ULONG holds at most 4294967295.
  virtual HRESULT PutLimit(LimitsType type, ULONG valueIN, ULONG valueOUT) = 0;
  virtual HRESULT GetLimit(LimitsType type, ULONG* valueIN, ULONG* valueOUT) = 0;
};

// Ties the interface type to its IID. The IID stands for the exact slot order and signatures, so
// an incompatible change needs a new interface with its own IID; IManager and IManager2 are told
// apart this way.
KALVEX_DECLARE_UUID(IAuthorize, "04EB6054-A334-4200-831D-4A3C7DF6599F");
KALVEX_DECLARE_UUID(IManager, "03002F04-E304-4738-996C-CCF61C570D14");
KALVEX_DECLARE_UUID(IManager2, "4423057C-EFEB-4001-8690-53A91D0F17AE");
KALVEX_DECLARE_UUID(ICategory, "F9546EC6-309B-44F4-A1CC-756F2BD729F2");
KALVEX_DECLARE_UUID(IEnumCategories, "F152786B-0C43-4A14-9528-2836F20EE646");
KALVEX_DECLARE_UUID(IDBInit, "A076AED7-ACD2-4AA1-86A4-F839CAADE742");
KALVEX_DECLARE_UUID(IFileTypes, "E1F4BF86-64DD-415B-A64A-F82B3907E6BA");
KALVEX_DECLARE_UUID(IEnumFileTypes, "3AC9B921-E35B-4EE4-A3CF-51A6384C2F87");
KALVEX_DECLARE_UUID(IExtension, "1C69CF2B-B68E-4CBB-A354-B720EE99277B");
KALVEX_DECLARE_UUID(IEnumExtension, "ECB1A561-A0EA-41B1-B1F6-563B568A98C3");
KALVEX_DECLARE_UUID(IGroup, "2F6FD1BB-99B3-4357-B24A-7EC02E4E4345");
KALVEX_DECLARE_UUID(IEnumGroups, "F7A8FA67-61A5-466F-B0AC-B1EE750A4CF3");
KALVEX_DECLARE_UUID(IServicePorts, "91672E2B-10B2-46EB-BA98-0FD3395B8F87");
KALVEX_DECLARE_UUID(IEnumServicePorts, "8B521509-C252-4BA4-BA84-D8F28893AB59");
KALVEX_DECLARE_UUID(IListUrls, "32E4E68E-DC90-41B6-AF22-5C0E2A859C55");
KALVEX_DECLARE_UUID(IPolicy, "5C8E1923-BC51-4981-9AC8-0BE26096EDCC");
KALVEX_DECLARE_UUID(IEnumPolicy, "0228215F-26D1-4153-AB7B-855B4BA2531C");
KALVEX_DECLARE_UUID(ITray, "FDFBD654-8A1D-4341-BC08-9EC9CE960D60");
KALVEX_DECLARE_UUID(IUpdateData, "26047288-D62E-49E8-9B9A-9D390E6EB851");
KALVEX_DECLARE_UUID(IUser, "A3B87F9B-299B-4462-9700-7BA27F1488CB");
KALVEX_DECLARE_UUID(IEnumUsers, "1E2F818A-D817-48E3-A825-54F2434820CD");
KALVEX_DECLARE_UUID(IWorkTimes, "C0DBF609-8EAB-4FE0-BD0B-AD48CAD6CBF7");
KALVEX_DECLARE_UUID(ICheckServer, "E2D4AFCF-6CCA-45BF-A73A-2C8FC4BDC312");
KALVEX_DECLARE_UUID(ISettings, "C4D76244-E542-4351-8C41-86867A526DF4");
KALVEX_DECLARE_UUID(IFilterTimes, "F3310326-424E-476B-BFC6-0815DE1E7BF2");
KALVEX_DECLARE_UUID(ITrafficLimit, "6D9C7D5E-186D-4EAA-B06F-156FABA3C1DD");

// The Manager class.
inline constexpr CLSID CLSID_Manager = MakeGuid("E6471D82-FD05-4496-885C-698A3F296302");

// IAuthorize's dispatch members.
template <>
struct platform::com::DispatchInterface<IAuthorize> {
  // The local static is built on the first call, once even with several threads, and stays at the
  // same address for later callers.
  static const DispatchTable& Table() {
    // The variant types follow Authorize's parameters: two BSTRs in, then VT_BOOL for the
    // VARIANT_BOOL result. Changing the signature means changing this list too.
    static const DispatchTable table{
        DispMethod<&IAuthorize::Authorize, VT_BSTR, VT_BSTR, VT_BOOL>(u"Authorize"),
    };
    return table;
  }
};
