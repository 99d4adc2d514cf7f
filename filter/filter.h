// The Filter class: what the filtering client asks, user by user and URL
// by URL. Each IFilter2 call but get_PolicyInfo works on a session and a
// cipher context of its own, so calls run concurrently on one object;
// get_PolicyInfo and the IPolicyInfo methods share the object's session,
// context and policy block, and their calls on one object must not overlap.
#pragma once

#include <mutex>
#include <new>
#include <string_view>

#include "filter/change_counter.h"
#include "filter/keyed_context.h"
#include "filter/policy_info.h"
#include "module/filter_interfaces.h"
#include "platform/com/atlcom.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"
#include "support/exceptions.h"

namespace filter {
class CheckCaches;
class DecisionIndexKeeper;
}

class CFilter : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CFilter, &CLSID_Filter>,
                public IFilter2,
                public IPolicyInfo {
 public:
  DECLARE_REGISTRY_CLASS(u"Filter Class", u"zedidororud.filter.1", u"zedidororud.filter", u"Both")
  BEGIN_COM_MAP(CFilter)
    COM_INTERFACE_ENTRY(IFilter2)
    COM_INTERFACE_ENTRY(IPolicyInfo)
  END_COM_MAP()

  CFilter();
  ~CFilter();
  CFilter(const CFilter&) = delete;
  CFilter& operator=(const CFilter&) = delete;

  // Takes the availability events, opens the data source, switches the
  // event sources by the settings row's debug-log flag, prepares the
  // decision statement and asks for a server selection with the proxies of
  // the settings row.
  HRESULT FinalConstruct();
  // Discards the categorisation client, releases the data source and gives
  // the availability events back. Runs after a failed creation too.
  void FinalRelease();

  // IFilter2
  HRESULT CheckURL(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) override;
  HRESULT get_PolicyInfo(BSTR usid, IPolicyInfo** ppPolicyInfo) override;
  HRESULT CheckWorkTimes(BSTR usid, VARIANT_BOOL* pAllow) override;
  HRESULT CheckTrafficLimit(BSTR usid, _CHECK_TRAFFIC* pVal) override;
  HRESULT CheckLocalList(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) override;
  HRESULT GetCountAllProcesses(ProcessesAccess access, int* nItemsProcesses, int* nItemsUsids) override;
  HRESULT GetAllProcesses(ProcessesAccess access, int* nItemsProcesses, PROCESS* processes, int* nItemsUsids,
                          BSTR* usids) override;
  HRESULT GetCountAllDevices(int* nItems) override;
  HRESULT GetAllDevices(int* nItems, DEVICE* devices) override;
  HRESULT UpdateAllDevices() override;
  HRESULT GetNearStandbyPC(EnumStandbyMode* mode, DATE* timeStandby) override;

  // IPolicyInfo
  HRESULT get_GUID(GUID* guid) override;
  HRESULT get_GUIDBase(GUID* guid) override;
  HRESULT get_CountPorts(int* nPorts) override;
  HRESULT GetPorts(int* nPorts, int* ports) override;
  HRESULT GetCountTerms(int* nTerms) override;
  HRESULT GetTerms(int* nItems, BSTR* terms) override;
  HRESULT GetCountExtensions(int* nExtensions) override;
  HRESULT GetExtensions(int* nItems, BSTR* extensions) override;
  HRESULT get_ViewBanner(VARIANT_BOOL* allow) override;
  HRESULT get_AllowCookies(VARIANT_BOOL* allow) override;
  HRESULT get_ViewHtmlInfo(VARIANT_BOOL* allow) override;
  HRESULT get_PostQuery(VARIANT_BOOL* allow) override;
  HRESULT get_ProcessingURL(VARIANT_BOOL* allow) override;
  HRESULT get_DynamicFiltration(LONG* value) override;
  HRESULT get_ContentFiltering(VARIANT_BOOL* allow) override;
  HRESULT get_TextOnBlockPage(BSTR* text) override;
  HRESULT get_UrlRedirect(BSTR* url) override;
  HRESULT get_StealthMode(VARIANT_BOOL* allow) override;
  HRESULT GetCountFileTypes(int* nFileTypes) override;
  HRESULT GetFileTypes(int* nItems, _FILE_TYPE* fileTypes) override;
  HRESULT GetCountProcesses(ProcessesAccess access, int* nItems) override;
  HRESULT GetProcesses(ProcessesAccess access, int* nItems, BSTR* processes) override;

  // The entry prefixes of a method: for a database error, a cipher error
  // and a COM error (FormatComError's text follows it).
  struct ErrorTexts {
    const char16_t* database;
    const char16_t* crypto;
    const char16_t* com;
  };

  // The error boundary of a method: runs `body`. A database error, a cipher
  // error, a COM error or an allocation failure (taken as the COM error
  // E_OUTOFMEMORY) becomes one error entry, the prefix of its kind followed
  // by the error's text, with every "?" replaced by `*url` when `url` is
  // not null, unforced, with the SID `user()` gives; the method returns the
  // error's HRESULT (E_FAIL for a cipher error). Otherwise S_OK.
  template <class User, class Body>
  HRESULT Guarded(const ErrorTexts& texts, const std::u16string_view* url, User&& user, Body&& body) noexcept {
    try {
      body();
      return S_OK;
    } catch (const Qub::OLEDB::ExceptionDB& e) {
      return ReportError(texts.database, e.m_text, url, user, e.m_hr);
    } catch (const Qub::ExceptionCrypto& e) {
      return ReportError(texts.crypto, e.m_message, url, user, E_FAIL);
    } catch (const _com_error& e) {
      return ReportComError(texts.com, e, url, user);
    } catch (const std::bad_alloc&) {
      return ReportComError(texts.com, _com_error(E_OUTOFMEMORY), url, user);
    }
  }

  // The SID of the text `usid`, or the process user's when it is no SID.
  static CSid SidOrProcessUser(const CStringW& usid);

  // Members in this order.
  FilterPolicyInfo m_policyInfo;
  Qub::CEventLog m_eventLog{CStringW(u"Content filtering")};
  Qub::OLEDB::OLEDBSession m_session;
  Qub::OLEDB::OLEDBDataSource m_dataSource;
  CColumnCrypto m_crypto;

  // The keyed contexts of the calls, and the answers kept between calls,
  // which are kept only while the file's change counter is complete (set
  // by FinalConstruct, before any call).
  filter::KeyedContextPool m_contexts;
  std::unique_ptr<filter::CheckCaches> m_caches;
  bool m_counted = false;
  filter::SharedCounterReads m_counterReads;
  // The in-memory index of the rows the checks read, while the counter is
  // complete (made by FinalConstruct; its thread ends in FinalRelease).
  std::unique_ptr<filter::DecisionIndexKeeper> m_index;

  // get_PolicyInfo and the IPolicyInfo methods share the object session,
  // the object context and the policy block: they run one at a time.
  std::mutex m_policyLock;
  bool m_policyLoaded = false;  // guarded by m_policyLock; a get_PolicyInfo found a policy

 private:
  template <class User>
  HRESULT ReportError(const char16_t* prefix, const CStringW& text, const std::u16string_view* url, User& user,
                      HRESULT hr) noexcept {
    try {
      WriteError(CStringW(prefix) + text, url, user());
    } catch (...) {
      // The entry is lost; the call's result still says what failed.
    }
    return hr;
  }
  template <class User>
  HRESULT ReportComError(const char16_t* prefix, const _com_error& error, const std::u16string_view* url, User& user) noexcept {
    try {
      CStringW text;
      FormatComError(text, error);
      WriteError(CStringW(prefix) + text, url, user());
    } catch (...) {
    }
    return error.Error();
  }
  void WriteError(const CStringW& text, const std::u16string_view* url, const CSid& user);

  bool m_holdsEvents = false;
};
