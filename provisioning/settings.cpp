// The settings facet: the settings-file check, the policy lookup and the
// list reader shared by the exchange methods.
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/url_lists.h"
#include "manager/xml_helpers.h"
#include "platform/xml/msxml.h"
#include "provisioning/settings_support.h"
#include "schema/engine_accessors.h"
#include "schema/policy_row.h"

namespace Qub::Manager {

LONG FindPolicyIdByGuid(CManager& self, const GUID& guid) {
  return GetPolicyIdByGuid(guid, self.m_session, &self.m_crypto);
}

MSXML2::IXMLDOMDocument2Ptr NewSynchronousDocument() {
  MSXML2::IXMLDOMDocument2Ptr document(MSXML2::CLSID_DOMDocument30);
  document->Putasync(VARIANT_FALSE);
  return document;
}

bool LoadXmlFileText(BSTR filename, _bstr_t& text) {
  MSXML2::IXMLDOMDocument2Ptr document = NewSynchronousDocument();
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (FAILED(document->raw_load(CComVariant(filename), &loaded)) || loaded != VARIANT_TRUE) return false;
  text = document->Getxml();
  return true;
}

PolicyListEntries::~PolicyListEntries() {
  for (LIST_URL& entry : m_entries) FreeListUrl(&entry);
}

PolicyListEntries ReadPolicyList(CManager& self, LONG policy, LONG type) {
  PolicyListEntries list;
  const LONG count = CListUrlAccessor::CountByTypeAndPolicy(self.m_session, &self.m_crypto, type, policy);
  if (count <= 0) return list;
  std::vector<LIST_URL>& entries = list.Mutable();
  entries.resize(static_cast<std::size_t>(count));
  for (LIST_URL& entry : entries) InitListUrl(&entry);
  INT read = static_cast<INT>(count);
  ReadListUrls(self.m_session, self.m_crypto, &read, entries.data(), policy, type);
  entries.resize(static_cast<std::size_t>(read));
  return list;
}

// A settings file is only checked: it must load as XML. The settings
// import it is handed to does nothing.
HRESULT CManager::SettingsImportFromFile(BSTR filename, VARIANT_BOOL bUpdate) {
  return RunPrefixed(m_eventLog, kImportPrefix, [&] {
    _bstr_t text;
    if (!LoadXmlFileText(filename, text)) return E_FAIL;
    return ImportFromString(text.GetBSTR(), bUpdate);
  });
}

}  // namespace Qub::Manager
