// The last blocked URL: the newest unblock request.
//
// The request is read, explained and deleted in one transaction whose
// commit comes last, so that a failure loses no request and two
// administrators never take the same one.
#include <algorithm>
#include <optional>
#include <vector>

#include "categorisation/dns_protocol.h"
#include "logs/log_accessors.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "schema/policy_accessors.h"
#include "schema/url_lists.h"

namespace Qub::Manager {

namespace {

// The characters at which the URL check cuts the host out of a URL.
constexpr char16_t kCutCharacters[] = u"\\/?&%";

bool IsDenyType(LONG type) { return type == -1 || type == 12 || type == 18; }

// The name under which the lists store a host and the URL check looks a
// numeric host up: ASCII lower case, digits and dots as the reverse name.
CStringW LookupName(const CStringW& resource) {
  CStringW name = resource;
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); })) {
    ReverseLookupName(name, CStringW(resource));
  }
  return name;
}

// The categories to report for `resource` requested by `sid`: {-1} for a
// denied resource, else the category ids the user's policy does not allow;
// std::nullopt when the count is to stay as the caller gave it (a deny
// with no room for it). At most `capacity` ids.
std::optional<std::vector<INT>> BlockingCategories(const CStringW& resource, const CStringW& sid, INT capacity,
                                                   Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  const auto deny = [capacity]() -> std::optional<std::vector<INT>> {
    if (capacity < 1) return std::nullopt;
    return std::vector<INT>{-1};
  };
  if (resource.find_first_of(kCutCharacters) != CStringW::npos) return deny();

  const CStringW name = LookupName(resource);
  OLEDBCryptoRecordSet<CCacheUrlForTypeAccessor> types(
      session, &crypto, Qub::Schema::GetCacheUrlForTypeSql(name, sid, crypto).c_str());
  bool known = false;
  // Any deny entry decides: the rows of the cache and of the lists come in
  // no particular order.
  for (bool row = types.MoveFirst(); row; row = FetchNextRow(types)) {
    known = true;
    LONG type = 0;
    crypto.Decrypt(types.m_type.value, type);
    if (IsDenyType(type)) return deny();
  }
  std::vector<INT> categories;
  if (!known) return categories;
  OLEDBCryptoRecordSet<CUrlCategoryAccessor> cached(session, &crypto,
                                                    Qub::Schema::GetUrlCategorySql(sid, name, crypto).c_str());
  for (bool row = cached.MoveFirst(); row && static_cast<INT>(categories.size()) < capacity;
       row = FetchNextRow(cached)) {
    categories.push_back(cached.m_id.value);
  }
  return categories;
}

}  // namespace

HRESULT CManager::ManagerGetLastBlockedURL(BSTR* url, BSTR* usid, INT* nCats, INT* categories) {
  if (url == nullptr || usid == nullptr || nCats == nullptr || (categories == nullptr && *nCats > 0)) {
    return E_POINTER;
  }
  const char16_t* prefix = u"Ошибка при получении статуса фильтра: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, {}}, [&] {
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordTable<CLastBlockedURLAccessor> requests(m_session, &m_crypto);
    requests.OpenDefault();
    if (!requests.MoveFirst()) {
      transaction.Commit();
      return DB_E_NOTFOUND;
    }
    const LONG id = requests.m_id.value;
    CStringW resource;
    CStringW sid;
    m_crypto.DecryptStr(resource, requests.m_url.value);
    m_crypto.DecryptStr(sid, requests.m_sid.value);
    requests.Close();

    const std::optional<std::vector<INT>> found = BlockingCategories(resource, sid, *nCats, m_session, m_crypto);
    CComBSTR resourceText{std::u16string_view(resource)};
    CComBSTR sidText{std::u16string_view(sid)};
    if (resourceText.m_str == nullptr || sidText.m_str == nullptr) throw std::bad_alloc();
    CLastBlockedURLAccessor::DeleteById(requests, id);
    transaction.Commit();

    if (found) {
      for (size_t i = 0; i < found->size(); ++i) categories[i] = (*found)[i];
      *nCats = static_cast<INT>(found->size());
    }
    *url = resourceText.Detach();
    *usid = sidText.Detach();
    return S_OK;
  });
}

}  // namespace Qub::Manager
