// What the URL-list file and policy document methods of the settings facet
// share: the entry prefix of the imports, the loading of XML files, the
// policy lookup by GUID and one list of a policy read whole.
#pragma once

#include <vector>

#include "manager/manager.h"
#include "platform/xml/msxml.h"

namespace Qub::Manager {

// The prefix of the entries of every import method.
inline constexpr char16_t kImportPrefix[] = u"Ошибка импорта данных: ";

// A new DOM document that loads synchronously.
MSXML2::IXMLDOMDocument2Ptr NewSynchronousDocument();

// Loads the file `filename` into a new synchronous document and sets `text`
// to the document's XML. False (and `text` untouched) when the file does
// not load as XML. DOM failures are thrown as _com_error.
bool LoadXmlFileText(BSTR filename, _bstr_t& text);

// The id of the policy with `guid`, 0 when no policy has it. Database
// failures are thrown as Qub::OLEDB::ExceptionDB.
LONG FindPolicyIdByGuid(CManager& self, const GUID& guid);

// The entries of one list of a policy, as ReadListUrls gives them (reverse
// names as dotted addresses), with their strings freed on destruction.
class PolicyListEntries {
 public:
  PolicyListEntries() = default;
  ~PolicyListEntries();
  PolicyListEntries(const PolicyListEntries&) = delete;
  PolicyListEntries& operator=(const PolicyListEntries&) = delete;
  PolicyListEntries(PolicyListEntries&& other) noexcept : m_entries(std::move(other.m_entries)) {}
  const std::vector<LIST_URL>& Entries() const { return m_entries; }
  std::vector<LIST_URL>& Mutable() { return m_entries; }

 private:
  std::vector<LIST_URL> m_entries;
};

// The rows of `policy`'s list `type` (counted first, then read up to that
// many). Throws the list reader's errors.
PolicyListEntries ReadPolicyList(CManager& self, LONG policy, LONG type);

}  // namespace Qub::Manager
