// The subset of the MSXML 3.0 DOM that the server's code uses, over pugixml:
// the document with synchronous loading from text or a local file, XPath
// selection of single nodes and node lists, elements, attributes and their
// maps, text, node creation and appending, and serialisation.
//
// Each interface has the raw methods of the COM interface (get_/put_ for
// properties, raw_ for methods, returning HRESULT) and, as the compiler's
// type-library import generates them, wrapper methods that return the value
// and raise _com_error on failure (Gettext, Puttext, selectSingleNode, ...).
//
// Paths are XPath 1.0 matched against the names as written: a step "s:Body"
// matches an element whose name is "s:Body"; no namespace URI is compared.
// Loading never touches the network and never expands entities declared in
// a document: a document with a document type declaration does not load.
//
// A document and its nodes may be used from one thread at a time. Nodes stay
// valid after the document is reloaded or released (they keep their tree).
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace MSXML2 {

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;
struct IXMLDOMDocument2;

using IXMLDOMNodePtr = CComPtr<IXMLDOMNode>;
using IXMLDOMNodeListPtr = CComPtr<IXMLDOMNodeList>;
using IXMLDOMNamedNodeMapPtr = CComPtr<IXMLDOMNamedNodeMap>;
using IXMLDOMElementPtr = CComPtr<IXMLDOMElement>;
using IXMLDOMAttributePtr = CComPtr<IXMLDOMAttribute>;
using IXMLDOMTextPtr = CComPtr<IXMLDOMText>;

namespace internal {
// Raises _com_error for a failed HRESULT with the error information of
// `source`; returns the HRESULT otherwise.
HRESULT Check(HRESULT hr, IUnknown* source, REFIID iid);
}  // namespace internal

struct IXMLDOMNode : IUnknown {
  virtual HRESULT get_nodeName(BSTR* name) = 0;
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  // The node's own value: the text of an attribute, text, comment or
  // processing instruction; VT_NULL for elements and documents.
  virtual HRESULT get_nodeValue(VARIANT* value) = 0;
  virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  virtual HRESULT get_childNodes(IXMLDOMNodeList** children) = 0;
  virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
  // The attribute map of an element; S_FALSE and null for other nodes.
  virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
  // Appends `newChild` (moved from where it was) and hands it back in
  // *outNewChild (may be null). E_INVALIDARG for a node of another document,
  // an attribute, or the node itself or one of its ancestors.
  virtual HRESULT raw_appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
  // The text of the node and all its descendants, leading and trailing white
  // space removed (an attribute's value as it stands).
  virtual HRESULT get_text(BSTR* text) = 0;
  // Replaces the node's content by one text node (the value of an attribute).
  virtual HRESULT put_text(BSTR text) = 0;
  // The node serialised, without added indentation.
  virtual HRESULT get_xml(BSTR* xml) = 0;
  // XPath selection from this node: the nodes in document order; an empty
  // list when nothing matches. E_FAIL for a path that does not parse.
  virtual HRESULT raw_selectNodes(BSTR query, IXMLDOMNodeList** result) = 0;
  // The first node in document order; S_FALSE and null when none matches.
  virtual HRESULT raw_selectSingleNode(BSTR query, IXMLDOMNode** result) = 0;

  _bstr_t GetnodeName();
  DOMNodeType GetnodeType();
  IXMLDOMNodePtr GetparentNode();
  CComPtr<IXMLDOMNodeList> GetchildNodes();
  IXMLDOMNodePtr GetfirstChild();
  IXMLDOMNodePtr GetnextSibling();
  CComPtr<IXMLDOMNamedNodeMap> Getattributes();
  IXMLDOMNodePtr appendChild(IXMLDOMNode* newChild);
  _bstr_t Gettext();
  void Puttext(const OLECHAR* text);
  _bstr_t Getxml();
  CComPtr<IXMLDOMNodeList> selectNodes(const OLECHAR* query);
  IXMLDOMNodePtr selectSingleNode(const OLECHAR* query);
};

struct IXMLDOMNodeList : IUnknown {
  virtual HRESULT get_length(LONG* length) = 0;
  // S_FALSE and null for an index outside the list.
  virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
  // The node after the one handed out last; S_FALSE and null at the end.
  virtual HRESULT raw_nextNode(IXMLDOMNode** next) = 0;
  virtual HRESULT raw_reset() = 0;

  LONG Getlength();
  IXMLDOMNodePtr Getitem(LONG index);
  IXMLDOMNodePtr nextNode();
  void reset();
};

struct IXMLDOMNamedNodeMap : IUnknown {
  // The attribute of that name; S_FALSE and null when there is none.
  virtual HRESULT raw_getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
  // Adds the attribute node `item` to the element, replacing the value of an
  // attribute of the same name; hands the attribute back. E_INVALIDARG for a
  // node that is no attribute, of another document or already on another
  // element.
  virtual HRESULT raw_setNamedItem(IXMLDOMNode* item, IXMLDOMNode** result) = 0;
  // Removes the attribute of that name; S_FALSE and null when there is none.
  virtual HRESULT raw_removeNamedItem(BSTR name, IXMLDOMNode** removed) = 0;
  virtual HRESULT get_length(LONG* length) = 0;
  virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;

  IXMLDOMNodePtr getNamedItem(const OLECHAR* name);
  IXMLDOMNodePtr setNamedItem(IXMLDOMNode* item);
  IXMLDOMNodePtr removeNamedItem(const OLECHAR* name);
  LONG Getlength();
  IXMLDOMNodePtr Getitem(LONG index);
};

struct IXMLDOMAttribute : IXMLDOMNode {
  virtual HRESULT get_name(BSTR* name) = 0;
  virtual HRESULT get_value(VARIANT* value) = 0;
  virtual HRESULT put_value(VARIANT value) = 0;

  _bstr_t Getname();
  CComVariant Getvalue();
  void Putvalue(const VARIANT& value);
};

struct IXMLDOMElement : IXMLDOMNode {
  virtual HRESULT get_tagName(BSTR* name) = 0;
  // The attribute's value as VT_BSTR; S_FALSE and VT_NULL when absent.
  virtual HRESULT raw_getAttribute(BSTR name, VARIANT* value) = 0;
  // Sets the attribute to the value converted to text.
  virtual HRESULT raw_setAttribute(BSTR name, VARIANT value) = 0;

  _bstr_t GettagName();
  CComVariant getAttribute(const OLECHAR* name);
  void setAttribute(const OLECHAR* name, const VARIANT& value);
};

struct IXMLDOMText : IXMLDOMNode {};

struct IXMLDOMDocument : IXMLDOMNode {
  virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  virtual HRESULT put_async(VARIANT_BOOL async) = 0;
  virtual HRESULT get_async(VARIANT_BOOL* async) = 0;
  // Replaces the document by the one parsed from `text`. S_OK and
  // VARIANT_TRUE on success; S_FALSE and VARIANT_FALSE (the document left
  // empty) for text that is not one well-formed element with optional
  // declaration, comments and processing instructions, or that carries a
  // document type declaration.
  virtual HRESULT raw_loadXML(BSTR text, VARIANT_BOOL* successful) = 0;
  // The same from a local file (at most 64 MiB) named by a VT_BSTR; the
  // file's encoding is taken from its byte-order mark or its declaration
  // (any encoding the C library converts, windows-1251 included). S_FALSE
  // and VARIANT_FALSE when it cannot be read, converted or parsed.
  virtual HRESULT raw_load(VARIANT source, VARIANT_BOOL* successful) = 0;
  // New nodes that belong to the document but are not in its tree yet.
  virtual HRESULT raw_createElement(BSTR tagName, IXMLDOMElement** element) = 0;
  virtual HRESULT raw_createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
  virtual HRESULT raw_createTextNode(BSTR data, IXMLDOMText** text) = 0;
  // NODE_ELEMENT, NODE_ATTRIBUTE or NODE_TEXT (as VT_I4); a namespace URI
  // other than the empty text is refused with E_INVALIDARG.
  virtual HRESULT raw_createNode(VARIANT type, BSTR name, BSTR namespaceURI,
                                 IXMLDOMNode** node) = 0;

  IXMLDOMElementPtr GetdocumentElement();
  void Putasync(VARIANT_BOOL async);
  VARIANT_BOOL loadXML(const OLECHAR* text);
  VARIANT_BOOL load(const VARIANT& source);
  IXMLDOMElementPtr createElement(const OLECHAR* tagName);
  IXMLDOMAttributePtr createAttribute(const OLECHAR* name);
  IXMLDOMTextPtr createTextNode(const OLECHAR* data);
  IXMLDOMNodePtr createNode(const VARIANT& type, const OLECHAR* name, const OLECHAR* namespaceURI);
};

struct IXMLDOMDocument2 : IXMLDOMDocument {
  // "SelectionLanguage" ("XPath" or "XSLPattern": both select with XPath
  // here); other properties give E_INVALIDARG.
  virtual HRESULT raw_setProperty(BSTR name, VARIANT value) = 0;

  void setProperty(const OLECHAR* name, const VARIANT& value);
};

// The document class of MSXML 3.0.
struct DOMDocument30;
extern const CLSID CLSID_DOMDocument30;

// Creates a new, empty document of class `clsid` and hands out the
// interface `iid` of it: REGDB_E_CLASSNOTREG for another class,
// E_NOINTERFACE for an interface it does not have.
HRESULT CreateDOMDocument(REFCLSID clsid, REFIID iid, void** out);

// The smart pointer of the document, with the creation of the import
// library's pointer types.
class IXMLDOMDocument2Ptr : public CComPtr<IXMLDOMDocument2> {
 public:
  IXMLDOMDocument2Ptr() = default;
  // Creates the document at once; raises _com_error when that fails.
  explicit IXMLDOMDocument2Ptr(REFCLSID clsid);
  HRESULT CreateInstance(REFCLSID clsid);
};

}  // namespace MSXML2

KALVEX_DECLARE_UUID(MSXML2::IXMLDOMNode, "2933BF80-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMNodeList, "2933BF82-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMNamedNodeMap, "2933BF83-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMAttribute, "2933BF85-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMElement, "2933BF86-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMText, "2933BF87-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMDocument, "2933BF81-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::IXMLDOMDocument2, "2933BF95-7B36-11D2-B20E-00C04F983E60");
KALVEX_DECLARE_UUID(MSXML2::DOMDocument30, "F5078F32-C551-11D3-89B9-0000F81FE221");
