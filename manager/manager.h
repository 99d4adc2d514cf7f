// The Manager class: the object through which the administration client,
// the tray client, the filtering service and the installer manage
// policies, groups, users, categories, lists, schedules and settings. One
// object carries all 26 interfaces; each group comes from a facet base
// (facets.h) whose forwarders check the authorisation and hand on to the
// hooks below.
//
// The object is apartment-threaded: one thread at a time enters it.
#pragma once

#include <map>
#include <tuple>

#include "manager/facets.h"
#include "platform/com/atlcom.h"
#include "support/client_identity.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"

namespace Qub::Manager {

class CManager : public IDispatchImpl<IAuthorize>,
                 public IManagerImpl,
                 public IManagerOldImpl,
                 public CCategory,
                 public CDBInitImpl,
                 public CFileTypesImpl,
                 public CExtensionImpl,
                 public CGroup,
                 public CServicePortsImpl,
                 public CListUrlsImpl,
                 public CPolicy,
                 public CTray,
                 public CUpdateData,
                 public CUser,
                 public CWorkTimes,
                 public CCheckServerImpl,
                 public CSettingsImpl,
                 public CFilterTimes,
                 public CTrafficLimitImpl,
                 public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CManager, &CLSID_Manager> {
 public:
  DECLARE_REGISTRY_CLASS(u"Manager Class", u"zedidororud.manager.1", u"zedidororud.manager", u"Apartment")

  BEGIN_COM_MAP(CManager)
    COM_INTERFACE_ENTRY(IAuthorize)
    COM_INTERFACE_ENTRY(IManager)
    COM_INTERFACE_ENTRY(IManager2)
    COM_INTERFACE_ENTRY(ICategory)
    COM_INTERFACE_ENTRY(IEnumCategories)
    COM_INTERFACE_ENTRY(IDBInit)
    COM_INTERFACE_ENTRY(IFileTypes)
    COM_INTERFACE_ENTRY(IEnumFileTypes)
    COM_INTERFACE_ENTRY(IExtension)
    COM_INTERFACE_ENTRY(IEnumExtension)
    COM_INTERFACE_ENTRY(IGroup)
    COM_INTERFACE_ENTRY(IEnumGroups)
    COM_INTERFACE_ENTRY(IServicePorts)
    COM_INTERFACE_ENTRY(IEnumServicePorts)
    COM_INTERFACE_ENTRY(IListUrls)
    COM_INTERFACE_ENTRY(IPolicy)
    COM_INTERFACE_ENTRY(IEnumPolicy)
    COM_INTERFACE_ENTRY(ITray)
    COM_INTERFACE_ENTRY(IUpdateData)
    COM_INTERFACE_ENTRY(IUser)
    COM_INTERFACE_ENTRY(IEnumUsers)
    COM_INTERFACE_ENTRY(IWorkTimes)
    COM_INTERFACE_ENTRY(ICheckServer)
    COM_INTERFACE_ENTRY(ISettings)
    COM_INTERFACE_ENTRY(IFilterTimes)
    COM_INTERFACE_ENTRY(ITrafficLimit)
  END_COM_MAP()

  CManager();
  ~CManager() override;
  CManager(const CManager&) = delete;
  CManager& operator=(const CManager&) = delete;

  // Creates "VrelFinalRelease" (in the caller's namespace) and the six
  // shared events; a failure leaves that handle empty. Always S_OK.
  HRESULT FinalConstruct();
  // Sets "VrelFinalRelease", closes the object's own seven handles, closes
  // every facet's cursor, releases the session and the data source and
  // reports "Отключение модуля ?".
  void FinalRelease();

  // IAuthorize: see manager/authorize.cpp.
  HRESULT Authorize(BSTR usid, BSTR progID, VARIANT_BOOL* bSuccess) override;

  // ---- Own operations -------------------------------------------------------
  // Loads the settings row into the members, switches the event sources by
  // the debug-log switch, reads the current server and prepares the
  // process-wide decision statements. S_OK, or E_FAIL after its own entry;
  // database and cipher errors are thrown to the caller.
  HRESULT LoadSettings();
  // Fits a requested status and period to the filter-time schedule read
  // through the object's own filter-time hooks (not gated, so that database
  // initialisation may use it). Throws _com_error with their failing
  // HRESULT.
  void NextFilterTimeBoundary(StatusFilter* status, double* period);
  // The object's locality.
  LONG GetLocalityHook() const { return m_locality; }

  // True once Authorize accepted the client module.
  bool IsAuthorised() const { return m_authorised; }

  // The current-policy members (not the cursor) as one tuple of
  // references: a copy of it saves them, assigning the copy back restores
  // them whole (SavePolicyMembers makes the copy).
  auto PolicyMemberRefs() {
    return std::tie(m_policyId, m_policyGuid, m_basePolicyGuid, m_idActionKnown, m_idActionUnknown,
                    m_idActionIndefinite, m_standard, m_denyBanner, m_allowCookies, m_postQuery, m_standbyMode,
                    m_standbyTime, m_policyName, m_policyDescription, m_newPolicy);
  }
  auto SavePolicyMembers() {
    return std::apply([](const auto&... value) { return std::make_tuple(value...); }, PolicyMemberRefs());
  }

 protected:
  // The gate of every forwarder: S_OK once Authorize accepted the module,
  // else E_ACCESSDENIED and one entry.
  HRESULT CheckAuthorised() override;

  // The object's own hooks: settings, filter status, administrators, filter
  // times, the close hooks and the own-interface getters.
  HRESULT ManagerGetVersionCF(LONG* version, INT* typeCF) override;
  HRESULT ManagerGetDebugLog(VARIANT_BOOL* pVal) override;
  HRESULT ManagerPutDebugLog(VARIANT_BOOL newVal) override;
  HRESULT ManagerPutPorts(INT* nPorts, INT* ports) override;
  HRESULT ManagerGetLocality(LONG* Locality) override;
  HRESULT ManagerPutLocality(LONG Locality) override;
  HRESULT ManagerIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) override;
  HRESULT ManagerGetListUrls(IListUrls** ppListUrls) override;
  HRESULT ManagerChangeStatusFilter(StatusFilter status, DOUBLE period) override;
  HRESULT ManagerGetStatusFilter(StatusFilter* status, DOUBLE* period) override;
  HRESULT ManagerGetIdentificationMode(UserIdentificationModes* value) override;
  HRESULT ManagerPutIdentificationMode(UserIdentificationModes value) override;
  HRESULT ManagerGetFilterTimes(IFilterTimes** ppFilterTimes) override;
  HRESULT ManagerGetSafeSearchRedirect(VARIANT_BOOL* value) override;
  HRESULT ManagerPutSafeSearchRedirect(VARIANT_BOOL value) override;
  HRESULT CategoryClose() override;
  HRESULT FileTypesClose() override;
  HRESULT ExtensionClose() override;
  HRESULT GroupGetWorkTimes(IWorkTimes** ppWorkTimes) override;
  HRESULT GroupClose() override;
  HRESULT ServicePortsClose() override;
  HRESULT PolicyGetWorkTimes(IWorkTimes** ppWorkTimes) override;
  HRESULT PolicyGetListUrls(IListUrls** ppListUrls) override;
  HRESULT PolicyClose() override;
  HRESULT TrayIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) override;
  HRESULT UpdateDataChangeStatusFilter(StatusFilter status, DOUBLE period) override;
  HRESULT UpdateDataGetStatusFilter(StatusFilter* status, DOUBLE* period) override;
  HRESULT UserClose() override;
  HRESULT FilterTimesGetCountTimeParts(INT* nTimeParts) override;
  HRESULT FilterTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) override;

  // The categorisation server address of the manager and its update check.
  HRESULT ManagerGetUpdateVrel(INT* version, VARIANT_BOOL* bCritical, BSTR* url) override;
  HRESULT ManagerSelectNextTarn() override;
  HRESULT ManagerGetServerURL(BSTR* pIP, INT* pPort) override;
  HRESULT ManagerPutServerURL(BSTR ip, INT port) override;
  HRESULT UpdateDataGetServerURL(BSTR* pIP, INT* pPort) override;

  // Groups and their users: the group facet and the group methods of IManager2.
  HRESULT ManagerGetGroup(LONG idGroup, IGroup** ppGroup) override;
  HRESULT ManagerGetUserGroup(LONG idUser, IGroup** ppGroup) override;
  HRESULT ManagerCreateGroup(IGroup** ppGroup) override;
  HRESULT ManagerRemoveGroup(LONG idGroup) override;
  HRESULT ManagerEnumerateGroups(IEnumGroups** ppEnumGroups) override;
  HRESULT GroupPutName(BSTR newVal) override;
  HRESULT GroupGetPolicy(IPolicy** ppPolicy) override;
  HRESULT GroupSetPolicy(GUID idPolicy) override;
  HRESULT GroupAddUser(BSTR usid, BSTR Name, LONG* idUser) override;
  HRESULT GroupRemoveUser(LONG ID) override;
  HRESULT GroupEnumerateUsers(IEnumUsers** ppEnumUsers) override;
  HRESULT GroupNext(IGroup** ppElement) override;
  HRESULT GroupReset() override;
  HRESULT GroupSkip(ULONG celt) override;

  // Policies of the manager: selecting, creating, copying, removing and listing policies, and the actions.
  HRESULT ManagerGetSizeListAction(INT* nItems) override;
  HRESULT ManagerGetListAction(INT* pnItems, _ACTION_INFO* pAction) override;
  HRESULT ManagerGetSizeListPolicyAction(INT* nItems) override;
  HRESULT ManagerGetListPolicyAction(INT* pnItems, _ACTION_INFO* pAction) override;
  HRESULT ManagerCreatePolicy(IPolicy** ppPolicy) override;
  HRESULT ManagerEnumeratePolicy(IEnumPolicy** ppEnumPolicy) override;
  HRESULT ManagerGetPolicy(GUID idPolicy, IPolicy** ppPolicy) override;
  HRESULT ManagerGetPolicyDefault(GUID* idPolicy) override;
  HRESULT ManagerPutPolicyDefault(GUID idPolicy) override;
  HRESULT ManagerCreatePolicyOnBase(GUID idPolicy, GUID idBasePolicy, IPolicy** ppPolicy) override;
  HRESULT ManagerRemovePolicy(GUID idPolicy) override;

  // Categories and terms: the category facet and its enumeration.
  HRESULT ManagerEnumerateCategories(IEnumCategories** ppEnumCategories) override;
  HRESULT ManagerGetStandartCategories(_StandartCategories cats, ICategory** ppElement) override;
  HRESULT CategoryGetGUID(BSTR* pVal) override;
  HRESULT CategoryGetCountTerms(INT* nItems) override;
  HRESULT CategoryGetTerms(INT* nItems, BSTR* terms) override;
  HRESULT CategoryPutTerms(INT nItems, BSTR* terms) override;
  HRESULT CategoryNext(ICategory** ppElement) override;
  HRESULT CategoryReset() override;
  HRESULT CategorySkip(ULONG celt) override;

  // The black and white URL lists of the current policy.
  HRESULT ListUrlsGetCountWhiteURLs(INT* nItems) override;
  HRESULT ListUrlsGetCountBlackURLs(INT* nItems) override;
  HRESULT ListUrlsGetWhiteURLs(INT* nItems, LIST_URL* url) override;
  HRESULT ListUrlsGetBlackURLs(INT* nItems, LIST_URL* url) override;
  HRESULT ListUrlsPutBlackURLs(INT nItems, LIST_URL* url) override;
  HRESULT ListUrlsPutWhiteURLs(INT nItems, LIST_URL* url) override;
  HRESULT ListUrlsAddBlackURL(BSTR url) override;
  HRESULT ListUrlsAddWhiteURL(BSTR url) override;
  HRESULT ListUrlsRemoveBlackURL(BSTR url) override;
  HRESULT ListUrlsRemoveWhiteURL(BSTR url) override;
  HRESULT ListUrlsAddBlackTimeURL(BSTR url, DATE start, DATE Stop) override;
  HRESULT ListUrlsAddWhiteTimeURL(BSTR url, DATE start, DATE Stop) override;

  // File types, extensions and service ports: their facets and enumerations.
  HRESULT ManagerEnumerateFileTypes(IEnumFileTypes** ppEnumFileTypes) override;
  HRESULT ManagerEnumerateServicePorts(IEnumServicePorts** ppEnumServicePorts) override;
  HRESULT FileTypesPutName(BSTR newVal) override;
  HRESULT FileTypesGetContentType(INT* pVal) override;
  HRESULT FileTypesEnumerateExtension(IEnumExtension** ppEnumExtension) override;
  HRESULT FileTypesAddExtension(BSTR name, BSTR description, IExtension** ppExtension) override;
  HRESULT FileTypesRemoveExtension(LONG id) override;
  HRESULT FileTypesNext(IFileTypes** ppElement) override;
  HRESULT FileTypesReset() override;
  HRESULT FileTypesSkip(ULONG celt) override;
  HRESULT ExtensionPutName(BSTR newVal) override;
  HRESULT ExtensionPutDescription(BSTR newVal) override;
  HRESULT ExtensionNext(IExtension** ppElement) override;
  HRESULT ExtensionReset() override;
  HRESULT ExtensionSkip(ULONG celt) override;
  HRESULT ServicePortsNext(IServicePorts** ppElement) override;
  HRESULT ServicePortsReset() override;
  HRESULT ServicePortsSkip(ULONG celt) override;

  // The last blocked URL: the newest unblock request.
  HRESULT ManagerGetLastBlockedURL(BSTR* url, BSTR* usid, INT* nCats, INT* categories) override;

  // Traffic limits of a policy, file-type creation and the proxy settings.
  HRESULT ManagerCreateFileTypes(IFileTypes** ppFileTypes) override;
  HRESULT ManagerRemoveFileTypes(LONG idFileTypes) override;
  HRESULT ManagerGetHttpProxy(BSTR* pUrl, INT* pPort) override;
  HRESULT ManagerGetHttpsProxy(BSTR* pUrl, INT* pPort) override;
  HRESULT ManagerPutHttpProxy(BSTR url, INT port) override;
  HRESULT ManagerPutHttpsProxy(BSTR url, INT port) override;
  HRESULT UpdateDataGetHttpProxy(BSTR* pIP, INT* pPort) override;
  HRESULT UpdateDataGetHttpsProxy(BSTR* pIP, INT* pPort) override;
  HRESULT TrafficLimitPutLimit(LimitsType type, ULONG valueIN, ULONG valueOUT) override;
  HRESULT TrafficLimitGetLimit(LimitsType type, ULONG* valueIN, ULONG* valueOUT) override;

  // The parameters of the current policy.
  HRESULT PolicyGetParams(_POLICY_INFO* pVal) override;
  HRESULT PolicyPutParams(_POLICY_INFO newVal) override;
  HRESULT PolicyPutViewHtmlInfo(VARIANT_BOOL newVal) override;
  HRESULT PolicyGetPostQuery(VARIANT_BOOL* pVal) override;
  HRESULT PolicyPutPostQuery(VARIANT_BOOL newVal) override;
  HRESULT PolicyGetProcessingURL(VARIANT_BOOL* pVal) override;
  HRESULT PolicyPutProcessingURL(VARIANT_BOOL newVal) override;
  HRESULT PolicyGetDynamicFiltration(LONG* pVal) override;
  HRESULT PolicyPutDynamicFiltration(LONG newVal) override;
  HRESULT PolicyGetContentFiltering(VARIANT_BOOL* pVal) override;
  HRESULT PolicyPutContentFiltering(VARIANT_BOOL newVal) override;
  HRESULT PolicyGetTextOnBlockPage(BSTR* pVal) override;
  HRESULT PolicyPutTextOnBlockPage(BSTR newVal) override;
  HRESULT PolicyGetUrlRedirect(BSTR* pVal) override;
  HRESULT PolicyPutUrlRedirect(BSTR newVal) override;
  HRESULT PolicyGetStealthMode(VARIANT_BOOL* pVal) override;
  HRESULT PolicyPutStealthMode(VARIANT_BOOL newVal) override;
  HRESULT PolicyGetStandbyMode(EnumStandbyMode* pVal) override;
  HRESULT PolicyPutStandbyMode(EnumStandbyMode newVal) override;
  HRESULT PolicyGetStandbyTime(DATE* pVal) override;
  HRESULT PolicyPutStandbyTime(DATE newVal) override;
  HRESULT PolicyGetViewHtmlInfo(VARIANT_BOOL* pVal) override;

  // The content sets of the current policy and the policy enumeration.
  HRESULT PolicyAddCategory(LONG idCategory) override;
  HRESULT PolicyRemoveCategory(LONG idCategory) override;
  HRESULT PolicyAddServicePorts(LONG idServicePorts) override;
  HRESULT PolicyRemoveServicePorts(LONG idServicePorts) override;
  HRESULT PolicyAddExtension(LONG idExtension) override;
  HRESULT PolicyRemoveExtension(LONG idExtension) override;
  HRESULT PolicyGetTrafficLimit(ITrafficLimit** ppTrafficLimit) override;
  HRESULT PolicyBlockFileType(LONG IDFileType) override;
  HRESULT PolicyUnblockFileType(LONG IDFileType) override;
  HRESULT PolicyGetActionFileType(LONG IDFileType, VARIANT_BOOL* pVal) override;
  HRESULT PolicyEnumerateCategories(IEnumCategories** ppEnum) override;
  HRESULT PolicyEnumerateServicePorts(IEnumServicePorts** ppEnum) override;
  HRESULT PolicyEnumerateExtension(IEnumExtension** ppEnum) override;
  HRESULT PolicyNext(IPolicy** ppElement) override;
  HRESULT PolicyReset() override;
  HRESULT PolicySkip(ULONG celt) override;

  // The tray texts.
  HRESULT TrayPolicyInfo(BSTR usid, BSTR* info, BSTR* fullInfo) override;
  HRESULT TrayStatInfo(BSTR usid, BSTR* info, BSTR* fullInfo) override;
  HRESULT TrayGetLocality(LONG* pVal) override;
  HRESULT TrayGetDebugLog(VARIANT_BOOL* pVal) override;

  // The update feed: server switch, categories and terms, URL cache maintenance.
  HRESULT UpdateDataSelectNextTarn() override;
  HRESULT UpdateDataPutTerms(INT nItems, _TERM_INFO* terms) override;
  HRESULT UpdateDataClearAllTerms() override;
  HRESULT UpdateDataClearCacheURL(DATE dateClear, INT typeURL) override;
  HRESULT UpdateDataActualizeCacheURL(DATE dateClear, INT typeURL) override;
  HRESULT UpdateDataPutCategories(INT nItems, _CATEGORY_INFO* categories) override;

  // List entries whose time window has ended.
  HRESULT UpdateDataRemoveEarlyTimeUrl() override;
  HRESULT UpdateDataGetEarlyTimeUrl(DATE* time) override;

  // Users, the work times of a policy and the filter times.
  HRESULT UserGetSID(BSTR* pSID) override;
  HRESULT UserNext(IUser** ppElement) override;
  HRESULT UserReset() override;
  HRESULT UserSkip(ULONG celt) override;
  HRESULT WorkTimesGetCountTimeParts(INT* nTimeParts) override;
  HRESULT WorkTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) override;
  HRESULT WorkTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) override;
  HRESULT FilterTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) override;

  // Initialisation of a new database.
  HRESULT DBInitInit(BSTR usid, BSTR progID, LONG Locality, BSTR password, BSTR ipServerTarn, INT portServerTarn, VARIANT_BOOL bSafeSearchRedirect) override;
  HRESULT DBInitInitGroup() override;
  HRESULT DBInitUninstall() override;

  // Checks of the categorisation servers.
  HRESULT CheckServerCheckStandartDNSServer() override;
  HRESULT CheckServerCheckStandartTarnServer() override;

  // Import and export of URL lists and policies.
  HRESULT SettingsImportFromFile(BSTR filename, VARIANT_BOOL bUpdate) override;
  HRESULT SettingsImportListsFromFile(GUID idPolicy, BSTR filename) override;
  HRESULT SettingsExportListsToFile(GUID idPolicy, BSTR filename) override;
  HRESULT SettingsImportPolicyFromFile(BSTR filename, VARIANT_BOOL bUpdate) override;
  HRESULT SettingsImportPolicyFromString(BSTR xmlText, VARIANT_BOOL bUpdate) override;
  HRESULT SettingsExportPolicyToString(GUID idPolicy, BSTR* xmlText) override;

 public:
  // ---- Members, in the order the object declares them -------------------------
  HANDLE m_finalReleaseEvent = nullptr;
  bool m_authorised = false;
  // True once IDBInit::Init filled a database on this object: its cipher
  // context is then keyed from the installation password.
  bool m_databaseInitialised = false;
  // Extended settings of a new policy, and the identification mode that
  // database initialisation passes on to the settings row.
  struct PolicyDefaults {
    bool m_viewHtmlInfo = true;
    bool m_postQuery = true;
    bool m_contentFiltering = true;
    bool m_processingURL = true;
    bool m_stealthMode = false;
    LONG m_dynamicFiltration = 1;
    SHORT m_identificationMode = WindowsIdentification;
    CStringW m_textOnBlockPage;
    CStringW m_urlRedirect;
  } m_policyDefaults;
  LONG m_locality = 0;
  // Filter status, its period in minutes and the time it was set.
  StatusFilter m_statusFilter = Active;
  double m_statusPeriod = 0;
  DATE m_statusTime = 0;
  bool m_statusTimeValid = true;
  Qub::CClientIdentity m_identity;
  Qub::OLEDB::OLEDBSession m_session;
  Qub::OLEDB::OLEDBDataSource m_dataSource;
  CColumnCrypto m_crypto;
  // The current categorisation server.
  LONG m_serverId = 0;
  CStringW m_serverAddress;
  LONG m_serverPort = 0;
  LONG m_version = 0;
  Qub::CEventLog m_eventLog{u"Service content filtering"};
  CStringW m_componentName;
  CStringW m_httpProxyHost;
  LONG m_httpProxyPort = 0;
  CStringW m_httpsProxyHost;
  LONG m_httpsProxyPort = 0;
  // Lookup caches of the policy import.
  std::map<LONG, LONG> m_servicePortCache;
  std::map<LONG, CStringW> m_extensionCache;
  // The six shared events.
  HANDLE m_events[6] = {};
};

}  // namespace Qub::Manager
