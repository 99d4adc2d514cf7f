// The interfaces of the Filter class as its clients see them: IFilter2, the
// URL, list, schedule, traffic, process, device and standby queries of the
// filtering client, and IPolicyInfo, the policy of one user; with the
// records and enumerations of the type library that travel through them.
#pragma once

#include "module/enums.h"
#include "module/records.h"
#include "platform/com/unknown.h"

inline constexpr CLSID CLSID_Filter = MakeGuid("13598449-E50A-4113-A179-AC563EBA7D78");

// The result of a URL check or of a list check. `maxCategories` and
// `categories` are read from the caller's record: the capacity of the
// caller's array (may be null) that receives the category numbers.
struct _CHECK_PARAMS {
  VARIANT_BOOL bCheckSuccess;  // the URL is allowed
  VARIANT_BOOL bMonitoring;    // the visit is monitored
  VARIANT_BOOL bUrlIsProccess;  // decided with known data
  LONG typeDomain;              // type of the deciding entry
  ULONG nCategories;            // numbers written into `categories`
  ULONG maxCategories;          // capacity of `categories`
  LONG* categories;
};

// The answer of the traffic-limit check.
struct _CHECK_TRAFFIC {
  VARIANT_BOOL bAllow;
  LONG reason;
};

// One file-type rule of a policy.
struct _FILE_TYPE {
  LONG m_contentType;
  LONG m_blockUnknown;
};

// A process rule of a user.
struct PROCESS {
  BSTR m_userSid;
  BSTR m_processName;
};

// A device rule of a user.
struct DEVICE {
  BSTR m_userSid;
  BSTR m_deviceName;
  DevicesAccess m_access;
};

struct IPolicyInfo : IUnknown {
  virtual HRESULT get_GUID(GUID* guid) = 0;
  virtual HRESULT get_GUIDBase(GUID* guid) = 0;
  virtual HRESULT get_CountPorts(int* nPorts) = 0;
  virtual HRESULT GetPorts(int* nPorts, int* ports) = 0;
  virtual HRESULT GetCountTerms(int* nTerms) = 0;
  virtual HRESULT GetTerms(int* nItems, BSTR* terms) = 0;
  virtual HRESULT GetCountExtensions(int* nExtensions) = 0;
  virtual HRESULT GetExtensions(int* nItems, BSTR* extensions) = 0;
  virtual HRESULT get_ViewBanner(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_AllowCookies(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_ViewHtmlInfo(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_PostQuery(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_ProcessingURL(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_DynamicFiltration(LONG* value) = 0;
  virtual HRESULT get_ContentFiltering(VARIANT_BOOL* allow) = 0;
  virtual HRESULT get_TextOnBlockPage(BSTR* text) = 0;
  virtual HRESULT get_UrlRedirect(BSTR* url) = 0;
  virtual HRESULT get_StealthMode(VARIANT_BOOL* allow) = 0;
  virtual HRESULT GetCountFileTypes(int* nFileTypes) = 0;
  virtual HRESULT GetFileTypes(int* nItems, _FILE_TYPE* fileTypes) = 0;
  virtual HRESULT GetCountProcesses(ProcessesAccess access, int* nItems) = 0;
  virtual HRESULT GetProcesses(ProcessesAccess access, int* nItems, BSTR* processes) = 0;
};

struct IFilter2 : IUnknown {
  virtual HRESULT CheckURL(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) = 0;
  virtual HRESULT get_PolicyInfo(BSTR usid, IPolicyInfo** ppPolicyInfo) = 0;
  virtual HRESULT CheckWorkTimes(BSTR usid, VARIANT_BOOL* pAllow) = 0;
  virtual HRESULT CheckTrafficLimit(BSTR usid, _CHECK_TRAFFIC* pVal) = 0;
  virtual HRESULT CheckLocalList(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) = 0;
  virtual HRESULT GetCountAllProcesses(ProcessesAccess access, int* nItemsProcesses, int* nItemsUsids) = 0;
  virtual HRESULT GetAllProcesses(ProcessesAccess access, int* nItemsProcesses, PROCESS* processes, int* nItemsUsids,
                                  BSTR* usids) = 0;
  virtual HRESULT GetCountAllDevices(int* nItems) = 0;
  virtual HRESULT GetAllDevices(int* nItems, DEVICE* devices) = 0;
  virtual HRESULT UpdateAllDevices() = 0;
  virtual HRESULT GetNearStandbyPC(EnumStandbyMode* mode, DATE* timeStandby) = 0;
};

KALVEX_DECLARE_UUID(IFilter2, "E5BCCD6F-4E0F-4CA0-B7FE-D27E91550EBF");
KALVEX_DECLARE_UUID(IPolicyInfo, "62D35E16-DF58-4591-95AB-9EC60B5D617F");
