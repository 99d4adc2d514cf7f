// The resources of one IFilter2 call: a keyed cipher context of the
// object's pool and a session of its own on the object's data source, both
// given back when the call returns, normally or through an error.
#pragma once

#include <string_view>

#include "filter/filter.h"

namespace filter {

class FilterCall {
 public:
  // Throws Qub::ExceptionCrypto when no context can be keyed and
  // Qub::OLEDB::ExceptionDB when no session opens.
  explicit FilterCall(CFilter& filter) : m_context(filter.m_contexts) { filter.m_dataSource.OpenSession(m_session); }

  CColumnCrypto& Crypto() { return m_context->crypto; }
  Qub::OLEDB::OLEDBSession& Session() { return m_session; }

 private:
  PooledContext m_context;
  Qub::OLEDB::OLEDBSession m_session;
};

// The text of a BSTR (null is empty).
CStringW FromBstr(BSTR text);
// The same text read in place: valid while the BSTR lives.
std::u16string_view BstrView(BSTR text);

// The prefix of the entries of the URL and list checks; "?" becomes the URL.
inline constexpr const char16_t* kCheckUrlPrefix = u"Ошибка при проверке ссылки <?>: ";

// Sets the record's flags to allowed, monitored and processed, the type
// to 5 (not found); the categories stay.
void PresetCheckParams(_CHECK_PARAMS& record);

// The deny types -1, 12, 18 give -1, the allow types 0, 13, 19 give 0;
// false for any other type.
bool ListCategory(LONG typeDomain, LONG& category);

// The boundary of the URL and list checks: the record preset, then
// `body(sid, url, record)`, `url` read in place from the caller's string;
// a null record is the COM error E_POINTER. The entries carry the caller's
// SID (the process user's for a text that is no SID) and the URL in place
// of every "?".
template <class Body>
HRESULT GuardedCheck(CFilter& filter, BSTR usid, BSTR url, _CHECK_PARAMS* pVal, Body&& body) {
  // Filled inside the boundary, so that an allocation failure is reported;
  // the entry reads it afterwards.
  CStringW sid;
  const std::u16string_view text = BstrView(url);
  const CFilter::ErrorTexts texts{kCheckUrlPrefix, kCheckUrlPrefix, kCheckUrlPrefix};
  return filter.Guarded(texts, &text, [&] { return CFilter::SidOrProcessUser(sid); }, [&] {
    sid = FromBstr(usid);
    if (pVal == nullptr) throw _com_error(E_POINTER);
    PresetCheckParams(*pVal);
    body(sid, text, *pVal);
  });
}

}  // namespace filter
