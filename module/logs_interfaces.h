// The interfaces of the Logs class, in their slot order, with their IIDs,
// and the class identifier.
//
// List methods take the caller's capacity in *pnItems and return the
// number of records filled there; a capacity of 0 or less fills nothing.
// Records handed out own new BSTRs, which the caller frees.
#pragma once

#include "module/enums.h"
#include "module/log_records.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct ILogs : IUnknown {
  virtual HRESULT get_SizeLogTerms(int* nItems) = 0;
  virtual HRESULT GetLogTerms(int* pnItems, _LOG_TERM* pLog) = 0;
  virtual HRESULT get_SizeLogUrls(int* nItems) = 0;
  virtual HRESULT GetLogUrls(int* pnItems, LOG_URL* pLog) = 0;
  virtual HRESULT get_SizeNotSendLogUrls(int* nItems) = 0;
  virtual HRESULT GetNotSendShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) = 0;
  virtual HRESULT GetShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) = 0;
  virtual HRESULT PutLogUrls(int nItems, LOG_URL* pLog) = 0;
  virtual HRESULT PutLogTerms(int nItems, _LOG_TERM* pLog) = 0;
  virtual HRESULT ClearLogTerms() = 0;
  virtual HRESULT ClearLogUrls() = 0;
  virtual HRESULT ClearLogTermsBefore(DATE date, VARIANT_BOOL bRealDelete) = 0;
  virtual HRESULT ClearLogUrlsBefore(DATE date, VARIANT_BOOL bRealDelete) = 0;
};

struct ILogs2 : ILogs {
  virtual HRESULT get_SizeLogUrlsByDate(DATE date1, DATE date2, int* nItems) = 0;
  virtual HRESULT GetLogUrlsByDate(DATE date1, DATE date2, int* pnItems, LOG_URL* pLog) = 0;
  virtual HRESULT GetShortLogUrlsByDate(DATE date1, DATE date2, int* pnItems, _LOG_URL_SHORT* pLog, int nCats,
                                        int* pCats) = 0;
  virtual HRESULT get_SizeNotSendLogTerms(int* nItems) = 0;
  virtual HRESULT GetNotSendLogTerms(int* pnItems, _LOG_TERM* pLog) = 0;
  virtual HRESULT GetNotSendLogUrls(int* pnItems, LOG_URL* pLog, int nCats, int* pCat) = 0;
};

// The filtering client's view of the settings, the categories, unblock
// requests and commands. Not the Filter class's IFilter2.
struct IFilter : IUnknown {
  virtual HRESULT get_DebugLog(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT GetStatusFilter(StatusFilter* status, double* period) = 0;
  virtual HRESULT EnableHtmlInfo(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) = 0;
  virtual HRESULT DisableHtmlInfo(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) = 0;
  virtual HRESULT EnableURL(BSTR domain, BSTR url, VARIANT_BOOL bFullHost) = 0;
  virtual HRESULT get_Logs(ILogs** ppLogs) = 0;
  virtual HRESULT InternetCommand(BSTR GUID, VARIANT variable) = 0;
  virtual HRESULT GetCountCategories(int* nCategories) = 0;
  virtual HRESULT GetAllCategories(int* pnItems, _CATEGORY_INFO2* pCategory) = 0;
  virtual HRESULT get_SafeSearchRedirect(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_IdentificationMode(UserIdentificationModes* value) = 0;
  virtual HRESULT get_Locality(LONG* Locality) = 0;
};

struct ILogTraffic : IUnknown {
  virtual HRESULT AddTraffic(LOG_TRAFFIC log) = 0;
  virtual HRESULT SetTraffic(LOG_TRAFFIC log) = 0;
  virtual HRESULT get_SizeTrafficByDate(DATE date1, DATE date2, int* nItems) = 0;
  virtual HRESULT GetTrafficByDate(DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) = 0;
  virtual HRESULT get_SizeTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* nItems) = 0;
  virtual HRESULT GetTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) = 0;
};

KALVEX_DECLARE_UUID(ILogs, "D60B0A86-3F38-4CD4-93F1-B1D55B6A237E");
KALVEX_DECLARE_UUID(ILogs2, "9B02ED8F-ED6A-4534-822A-5A4EA9AFA1F7");
KALVEX_DECLARE_UUID(IFilter, "5FE0764B-4E08-46BA-9F61-5B48712D5FC2");
KALVEX_DECLARE_UUID(ILogTraffic, "232E11D5-73D4-4E87-9996-C44D34C071AB");

inline constexpr CLSID CLSID_Logs = MakeGuid("C38D815D-0525-4404-8EE2-2852C533B3E8");

// The command that IFilter::InternetCommand passes on: the event
// "Global\" + this text is set when a client sends exactly this text. It
// is no secret: any process may open and set the event itself.
inline constexpr char16_t kInternetCommandGuid[] = u"F9EBDC67-049B-488E-BAE9-D3EA9CF33F42";
// The event set on every unblock request.
inline constexpr char16_t kUnblockRequestEvent[] = u"Global\\E05BA211-0A81-44d4-9883-8D919DBB57CF";
