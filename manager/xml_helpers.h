// Helpers of the settings import and export: one attribute written onto or
// read out of a DOM element, and the element constructors and destructors
// of the LIST_URL, LIST_PROCESSES and LIST_DEVICES arrays.
#pragma once

#include <string>

#include "module/manager_interfaces.h"
#include "module/records.h"
#include "platform/xml/msxml.h"

namespace Qub::Manager {

// Gives `element` the attribute `name` with the text `value`, replacing an
// attribute of that name. Raises _com_error: E_POINTER for a null document
// or element, and the failing DOM call's HRESULT. References taken are
// released on every path.
void AddXmlAttribute(MSXML2::IXMLDOMDocument2Ptr& document, MSXML2::IXMLDOMElementPtr element,
                     const std::u16string& name, const std::u16string& value);

// The text of the attribute `name` in `attributes`; the empty string when
// the map has none of that name. Raises _com_error: E_POINTER for a null
// map, and the failing DOM call's HRESULT.
std::u16string GetXmlAttribute(MSXML2::IXMLDOMNamedNodeMapPtr attributes, const std::u16string& name);

// Element constructors and destructors of the record arrays. Init sets the
// BSTR to null (and LIST_URL's times, the lists' access to 0; fake_param is
// left as it is) and returns the record; Free frees the BSTR when set.
// Neither can fail.
LIST_URL* InitListUrl(LIST_URL* record);
void FreeListUrl(LIST_URL* record);
LIST_PROCESSES* InitListItem(LIST_PROCESSES* record);
LIST_DEVICES* InitListItem(LIST_DEVICES* record);
void FreeListItem(LIST_PROCESSES* record);
void FreeListItem(LIST_DEVICES* record);

}  // namespace Qub::Manager
