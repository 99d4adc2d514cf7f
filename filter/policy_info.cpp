// get_PolicyInfo and IPolicyInfo: the policy of one user, loaded into the
// object's block, and the lists that the filtering client enforces besides
// URLs, read through the object's session and cipher context. The object's
// policy lock keeps these calls apart.
#include "filter/call_results.h"
#include "filter/filter.h"
#include "filter/policy_queries.h"
#include "schema/policy_info_accessors.h"
#include "schema/policy_row.h"

namespace {

// The answer for a user who has no policy (no default policy either).
constexpr HRESULT kNoPolicy = DB_E_BADVALUES;  // 0x80040E13

// A COM error is written with its text alone.
constexpr CFilter::ErrorTexts kPolicyInfoTexts{u"Ошибка при обращении к БД get_PolicyInfo: ",
                                               u"Криптографическая ошибка при получении фильтром политики: ", u""};
constexpr CFilter::ErrorTexts kPortsTexts{u"Ошибка при обращении к БД GetPorts: ",
                                          u"Криптографическая ошибка при получении фильтром списка портов: ", u""};
constexpr CFilter::ErrorTexts kCountTermsTexts{u"Ошибка при обращении к БД GetCountTerms: ",
                                               u"Ошибка при обращении к БД GetCountTerms: ", u""};
constexpr CFilter::ErrorTexts kTermsTexts{u"Ошибка при обращении к БД GetTerms: ",
                                          u"Криптографическая ошибка при получении терминов: ", u""};
constexpr CFilter::ErrorTexts kCountExtensionsTexts{u"Ошибка при обращении к БД GetCountExtensions: ",
                                                    u"Ошибка при обращении к БД GetCountExtensions: ", u""};
constexpr CFilter::ErrorTexts kExtensionsTexts{u"Ошибка при обращении к БД GetExtensions: ",
                                               u"Криптографическая ошибка при получении расширений файлов: ", u""};
constexpr CFilter::ErrorTexts kCountFileTypesTexts{u"Ошибка при обращении к БД GetCountFileTypes: ",
                                                   u"Ошибка при обращении к БД GetCountFileTypes: ", u""};
constexpr CFilter::ErrorTexts kFileTypesTexts{u"Ошибка при обращении к БД GetFileTypes: ",
                                              u"Криптографическая ошибка при получении расширений файлов: ", u""};
constexpr CFilter::ErrorTexts kCountProcessesTexts{u"Ошибка при обращении к БД GetCountProcesses: ",
                                                   u"Криптографическая ошибка при обращении к БД GetCountProcesses: ",
                                                   u""};
constexpr CFilter::ErrorTexts kProcessesTexts{u"Ошибка при обращении к БД GetProcesses: ",
                                              u"Криптографическая ошибка при обращении к БД GetProcesses: ", u""};

// get_CountPorts' fixed answer: the capacity clients pass to GetPorts.
constexpr int kCountPorts = 99;

CSid ProcessUser() { return Qub::GetProcessUserSid(); }

// The frame of the count methods: `count()` for the loaded policy into *out.
template <class Count>
HRESULT PolicyCount(CFilter& object, const CFilter::ErrorTexts& texts, int* out, Count&& count) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(object.m_policyLock);
  if (!object.m_policyLoaded) return E_UNEXPECTED;
  return object.Guarded(texts, nullptr, ProcessUser, [&] { *out = count(object.m_policyInfo.m_policyId); });
}

// The frame of the list methods. *count holds the capacity on entry; up to
// that many rows of the record set that `first` opens (true when it has a
// first row) go to `store(rows, index)`, in the engine's order; *count gets
// the number stored, only on success. A capacity of 0 or less stores none
// and reads nothing.
template <class Accessor, class First, class Store>
HRESULT PolicyList(CFilter& object, const CFilter::ErrorTexts& texts, int* count, const void* array, First&& first,
                   Store&& store) {
  if (count == nullptr || (*count > 0 && array == nullptr)) return E_POINTER;
  std::lock_guard<std::mutex> guard(object.m_policyLock);
  if (!object.m_policyLoaded) return E_UNEXPECTED;
  const int capacity = *count;
  if (capacity <= 0) {
    *count = 0;
    return S_OK;
  }
  return object.Guarded(texts, nullptr, ProcessUser, [&] {
    OLEDBCryptoRecordSet<Accessor> rows(object.m_session, &object.m_crypto, false);
    *count = filter::FillFromRows(rows, first(rows, object.m_policyInfo.m_policyId), capacity,
                                  [&](int i) { store(rows, i); });
  });
}

// Opens a list by its accessor's stored command for the policy.
constexpr auto kRequery = [](auto& rows, LONG policy) { return rows.Requery(policy); };

// The getters answer from the block without touching the database; the
// lock keeps them from reading a block that a load is replacing.
template <class Out, class Read>
HRESULT FromBlock(CFilter& object, Out* out, Read&& read) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(object.m_policyLock);
  *out = read(object.m_policyInfo);
  return S_OK;
}

HRESULT FlagFromBlock(CFilter& object, VARIANT_BOOL* out, bool FilterPolicyInfo::*flag) {
  return FromBlock(object, out,
                   [&](const FilterPolicyInfo& info) { return info.*flag ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT TextFromBlock(CFilter& object, BSTR* out, CStringW FilterPolicyInfo::*text) {
  try {
    return FromBlock(object, out, [&](const FilterPolicyInfo& info) { return filter::NewBstr(info.*text); });
  } catch (const _com_error& e) {
    return e.Error();
  }
}

}  // namespace

HRESULT CFilter::get_PolicyInfo(BSTR usid, IPolicyInfo** ppPolicyInfo) {
  std::lock_guard<std::mutex> guard(m_policyLock);
  bool found = false;
  const HRESULT hr = Guarded(kPolicyInfoTexts, nullptr, ProcessUser, [&] {
    m_dataSource.OpenSession(m_session);
    filter::KeyFromSettings(m_crypto);
    const CStringW sql = filter::BuildUserPolicySql(CStringW(usid), m_crypto);
    OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto, sql.c_str());
    if (!row.MoveFirst()) return;
    filter::LoadPolicyInfo(m_policyInfo, row, m_crypto);
    m_policyLoaded = true;
    found = true;
  });
  if (FAILED(hr)) return hr;
  if (!found) return kNoPolicy;
  if (ppPolicyInfo == nullptr) return E_POINTER;
  *ppPolicyInfo = static_cast<IPolicyInfo*>(this);
  (*ppPolicyInfo)->AddRef();
  return S_OK;
}

HRESULT CFilter::get_GUID(GUID* guid) {
  return FromBlock(*this, guid, [](const FilterPolicyInfo& info) { return info.m_guid; });
}

HRESULT CFilter::get_GUIDBase(GUID* guid) {
  return FromBlock(*this, guid, [](const FilterPolicyInfo& info) { return info.m_guidBase; });
}

HRESULT CFilter::get_CountPorts(int* nPorts) {
  if (nPorts == nullptr) return E_POINTER;
  *nPorts = kCountPorts;
  return S_OK;
}

HRESULT CFilter::get_ViewBanner(VARIANT_BOOL* allow) {
  return FromBlock(*this, allow,
                   [](const FilterPolicyInfo& info) { return info.m_denyBanner ? VARIANT_FALSE : VARIANT_TRUE; });
}

HRESULT CFilter::get_AllowCookies(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_allowCookies);
}

HRESULT CFilter::get_ViewHtmlInfo(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_viewHtmlInfo);
}

HRESULT CFilter::get_PostQuery(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_postQuery);
}

HRESULT CFilter::get_ProcessingURL(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_processingUrl);
}

HRESULT CFilter::get_DynamicFiltration(LONG* value) {
  return FromBlock(*this, value, [](const FilterPolicyInfo& info) { return info.m_dynamicFiltration; });
}

HRESULT CFilter::get_ContentFiltering(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_contentFiltering);
}

HRESULT CFilter::get_StealthMode(VARIANT_BOOL* allow) {
  return FlagFromBlock(*this, allow, &FilterPolicyInfo::m_stealthMode);
}

HRESULT CFilter::get_TextOnBlockPage(BSTR* text) {
  return TextFromBlock(*this, text, &FilterPolicyInfo::m_textOnBlockPage);
}

HRESULT CFilter::get_UrlRedirect(BSTR* url) { return TextFromBlock(*this, url, &FilterPolicyInfo::m_urlRedirect); }

HRESULT CFilter::GetPorts(int* nPorts, int* ports) {
  return PolicyList<CServicePortsSmallAccessor>(*this, kPortsTexts, nPorts, ports, kRequery,
                                                [&](CServicePortsSmallAccessor& row, int i) {
                                                  LONG port = 0;
                                                  ports[i] = m_crypto.Decrypt(row.m_port.value, port);
                                                });
}

HRESULT CFilter::GetCountTerms(int* nTerms) {
  return PolicyCount(*this, kCountTermsTexts, nTerms,
                     [&](LONG policy) { return filter::CountPolicyTerms(m_session, policy); });
}

HRESULT CFilter::GetTerms(int* nItems, BSTR* terms) {
  return PolicyList<CTermsNameAccessor>(*this, kTermsTexts, nItems, terms, kRequery,
                                        [&](CTermsNameAccessor& row, int i) {
                                          terms[i] = filter::DecryptedBstr(m_crypto, row.m_term.value);
                                        });
}

HRESULT CFilter::GetCountExtensions(int* nExtensions) {
  return PolicyCount(*this, kCountExtensionsTexts, nExtensions,
                     [&](LONG policy) { return filter::CountPolicyExtensions(m_session, policy); });
}

HRESULT CFilter::GetExtensions(int* nItems, BSTR* extensions) {
  return PolicyList<CExtensionSmallAccessor>(*this, kExtensionsTexts, nItems, extensions, kRequery,
                                             [&](CExtensionSmallAccessor& row, int i) {
                                               extensions[i] = filter::DecryptedBstr(m_crypto, row.m_extension.value);
                                             });
}

HRESULT CFilter::GetCountFileTypes(int* nFileTypes) {
  return PolicyCount(*this, kCountFileTypesTexts, nFileTypes,
                     [&](LONG policy) { return filter::CountPolicyFileTypes(m_session, policy); });
}

HRESULT CFilter::GetFileTypes(int* nItems, _FILE_TYPE* fileTypes) {
  return PolicyList<CFileTypesAndContentInPolicyAccessor>(
      *this, kFileTypesTexts, nItems, fileTypes, kRequery, [&](CFileTypesAndContentInPolicyAccessor& row, int i) {
        LONG contentType = 0;
        LONG blockUnknown = 0;
        m_crypto.Decrypt(row.m_fourth.value, contentType);
        m_crypto.Decrypt(row.m_third.value, blockUnknown);
        fileTypes[i] = _FILE_TYPE{contentType, blockUnknown};
      });
}

HRESULT CFilter::GetCountProcesses(ProcessesAccess access, int* nItems) {
  return PolicyCount(*this, kCountProcessesTexts, nItems, [&](LONG policy) {
    return filter::CountPolicyProcesses(m_session, m_crypto, static_cast<SHORT>(access), policy);
  });
}

HRESULT CFilter::GetProcesses(ProcessesAccess access, int* nItems, BSTR* processes) {
  return PolicyList<CProcessesAccessor>(
      *this, kProcessesTexts, nItems, processes,
      [&](OLEDBCryptoRecordSet<CProcessesAccessor>& rows, LONG policy) {
        rows.OpenCommand(filter::BuildPolicyProcessesSql(m_crypto, static_cast<SHORT>(access), policy).c_str());
        return rows.MoveFirst();
      },
      [&](CProcessesAccessor& row, int i) { processes[i] = filter::DecryptedBstr(m_crypto, row.m_name.value); });
}
