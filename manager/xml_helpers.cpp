/*
 * Reads and writes attributes of MSXML elements as std::u16string, and sets up and frees the BSTRs
 * held by list records. Each Init must run on raw storage before the matching Free, because Free
 * passes any non-null pointer to SysFreeString. The process and device overloads share one
 * template for each job.
 */
#include "manager/xml_helpers.h"

namespace Qub::Manager {

void AddXmlAttribute(MSXML2::IXMLDOMDocument2Ptr& document, MSXML2::IXMLDOMElementPtr element,
                     const std::u16string& name, const std::u16string& value) {
  if (!document || !element) throw _com_error(E_POINTER);
  MSXML2::IXMLDOMAttributePtr attribute = document->createAttribute(name.c_str());
  if (!attribute) throw _com_error(E_POINTER);
  attribute->Puttext(value.c_str());
  MSXML2::IXMLDOMNamedNodeMapPtr attributes = element->Getattributes();
  if (!attributes) throw _com_error(E_POINTER);
  // Until this call the attribute belongs to no element, so the text is set first and a failure
  // above leaves the element unchanged.
  attributes->setNamedItem(attribute);
}

std::u16string GetXmlAttribute(MSXML2::IXMLDOMNamedNodeMapPtr attributes, const std::u16string& name) {
  if (!attributes) throw _com_error(E_POINTER);
  const MSXML2::IXMLDOMNodePtr node = attributes->getNamedItem(name.c_str());
  if (!node) return std::u16string();
  const _bstr_t text = node->Gettext();
  // A null BSTR stands for an empty string and has length 0, so the literal only supplies a
  // non-null pointer.
  return std::u16string(text.GetBSTR() != nullptr ? static_cast<const OLECHAR*>(text) : u"", text.length());
}

LIST_URL* InitListUrl(LIST_URL* record) {
  record->m_url = nullptr;
  record->m_startTime = 0.0;
  record->m_stopTime = 0.0;
  return record;
}

void FreeListUrl(LIST_URL* record) {
  if (record->m_url != nullptr) SysFreeString(record->m_url);
  record->m_url = nullptr;
}

namespace {
template <class Record>
Record* InitItem(Record* record) {
  record->m_access = static_cast<decltype(record->m_access)>(0);
  record->m_name = nullptr;
  return record;
}
template <class Record>
void FreeItem(Record* record) {
  if (record->m_name != nullptr) SysFreeString(record->m_name);
  record->m_name = nullptr;
}
}  // namespace

LIST_PROCESSES* InitListItem(LIST_PROCESSES* record) { return InitItem(record); }
LIST_DEVICES* InitListItem(LIST_DEVICES* record) { return InitItem(record); }
void FreeListItem(LIST_PROCESSES* record) { FreeItem(record); }
void FreeListItem(LIST_DEVICES* record) { FreeItem(record); }

}  // namespace Qub::Manager
