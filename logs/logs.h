// The Logs class: the object through which the filtering client stores the
// URL, search-term and traffic logs and unblock requests, and through which
// clients read, count, export (the not-sent protocol) and clear those logs
// and read the filter settings the filtering client needs.
//
// Every method runs inside one error boundary: a database error, a cipher
// error, a COM error or exhausted memory becomes one unforced error entry
// of the object's writer (source "Logining", the process user's SID) with
// the method's prefix, and the call returns the error's HRESULT (E_FAIL for
// a cipher error, E_OUTOFMEMORY for exhausted memory). A date without log seconds fails quietly with E_FAIL or
// E_INVALIDARG. The writers' transactions are aborted on every failure, so
// nothing of a failed call stays stored.
//
// Threading model "Both": calls may come from several threads at once.
// The object's session and cipher context serve one thread at a time, so
// the methods that use them hold the object's mutex; PutLogUrls and
// PutLogTerms work on a session (and cipher context) of their own and run
// in parallel.
#pragma once

#include <mutex>

#include "logs/handed_out_rows.h"
#include "module/logs_interfaces.h"
#include "platform/com/atlcom.h"
#include "schema/reported_call.h"
#include "support/client_identity.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"

class CLogs : public CComObjectRootEx<CComMultiThreadModel>,
              public CComCoClass<CLogs, &CLSID_Logs>,
              public ILogs2,
              public IFilter,
              public ILogTraffic {
 public:
  DECLARE_REGISTRY_CLASS(u"Logs Class", u"zedidororud.logs.1", u"zedidororud.logs", u"Both")
  BEGIN_COM_MAP(CLogs)
    COM_INTERFACE_ENTRY(ILogs)
    COM_INTERFACE_ENTRY(ILogs2)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(ILogTraffic)
  END_COM_MAP()

  CLogs();
  ~CLogs();

  // Loads the database settings when they are not loaded, takes the process
  // user as identity, keys the cipher, opens the data source (a failure
  // writes the forced entry "Невозможно подключится к базе данных" and
  // returns its HRESULT) and a session, registers the event source when the
  // settings row's DebugLog is exactly 1, and prepares the URL decision
  // statement.
  HRESULT FinalConstruct();
  void FinalRelease();

  // ILogs
  HRESULT get_SizeLogTerms(int* nItems) override;
  HRESULT GetLogTerms(int* pnItems, _LOG_TERM* pLog) override;
  HRESULT get_SizeLogUrls(int* nItems) override;
  HRESULT GetLogUrls(int* pnItems, LOG_URL* pLog) override;
  HRESULT get_SizeNotSendLogUrls(int* nItems) override;
  HRESULT GetNotSendShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) override;
  HRESULT GetShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) override;
  HRESULT PutLogUrls(int nItems, LOG_URL* pLog) override;
  HRESULT PutLogTerms(int nItems, _LOG_TERM* pLog) override;
  HRESULT ClearLogTerms() override;
  HRESULT ClearLogUrls() override;
  HRESULT ClearLogTermsBefore(DATE date, VARIANT_BOOL bRealDelete) override;
  HRESULT ClearLogUrlsBefore(DATE date, VARIANT_BOOL bRealDelete) override;
  // ILogs2
  HRESULT get_SizeLogUrlsByDate(DATE date1, DATE date2, int* nItems) override;
  HRESULT GetLogUrlsByDate(DATE date1, DATE date2, int* pnItems, LOG_URL* pLog) override;
  HRESULT GetShortLogUrlsByDate(DATE date1, DATE date2, int* pnItems, _LOG_URL_SHORT* pLog, int nCats,
                                int* pCats) override;
  HRESULT get_SizeNotSendLogTerms(int* nItems) override;
  HRESULT GetNotSendLogTerms(int* pnItems, _LOG_TERM* pLog) override;
  HRESULT GetNotSendLogUrls(int* pnItems, LOG_URL* pLog, int nCats, int* pCat) override;
  // IFilter
  HRESULT get_DebugLog(VARIANT_BOOL* pVal) override;
  HRESULT GetStatusFilter(StatusFilter* status, double* period) override;
  HRESULT EnableHtmlInfo(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) override;
  HRESULT DisableHtmlInfo(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) override;
  HRESULT EnableURL(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) override;
  HRESULT get_Logs(ILogs** ppLogs) override;
  HRESULT InternetCommand(BSTR GUID, VARIANT variable) override;
  HRESULT GetCountCategories(int* nCategories) override;
  HRESULT GetAllCategories(int* pnItems, _CATEGORY_INFO2* pCategory) override;
  HRESULT get_SafeSearchRedirect(VARIANT_BOOL* value) override;
  HRESULT get_IdentificationMode(UserIdentificationModes* value) override;
  HRESULT get_Locality(LONG* Locality) override;
  // ILogTraffic
  HRESULT AddTraffic(LOG_TRAFFIC log) override;
  HRESULT SetTraffic(LOG_TRAFFIC log) override;
  HRESULT get_SizeTrafficByDate(DATE date1, DATE date2, int* nItems) override;
  HRESULT GetTrafficByDate(DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) override;
  HRESULT get_SizeTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* nItems) override;
  HRESULT GetTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) override;

 private:
  // Runs `body` inside the error boundary with the object's mutex held.
  template <class Body>
  HRESULT Locked(const Qub::Schema::ErrorPrefixes& prefixes, Body&& body);
  // The same without the mutex (methods on a session of their own).
  template <class Body>
  HRESULT Unlocked(const Qub::Schema::ErrorPrefixes& prefixes, Body&& body);
  // A count method: E_POINTER for a null `nItems`, otherwise *nItems set
  // to what `count` returns; run as Locked.
  template <class Count>
  HRESULT Counted(const Qub::Schema::ErrorPrefixes& prefixes, int* nItems, Count&& count);

  // Keys `crypto` from the process-wide key material; throws
  // Qub::ExceptionCrypto "Криптографическая ошибка при установке пароля."
  static void KeyCipher(CColumnCrypto& crypto);
  // Writes the success entry `text`; never throws.
  void ReportSuccess(const char16_t* text) noexcept;

  // The readers behind the URL-log methods (in logs/url_log.cpp). A reader
  // given `handedOut` notes there what it handed out.
  void ReadLogUrls(int* pnItems, LOG_URL* pLog, const CStringW& statement);
  void ReadLogUrlsFlat(int* pnItems, LOG_URL* pLog, int nCats, int* pCat, const CStringW& statement,
                       Qub::Logs::HandedOutRows* handedOut = nullptr);
  void ReadShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat, const CStringW& statement,
                        Qub::Logs::HandedOutRows* handedOut = nullptr);
  // The term-log readers; the not-sent one notes in m_handedOutTerms.
  void ReadLogTerms(int* pnItems, _LOG_TERM* pLog, const CStringW& statement, bool notSent);
  // AddTraffic and SetTraffic: `add` sums, otherwise replaces.
  HRESULT BookTraffic(const LOG_TRAFFIC& log, bool add, const Qub::Schema::ErrorPrefixes& prefixes);
  void ReadTraffic(int* pnItems, LOG_TRAFFIC* pLog, DATE date1, DATE date2, const BSTR* user);

  Qub::CClientIdentity m_identity;
  Qub::CEventLog m_eventLog{u"Logining"};
  CColumnCrypto m_crypto;
  Qub::OLEDB::OLEDBSession m_session;
  Qub::OLEDB::OLEDBDataSource m_dataSource;
  std::mutex m_lock;  // the session and the cipher context, one thread at a time
  // What the not-sent reads of this object handed out, which its marks
  // cover (guarded by m_lock).
  Qub::Logs::HandedOutRows m_handedOutUrls;
  Qub::Logs::HandedOutRows m_handedOutTerms;
};
