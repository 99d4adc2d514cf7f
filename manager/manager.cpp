// The Manager object's life: construction, the events it creates, the
// authorisation gate of its forwarders, and its release.
#include "manager/manager.h"

#include <memory>

#include "manager/hook_support.h"
#include "platform/kernel/event.h"
#include "platform/security/handle.h"
#include "support/named_events.h"

namespace Qub::Manager {

namespace {

constexpr const char16_t* kFinalReleaseEvent = u"VrelFinalRelease";
// Position matters: name i belongs to m_events[i], and the count of six is repeated in that member
// and in the loop of FinalConstruct.
constexpr const char16_t* kSharedEvents[6] = {
    u"59F356BC-13B6-4ca1-9C4E-5D391AFDEDE0", u"0DB66555-0BA7-442a-A0D2-A2819B9B3824",
    u"A9A9397E-416A-4d01-8FFC-A6CB9769DD3B", u"2945A4D7-7337-4db6-85CA-F2AD6A303D19",
    u"C856DBBD-D681-4b30-83B1-ACA2A0DE63B4", u"2E7CD8E8-856D-41d2-94D4-F10CD6F78D33",
};

// The one entry of a refused call.
constexpr const char16_t* kNotAuthorised = u"Отказано в доступе: клиент не прошёл авторизацию";

// Takes the handle by reference and nulls it, so a second call on the same member does nothing.
void CloseOwnHandle(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// The explicit length keeps embedded zero characters. Empty text still allocates a BSTR, so null
// in *out means that memory ran out. The caller frees the result with SysFreeString.
HRESULT CopyToBstr(const CStringW& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A new object starts from the same cleared policy that PolicyClose falls back to.
CManager::CManager() { CPolicy::Clear(); }

CManager::~CManager() = default;

HRESULT CManager::FinalConstruct() {
  // Auto-reset and initially unset: one SetEvent lets a single waiter through, then the event
  // resets itself.
  m_finalReleaseEvent = CreateEventW(nullptr, FALSE, FALSE, kFinalReleaseEvent);
  CSecurityDesc sd;
  const std::unique_ptr<CSecurityAttributes> attributes = MakeGlobalEventAttributes(sd);
  // If an event of that name already exists, CreateEventW opens it and ignores the requested
  // initial state, so processes using the same name share one event.
  for (int i = 0; i < 6; ++i) m_events[i] = CreateEventW(attributes.get(), FALSE, FALSE, kSharedEvents[i]);
  return S_OK;
}

void CManager::FinalRelease() {
  // The signal has to precede the close, which gives up the handle it needs.
  if (m_finalReleaseEvent != nullptr) SetEvent(m_finalReleaseEvent);
  CloseOwnHandle(m_finalReleaseEvent);
  for (HANDLE& event : m_events) CloseOwnHandle(event);
  // The close hooks run before the session and the data source are released, because the cursors
  // read through that session.
  GroupClose();
  UserClose();
  CategoryClose();
  ServicePortsClose();
  ExtensionClose();
  FileTypesClose();
  PolicyClose();
  m_session.m_openRowset.Release();
  m_dataSource.m_dataSource.Release();
  m_eventLog.Report(CEventLogRecord(u"Отключение модуля ?", m_componentName, EVENTLOG_INFORMATION_TYPE,
                                    GetProcessUserSid()));
}

HRESULT CManager::CheckAuthorised() {
  if (m_authorised) return S_OK;
  // Forced: an object that was never authorised has no registered source,
  // and a refused call is worth an entry whatever the debug-log switch.
  m_eventLog.Report(CEventLogRecord(kNotAuthorised, EVENTLOG_ERROR_TYPE, true, GetProcessUserSid()));
  return E_ACCESSDENIED;
}

// ---- Close hooks ---------------------------------------------------------------

HRESULT CManager::CategoryClose() { return m_categoryCursor.Close(); }
HRESULT CManager::FileTypesClose() { return m_fileTypeCursor.Close(); }
HRESULT CManager::ExtensionClose() { return m_extensionCursor.Close(); }
HRESULT CManager::GroupClose() { return m_groupCursor.Close(); }
HRESULT CManager::ServicePortsClose() { return m_portCursor.Close(); }
HRESULT CManager::UserClose() { return m_userCursor.Close(); }

// Unlike the other close hooks, this one acts only while the policy cursor is open. Without an
// open cursor the current policy stays as it is, and the result is S_OK either way.
HRESULT CManager::PolicyClose() {
  if (m_policyCursor.IsOpen()) CPolicy::Clear();
  return S_OK;
}

// ---- The object's own interfaces ------------------------------------------------

HRESULT CManager::GroupGetWorkTimes(IWorkTimes** pp) { return HandOutSelf<IWorkTimes>(this, pp); }
// These getters create no new object: the pointer is this same Manager with one more reference,
// which the caller must release. Work times and lists reached through it therefore follow whatever
// policy is current on the object at the time of the call, not the one current when the pointer
// was handed out.
HRESULT CManager::PolicyGetWorkTimes(IWorkTimes** pp) { return HandOutSelf<IWorkTimes>(this, pp); }
HRESULT CManager::PolicyGetListUrls(IListUrls** pp) { return HandOutSelf<IListUrls>(this, pp); }
HRESULT CManager::ManagerGetFilterTimes(IFilterTimes** pp) { return HandOutSelf<IFilterTimes>(this, pp); }

}  // namespace Qub::Manager
