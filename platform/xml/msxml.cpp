/*
 * Implements the MSXML DOM interfaces over pugixml trees. A document and the nodes, lists and maps
 * obtained from it share one TreeState, which lives until the last of them is released; they hold
 * only light pugixml handles into it. Loading builds a new TreeState and switches the document to
 * it, so older wrappers stay usable but belong to another tree. The raw methods return HRESULTs,
 * and the wrappers at the end turn failures into _com_error. Nothing here locks a tree, so threads
 * that share one must take turns.
 */
#include "platform/xml/msxml.h"

#include <atomic>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <iconv.h>

#include <pugixml.hpp>

#include "platform/base/file.h"
#include "platform/com/unicode.h"

namespace MSXML2 {
namespace {

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

// One parsed tree. Nodes that belong to the document but are not (or no
// longer) in its tree live under `holder`, an element child of the document
// node that no navigation, selection or serialisation shows; so no pugixml
// node is ever freed while a wrapper may still point at it.
struct TreeState {
  pugi::xml_document doc;
  // Null until a node is created or replaced text is set aside; a document that is only read never
  // gets one.
  pugi::xml_node holder;

  pugi::xml_node Holder() {
    // It is appended at the moment of first need, so it can stand before or after the real root.
    // Code that walks the document's children must skip it wherever it occurs.
    if (!holder) holder = doc.append_child(kHolderName);
    return holder;
  }
  bool IsHolder(const pugi::xml_node& n) const { return holder && n == holder; }
  // True when `n` is in the holder's subtree.
  bool IsDetached(pugi::xml_node n) const {
    // Without a holder nothing can be detached; otherwise the walk up to the document costs one
    // step per level.
    if (!holder) return false;
    for (; n; n = n.parent()) {
      if (n == holder) return true;
    }
    return false;
  }
  // IsValidName refuses characters below 0x20, so raw_createElement cannot make an element with
  // this name.
  static constexpr const char* kHolderName = "\x01";
};
using State = std::shared_ptr<TreeState>;

// A null BSTR counts as empty text. The length comes from SysStringLen, so zeros inside the text
// do not cut it short.
std::string ToUtf8(BSTR text) { return Utf16ToUtf8(std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text))); }

// On success the caller owns the new string and frees it with SysFreeString.
HRESULT ToBstr(std::string_view utf8, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::u16string wide = Utf8ToUtf16(utf8);
  *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsXmlSpace(text[first])) ++first;
  while (last > first && IsXmlSpace(text[last - 1])) --last;
  // Text of nothing but white space leaves first equal to last and gives an empty string.
  return text.substr(first, last - first);
}

// A conservative check of an XML name: not empty, no white space and none of
// the characters that end or delimit names.
bool IsValidName(const std::string& name) {
  if (name.empty()) return false;
  if ((name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    // The cast keeps bytes from 0x80 up, which make up non-ASCII letters in UTF-8, from counting
    // as negative and so as below 0x20.
    if (IsXmlSpace(c) || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '=' ||
        c == '/' || c == '\0' || c == '?' || c == '!' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// Walks the subtree without recursion, so that a deeply nested answer
// cannot exhaust the stack.
void CollectText(const pugi::xml_node& root, const TreeState& state, std::string& out) {
  // Goes down into elements, then across, and climbs when there is no next sibling. For an element
  // holding x, a child b with y, and z, it takes x, enters b for y, climbs back to b, takes z and
  // stops at the root: "xyz". Comments and processing instructions add nothing.
  pugi::xml_node n = root.first_child();
  while (n && n != root) {
    bool descend = false;
    if (state.IsHolder(n)) {
      // skipped with its subtree
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      out += n.value();
    } else if (n.type() == pugi::node_element && n.first_child()) {
      descend = true;
    }
    if (descend) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

std::string Serialise(const pugi::xml_node& node) {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks.
  node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

std::string EscapeAttribute(const std::string& value) {
  std::string out;
  // Each character is looked at once, so the ampersands of inserted entities are not escaped
  // again.
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// What every node of this module lets the others see of it.
class NodeAccess {
 public:
  virtual ~NodeAccess() = default;
  // Two nodes belong to the same tree exactly when these pointers are equal.
  virtual const State& GetState() const = 0;
  // Attributes return an empty node here, which raw_appendChild refuses.
  virtual pugi::xml_node GetNode() const = 0;
};

// Declared ahead because the list and tree classes hand out wrappers whose own classes come later.
// Both functions return an object whose single reference belongs to the caller, or null when
// memory runs out.
IXMLDOMNode* MakeNode(const State& state, const pugi::xml_node& node);
IXMLDOMNode* MakeAttribute(const State& state, const pugi::xml_node& owner,
                           const pugi::xml_attribute& attribute);

// Passes the caller's reference on, or releases it when there is nowhere to put it. No object
// gives S_FALSE, which is a success code, so the throwing wrappers return an empty pointer for it.
template <class I>
HRESULT HandOut(I* object, I** out) {
  if (out == nullptr) {
    if (object != nullptr) object->Release();
    return E_POINTER;
  }
  *out = object;
  return object == nullptr ? S_FALSE : S_OK;
}

template <class Base>
class RefCounted : public Base {
 public:
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local because the object must not be touched after the delete,
    // and another thread may change the member meanwhile.
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  virtual ~RefCounted() = default;

 private:
  // Starts at one: whoever creates the object owns that reference.
  std::atomic<ULONG> m_refs{1};
};

// A selection or child list: the nodes as pugixml handles.
class NodeList final : public RefCounted<IXMLDOMNodeList> {
 public:
  // The list is a snapshot: nodes added to the tree later do not show up in it.
  NodeList(State state, std::vector<pugi::xpath_node> nodes)
      : m_state(std::move(state)), m_nodes(std::move(nodes)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == uuidof<IXMLDOMNodeList>()) {
      *out = static_cast<IXMLDOMNodeList*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    *length = static_cast<LONG>(m_nodes.size());
    return S_OK;
  }
  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    // A negative or too large index is no error but S_FALSE with a null item; raw_nextNode uses
    // this as its end mark.
    if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return S_FALSE;
    // An xpath_node holds either a node or an attribute together with its element, so the kind
    // must be tested first.
    const pugi::xpath_node& n = m_nodes[static_cast<size_t>(index)];
    *item = n.attribute() ? MakeAttribute(m_state, n.parent(), n.attribute()) : MakeNode(m_state, n.node());
    return *item == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_nextNode(IXMLDOMNode** next) override {
    HRESULT hr = get_item(static_cast<LONG>(m_next), next);
    // The position moves only on S_OK, so calls past the end keep answering S_FALSE.
    if (hr == S_OK) ++m_next;
    return hr;
  }
  HRESULT raw_reset() override {
    m_next = 0;
    return S_OK;
  }

 private:
  // Keeps the tree alive, which the bare handles in m_nodes do not.
  State m_state;
  std::vector<pugi::xpath_node> m_nodes;
  size_t m_next = 0;
};

// Runs an XPath query and appends the matches to result in document order. A malformed query, or
// one that does not yield nodes, such as count(//a), ends in E_FAIL.
HRESULT Select(const State& state, const pugi::xpath_node& context, bool contextDetached, BSTR query,
               std::vector<pugi::xpath_node>& result) {
  std::string text = ToUtf8(query);
  try {
    pugi::xpath_query compiled(text.c_str());
    pugi::xpath_node_set set = compiled.evaluate_node_set(context);
    // Without sorting, the first entry need not be the first match in the document, and
    // raw_selectSingleNode takes the first entry.
    set.sort();
    for (const pugi::xpath_node& n : set) {
      pugi::xml_node owner = n.attribute() ? n.parent() : n.node();
      // The document node itself is left out, so the query "/" gives an empty result.
      if (owner.type() == pugi::node_document) continue;
      // A query such as //a also reaches what is under the holder, since that is a child of the
      // document node. Such matches are kept only when the context is itself detached, so that a
      // newly created element can search its own children.
      if (!contextDetached && state->IsDetached(owner)) continue;
      result.push_back(n);
    }
    return S_OK;
  } catch (const pugi::xpath_exception&) {
    return E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The methods of IXMLDOMNode for the nodes of the tree (elements, text,
// comments, processing instructions and the document itself).
template <class I>
class TreeNode : public RefCounted<I>, public NodeAccess {
 public:
  // The shared state must be the one that owns the node; the handle alone keeps nothing alive.
  TreeNode(State state, pugi::xml_node node) : m_state(std::move(state)), m_node(node) {}

  const State& GetState() const override { return m_state; }
  pugi::xml_node GetNode() const override { return m_node; }

  HRESULT get_nodeName(BSTR* name) override {
    switch (m_node.type()) {
      case pugi::node_element:
      case pugi::node_pi:
        return ToBstr(m_node.name(), name);
      case pugi::node_declaration: return ToBstr("xml", name);
      case pugi::node_pcdata: return ToBstr("#text", name);
      case pugi::node_cdata: return ToBstr("#cdata-section", name);
      case pugi::node_comment: return ToBstr("#comment", name);
      case pugi::node_document: return ToBstr("#document", name);
      default: return ToBstr("", name);
    }
  }
  HRESULT get_nodeType(DOMNodeType* type) override {
    if (type == nullptr) return E_POINTER;
    switch (m_node.type()) {
      case pugi::node_element: *type = NODE_ELEMENT; break;
      case pugi::node_pcdata: *type = NODE_TEXT; break;
      case pugi::node_cdata: *type = NODE_CDATA_SECTION; break;
      case pugi::node_comment: *type = NODE_COMMENT; break;
      case pugi::node_pi:
      // The XML declaration is reported as a processing instruction, with "xml" as its name.
      case pugi::node_declaration: *type = NODE_PROCESSING_INSTRUCTION; break;
      case pugi::node_document: *type = NODE_DOCUMENT; break;
      default: *type = NODE_INVALID;
    }
    return S_OK;
  }
  HRESULT get_nodeValue(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // The variant is output only: it is initialised, not cleared, so whatever the caller left in
    // it is not freed.
    VariantInit(value);
    switch (m_node.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
      case pugi::node_comment:
      case pugi::node_pi: {
        value->vt = VT_BSTR;
        HRESULT hr = ToBstr(m_node.value(), &value->bstrVal);
        // If the string could not be made, the type goes back to empty so that the caller's
        // VariantClear does not try to free one.
        if (FAILED(hr)) value->vt = VT_EMPTY;
        return hr;
      }
      default: value->vt = VT_NULL; return S_OK;
    }
  }
  HRESULT get_parentNode(IXMLDOMNode** parent) override {
    pugi::xml_node p = m_node.parent();
    // Nodes under the holder look parentless to callers, although pugixml gives them a parent.
    if (!p || m_state->IsHolder(p)) return HandOut<IXMLDOMNode>(nullptr, parent);
    return HandOut(MakeNode(m_state, p), parent);
  }
  HRESULT get_childNodes(IXMLDOMNodeList** children) override {
    if (children == nullptr) return E_POINTER;
    std::vector<pugi::xpath_node> nodes;
    for (pugi::xml_node c = m_node.first_child(); c; c = c.next_sibling()) {
      if (!m_state->IsHolder(c)) nodes.emplace_back(c);
    }
    *children = new (std::nothrow) NodeList(m_state, std::move(nodes));
    return *children == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    pugi::xml_node c = m_node.first_child();
    // One step is enough, because a tree has only one holder.
    if (c && m_state->IsHolder(c)) c = c.next_sibling();
    return HandOut(c ? MakeNode(m_state, c) : nullptr, child);
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    pugi::xml_node s;
    // The holder's children are unrelated to each other; without this test one newly created node
    // would show up as the sibling of another.
    if (!m_state->IsHolder(m_node.parent())) {
      s = m_node.next_sibling();
      if (s && m_state->IsHolder(s)) s = s.next_sibling();
    }
    return HandOut(s ? MakeNode(m_state, s) : nullptr, sibling);
  }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override;
  HRESULT raw_appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override {
    if (outNewChild != nullptr) *outNewChild = nullptr;
    // Gives null for a null argument and for a node implemented elsewhere; both are refused.
    auto* access = dynamic_cast<NodeAccess*>(newChild);
    // pugixml can move nodes only within one document. Nodes obtained before the document was
    // loaded again belong to the old tree and are refused as well.
    if (access == nullptr || access->GetState() != m_state) return E_INVALIDARG;
    pugi::xml_node child = access->GetNode();
    if (!child || child.type() == pugi::node_document) return E_INVALIDARG;
    // The walk starts at this node, so a node can be appended neither to itself nor to one of its
    // descendants, which would close a loop.
    for (pugi::xml_node a = m_node; a; a = a.parent()) {
      if (a == child) return E_INVALIDARG;
    }
    if (m_node.type() == pugi::node_document) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return E_FAIL;
      if (child.type() == pugi::node_element) {
        for (pugi::xml_node c = m_node.first_child(); c; c = c.next_sibling()) {
          // A document takes one root element. Appending the present root again is allowed, and
          // the holder is not counted.
          if (c.type() == pugi::node_element && !m_state->IsHolder(c) && c != child) return E_FAIL;
        }
      }
    }
    pugi::xml_node moved;
    if (child.parent() == m_node && !child.next_sibling()) {
      moved = child;  // already the last child
    } else {
      // The same pugixml node is relinked, not copied, so wrappers that already point at the child
      // stay right.
      moved = m_node.append_move(child);
    }
    if (!moved) return E_FAIL;
    if (outNewChild != nullptr) {
      *outNewChild = newChild;
      // The caller gets back the wrapper it passed in, with a reference of its own.
      newChild->AddRef();
    }
    return S_OK;
  }
  HRESULT get_text(BSTR* text) override {
    if (m_node.type() == pugi::node_element || m_node.type() == pugi::node_document) {
      std::string all;
      // Only the two ends of the joined text are trimmed: " x " followed by "y " gives "x y".
      // Other node types return their value untouched.
      CollectText(m_node, *m_state, all);
      return ToBstr(Trim(all), text);
    }
    return ToBstr(m_node.value(), text);
  }
  HRESULT put_text(BSTR text) override {
    std::string value = ToUtf8(text);
    if (m_node.type() == pugi::node_element) {
      // The old children leave the tree but stay alive for their wrappers.
      while (pugi::xml_node c = m_node.first_child()) {
        // Each move takes the child out of this element, so first_child yields the next one and
        // the loop ends.
        if (!m_state->Holder().append_move(c)) return E_FAIL;
      }
      // Empty text leaves the element with no child at all, not with an empty text node.
      if (!value.empty()) {
        pugi::xml_node t = m_node.append_child(pugi::node_pcdata);
        if (!t || !t.set_value(value.c_str())) return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    if (m_node.type() == pugi::node_document) return E_FAIL;
    // pugixml refuses a value on node types that have none, such as the XML declaration; that
    // becomes E_FAIL.
    return m_node.set_value(value.c_str()) ? S_OK : E_FAIL;
  }
  HRESULT get_xml(BSTR* xml) override {
    // Only the document can contain the holder, so other nodes are printed in one go and the
    // document child by child.
    if (m_node.type() != pugi::node_document) return ToBstr(Serialise(m_node), xml);
    std::string all;
    for (pugi::xml_node c = m_node.first_child(); c; c = c.next_sibling()) {
      if (!m_state->IsHolder(c)) all += Serialise(c);
    }
    return ToBstr(all, xml);
  }
  HRESULT raw_selectNodes(BSTR query, IXMLDOMNodeList** result) override {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    std::vector<pugi::xpath_node> nodes;
    HRESULT hr = Select(m_state, pugi::xpath_node(m_node), m_state->IsDetached(m_node), query, nodes);
    if (FAILED(hr)) return hr;
    *result = new (std::nothrow) NodeList(m_state, std::move(nodes));
    // No match still gives S_OK with an empty list, unlike raw_selectSingleNode, which answers
    // S_FALSE and null.
    return *result == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_selectSingleNode(BSTR query, IXMLDOMNode** result) override {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    std::vector<pugi::xpath_node> nodes;
    HRESULT hr = Select(m_state, pugi::xpath_node(m_node), m_state->IsDetached(m_node), query, nodes);
    if (FAILED(hr)) return hr;
    if (nodes.empty()) return S_FALSE;
    const pugi::xpath_node& n = nodes.front();
    *result = n.attribute() ? MakeAttribute(m_state, n.parent(), n.attribute()) : MakeNode(m_state, n.node());
    return *result == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 protected:
  HRESULT AnswerQuery(REFIID iid, void** out, std::initializer_list<IID> extra) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool known = iid == IID_IUnknown || iid == uuidof<IXMLDOMNode>();
    for (const IID& e : extra) known = known || iid == e;
    if (!known) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    // The base class depends on the template parameter, so the name is found only through this->.
    this->AddRef();
    return S_OK;
  }

  // Keeps the tree behind m_node alive. The two must change together, as Document::Replace does,
  // since a handle has no meaning with another tree's state.
  State m_state;
  pugi::xml_node m_node;
};

// A live view of one element's attributes: each call reads the element again, so changes made
// elsewhere show at once, unlike in a NodeList.
class NamedNodeMap final : public RefCounted<IXMLDOMNamedNodeMap> {
 public:
  NamedNodeMap(State state, pugi::xml_node owner) : m_state(std::move(state)), m_owner(owner) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == uuidof<IXMLDOMNamedNodeMap>()) {
      *out = static_cast<IXMLDOMNamedNodeMap*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT raw_getNamedItem(BSTR name, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    pugi::xml_attribute a = m_owner.attribute(ToUtf8(name).c_str());
    if (!a) return S_FALSE;
    *item = MakeAttribute(m_state, m_owner, a);
    return *item == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_setNamedItem(IXMLDOMNode* item, IXMLDOMNode** result) override;
  HRESULT raw_removeNamedItem(BSTR name, IXMLDOMNode** removed) override;
  HRESULT get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    LONG count = 0;
    // pugixml keeps attributes as a linked list, so both counting and access by index walk it from
    // the start.
    for (pugi::xml_attribute a = m_owner.first_attribute(); a; a = a.next_attribute()) ++count;
    *length = count;
    return S_OK;
  }
  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    LONG i = 0;
    // A negative index matches nothing and, like one past the end, falls through to S_FALSE.
    for (pugi::xml_attribute a = m_owner.first_attribute(); a; a = a.next_attribute(), ++i) {
      if (i == index) {
        *item = MakeAttribute(m_state, m_owner, a);
        return *item == nullptr ? E_OUTOFMEMORY : S_OK;
      }
    }
    return S_FALSE;
  }

 private:
  State m_state;
  pugi::xml_node m_owner;
};

template <class I>
HRESULT TreeNode<I>::get_attributes(IXMLDOMNamedNodeMap** attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  // Nodes other than elements have no map: S_FALSE and null, so callers must test the pointer.
  if (m_node.type() != pugi::node_element) return S_FALSE;
  *attributes = new (std::nothrow) NamedNodeMap(m_state, m_node);
  return *attributes == nullptr ? E_OUTOFMEMORY : S_OK;
}

class ElementNode final : public TreeNode<IXMLDOMElement> {
 public:
  using TreeNode::TreeNode;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return AnswerQuery(iid, out, {uuidof<IXMLDOMElement>()});
  }
  HRESULT get_tagName(BSTR* name) override { return ToBstr(m_node.name(), name); }
  HRESULT raw_getAttribute(BSTR name, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    pugi::xml_attribute a = m_node.attribute(ToUtf8(name).c_str());
    if (!a) {
      // A missing attribute is VT_NULL with S_FALSE; one that is present but empty is a VT_BSTR
      // with S_OK.
      value->vt = VT_NULL;
      return S_FALSE;
    }
    value->vt = VT_BSTR;
    HRESULT hr = ToBstr(a.value(), &value->bstrVal);
    if (FAILED(hr)) value->vt = VT_EMPTY;
    return hr;
  }
  HRESULT raw_setAttribute(BSTR name, VARIANT value) override {
    std::string n = ToUtf8(name);
    if (!IsValidName(n)) return E_FAIL;
    CComVariant text;
    // Numbers and other types are turned into text first, so a VT_I4 of 5 is stored as "5". The
    // result goes into a separate variant and the caller's value stays as it is.
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    pugi::xml_attribute a = m_node.attribute(n.c_str());
    // An existing attribute is reused, so the name stays unique on the element and wrappers of the
    // attribute see the new value.
    if (!a) a = m_node.append_attribute(n.c_str());
    return a && a.set_value(ToUtf8(text.bstrVal).c_str()) ? S_OK : E_OUTOFMEMORY;
  }
};

// MakeNode uses this class for CDATA sections as well as for plain text.
class TextNode final : public TreeNode<IXMLDOMText> {
 public:
  using TreeNode::TreeNode;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return AnswerQuery(iid, out, {uuidof<IXMLDOMText>()});
  }
};

// Wraps what has no interface of its own here: comments, processing instructions and the XML
// declaration.
class OtherNode final : public TreeNode<IXMLDOMNode> {
 public:
  using TreeNode::TreeNode;
  HRESULT QueryInterface(REFIID iid, void** out) override { return AnswerQuery(iid, out, {}); }
};

// An attribute: on an element (owner and attribute set), or created by the
// document and not yet set on any element (name and value kept here).
class AttributeNode final : public RefCounted<IXMLDOMAttribute>, public NodeAccess {
 public:
  AttributeNode(State state, pugi::xml_node owner, pugi::xml_attribute attribute)
      : m_state(std::move(state)), m_owner(owner), m_attribute(attribute) {}
  AttributeNode(State state, std::string name)
      : m_state(std::move(state)), m_name(std::move(name)) {}

  const State& GetState() const override { return m_state; }
  pugi::xml_node GetNode() const override { return {}; }
  bool IsAttached() const { return static_cast<bool>(m_attribute); }
  pugi::xml_node Owner() const { return m_owner; }
  // Once attached, name and value are read from the tree on each call, so a change made through
  // the element is seen here too.
  std::string Name() const { return IsAttached() ? m_attribute.name() : m_name; }
  std::string Value() const { return IsAttached() ? m_attribute.value() : m_value; }
  // From here on the tree supplies name and value; m_name and m_value are no longer read.
  void Attach(pugi::xml_node owner, pugi::xml_attribute attribute) {
    m_owner = owner;
    m_attribute = attribute;
  }
  // Takes its own strings, because after the removal the tree no longer holds the text.
  void Detach(std::string name, std::string value) {
    m_name = std::move(name);
    m_value = std::move(value);
    m_owner = pugi::xml_node();
    m_attribute = pugi::xml_attribute();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != uuidof<IXMLDOMNode>() && iid != uuidof<IXMLDOMAttribute>()) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IXMLDOMAttribute*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT get_nodeName(BSTR* name) override { return ToBstr(Name(), name); }
  HRESULT get_nodeType(DOMNodeType* type) override {
    if (type == nullptr) return E_POINTER;
    *type = NODE_ATTRIBUTE;
    return S_OK;
  }
  HRESULT get_nodeValue(VARIANT* value) override { return get_value(value); }
  // An attribute is not a child of its element, so it reports no parent even when attached.
  HRESULT get_parentNode(IXMLDOMNode** parent) override { return HandOut<IXMLDOMNode>(nullptr, parent); }
  HRESULT get_childNodes(IXMLDOMNodeList** children) override {
    if (children == nullptr) return E_POINTER;
    *children = new (std::nothrow) NodeList(m_state, {});
    return *children == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return HandOut<IXMLDOMNode>(nullptr, child); }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override { return HandOut<IXMLDOMNode>(nullptr, sibling); }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override {
    return HandOut<IXMLDOMNamedNodeMap>(nullptr, attributes);
  }
  HRESULT raw_appendChild(IXMLDOMNode*, IXMLDOMNode** outNewChild) override {
    if (outNewChild != nullptr) *outNewChild = nullptr;
    return E_FAIL;
  }
  HRESULT get_text(BSTR* text) override { return ToBstr(Value(), text); }
  HRESULT put_text(BSTR text) override {
    std::string value = ToUtf8(text);
    if (!IsAttached()) {
      m_value = std::move(value);
      return S_OK;
    }
    return m_attribute.set_value(value.c_str()) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_xml(BSTR* xml) override { return ToBstr(Name() + "=\"" + EscapeAttribute(Value()) + "\"", xml); }
  HRESULT raw_selectNodes(BSTR query, IXMLDOMNodeList** result) override {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    std::vector<pugi::xpath_node> nodes;
    // An unattached attribute has no place in the tree to search from, so its result is an empty
    // list.
    if (IsAttached()) {
      // The element goes along with the attribute because pugixml needs it to walk upwards from
      // there.
      HRESULT hr = Select(m_state, pugi::xpath_node(m_attribute, m_owner), m_state->IsDetached(m_owner), query, nodes);
      if (FAILED(hr)) return hr;
    }
    *result = new (std::nothrow) NodeList(m_state, std::move(nodes));
    return *result == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_selectSingleNode(BSTR query, IXMLDOMNode** result) override {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    CComPtr<IXMLDOMNodeList> list;
    HRESULT hr = raw_selectNodes(query, &list);
    if (FAILED(hr)) return hr;
    // An empty list answers S_FALSE and null, the same result as on tree nodes.
    return list->get_item(0, result);
  }
  HRESULT get_name(BSTR* name) override { return ToBstr(Name(), name); }
  HRESULT get_value(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    value->vt = VT_BSTR;
    HRESULT hr = ToBstr(Value(), &value->bstrVal);
    if (FAILED(hr)) value->vt = VT_EMPTY;
    return hr;
  }
  HRESULT put_value(VARIANT value) override {
    CComVariant text;
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    // All changes of value pass through put_text, which writes either to the tree or to m_value.
    return FAILED(hr) ? hr : put_text(text.bstrVal);
  }

 private:
  State m_state;
  pugi::xml_node m_owner;
  pugi::xml_attribute m_attribute;
  std::string m_name;
  std::string m_value;
};

HRESULT NamedNodeMap::raw_setNamedItem(IXMLDOMNode* item, IXMLDOMNode** result) {
  if (result != nullptr) *result = nullptr;
  auto* attribute = dynamic_cast<AttributeNode*>(item);
  if (attribute == nullptr || attribute->GetState() != m_state) return E_INVALIDARG;
  if (attribute->IsAttached()) {
    // Setting an attribute again on its own element changes nothing. One that sits on another
    // element is refused and must be removed there first.
    if (attribute->Owner() != m_owner) return E_INVALIDARG;
  } else {
    std::string name = attribute->Name();
    pugi::xml_attribute a = m_owner.attribute(name.c_str());
    // If the element already has an attribute of this name, its value is overwritten and both
    // wrappers then stand for the same attribute.
    if (!a) a = m_owner.append_attribute(name.c_str());
    if (!a || !a.set_value(attribute->Value().c_str())) return E_OUTOFMEMORY;
    // After this, a change through the wrapper goes straight to the element.
    attribute->Attach(m_owner, a);
  }
  if (result != nullptr) {
    *result = item;
    item->AddRef();
  }
  return S_OK;
}

HRESULT NamedNodeMap::raw_removeNamedItem(BSTR name, IXMLDOMNode** removed) {
  if (removed != nullptr) *removed = nullptr;
  std::string n = ToUtf8(name);
  pugi::xml_attribute a = m_owner.attribute(n.c_str());
  if (!a) return S_FALSE;
  // The value must be copied before the removal, which frees the attribute's storage.
  std::string value = a.value();
  m_owner.remove_attribute(a);
  if (removed != nullptr) {
    // The caller receives a new wrapper that stands on its own with the old name and value, ready
    // to be set on an element of the same tree.
    auto* detached = new (std::nothrow) AttributeNode(m_state, n);
    if (detached == nullptr) return E_OUTOFMEMORY;
    detached->Detach(n, value);
    *removed = detached;
  }
  return S_OK;
}

// Fragment mode keeps text beside the root, so that such text is refused.

constexpr size_t kMaxFileSize = 64u << 20;

// Changes only A to Z, whatever the locale, so encoding names compare the same everywhere.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The encoding named by the XML declaration at the start of `bytes`, lower
// case, or "" when there is none.
std::string DeclaredEncoding(const std::string& bytes) {
  if (bytes.compare(0, 5, "<?xml") != 0) return {};
  size_t end = bytes.find("?>");
  // Only a declaration that closes near the start is considered; otherwise no encoding is taken
  // from it.
  if (end == std::string::npos || end > 1024) return {};
  std::string declaration = bytes.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string::npos) return {};
  size_t quote = declaration.find_first_of("\"'", at);
  if (quote == std::string::npos) return {};
  // The closing quote must be of the same kind as the opening one. A declaration with
  // encoding="Windows-1252" gives windows-1252.
  size_t close = declaration.find(declaration[quote], quote + 1);
  if (close == std::string::npos) return {};
  return LowerAscii(declaration.substr(quote + 1, close - quote - 1));
}

// Converts `bytes` from `encoding` to UTF-8 with the C library's iconv;
// false for an encoding it does not know or bytes that are not in it.
bool ConvertToUtf8(const std::string& bytes, const std::string& encoding, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A UTF-8 character takes at most four bytes, so four output bytes for each input byte leave
  // room to convert in one call.
  out.assign(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  // Input left over counts as failure too. The result is stored first so that the descriptor is
  // closed either way.
  bool ok = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  ::iconv_close(cd);
  if (!ok) return false;
  // Cuts off the unused tail: 100 input bytes get a buffer of 416, and if 306 are left, 110
  // remain.
  out.resize(out.size() - outLeft);
  return true;
}

// Parses a file's bytes: by their byte-order mark or declared encoding as
// pugixml reads them (UTF-8, UTF-16, UTF-32, Latin-1), any other declared
// encoding through iconv.
pugi::xml_parse_result ParseFileBytes(pugi::xml_document& doc, const std::string& bytes, unsigned flags) {
  static const char* const kNative[] = {"", "utf-8", "utf8", "utf-16", "utf-32", "iso-8859-1", "latin1", "us-ascii", "ascii"};
  // The marks of UTF-8 and little- or big-endian UTF-16 start with 0xEF, 0xFF or 0xFE. When there
  // is one, it decides and the declared name is not read.
  bool bom = bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) >= 0xEF);
  std::string encoding = bom ? std::string() : DeclaredEncoding(bytes);
  for (const char* native : kNative) {
    if (encoding == native) return doc.load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_auto);
  }
  std::string utf8;
  if (!ConvertToUtf8(bytes, encoding, utf8)) {
    // A result with an error status tests as false, so AcceptParsed refuses it like a syntax
    // error.
    pugi::xml_parse_result failed;
    failed.status = pugi::status_io_error;
    return failed;
  }
  // The encoding is stated outright because the converted text still carries a declaration that
  // names the old one.
  return doc.load_buffer(utf8.data(), utf8.size(), flags, pugi::encoding_utf8);
}

// Fragment mode and the doctype flag make pugixml keep stray text and a document type as nodes,
// where AcceptParsed can see and refuse them. Fragment mode also lets a document without a root
// parse, so the root count must be checked afterwards.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration | pugi::parse_fragment |
                                 pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;

// A parsed document is accepted only when it has exactly one root element,
// no document type declaration (so no entity can be declared, let alone
// expanded) and nothing but comments, processing instructions and the
// declaration beside its root.
bool AcceptParsed(const pugi::xml_parse_result& result, const pugi::xml_document& doc) {
  if (!result) return false;
  int roots = 0;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_element: ++roots; break;
      case pugi::node_comment:
      case pugi::node_pi:
      case pugi::node_declaration: break;
      // Reached by a document type, by text and by CDATA beside the root.
      default: return false;
    }
  }
  return roots == 1;
}

class Document final : public TreeNode<IXMLDOMDocument2> {
 public:
  // The document handle can be taken only once m_state exists, so the base starts with an empty
  // node and the body fills it in.
  Document() : TreeNode(std::make_shared<TreeState>(), {}) { m_node = m_state->doc; }
  // A further wrapper over an existing tree, made when a caller asks for the parent of a top-level
  // node. Loading through one wrapper does not move the others to the new tree.
  explicit Document(State state) : TreeNode(std::move(state), {}) { m_node = m_state->doc; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return AnswerQuery(iid, out, {uuidof<IXMLDOMDocument>(), uuidof<IXMLDOMDocument2>()});
  }
  HRESULT get_documentElement(IXMLDOMElement** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    for (pugi::xml_node c = m_node.first_child(); c; c = c.next_sibling()) {
      // The holder is an element as well and may come first, so it must be passed over to find the
      // real root.
      if (c.type() == pugi::node_element && !m_state->IsHolder(c)) {
        *element = new (std::nothrow) ElementNode(m_state, c);
        return *element == nullptr ? E_OUTOFMEMORY : S_OK;
      }
    }
    return S_FALSE;
  }
  HRESULT put_async(VARIANT_BOOL async) override {
    // The value is only remembered: a load is always finished when raw_load returns.
    m_async = async;
    return S_OK;
  }
  HRESULT get_async(VARIANT_BOOL* async) override {
    if (async == nullptr) return E_POINTER;
    *async = m_async;
    return S_OK;
  }
  HRESULT raw_loadXML(BSTR text, VARIANT_BOOL* successful) override {
    std::string utf8 = ToUtf8(text);
    return Replace(
        [&](pugi::xml_document& doc) {
          // The text has already been converted to UTF-8, so an encoding named in its declaration
          // plays no part.
          return doc.load_buffer(utf8.data(), utf8.size(), kParseFlags, pugi::encoding_utf8);
        },
        successful);
  }
  HRESULT raw_load(VARIANT source, VARIANT_BOOL* successful) override {
    // Only a path in a string is taken. Another type is an error, whereas a file that cannot be
    // read or parsed gives S_FALSE.
    if (source.vt != VT_BSTR) {
      if (successful != nullptr) *successful = VARIANT_FALSE;
      return E_INVALIDARG;
    }
    std::string path = ToUtf8(source.bstrVal);
    return Replace(
        [&](pugi::xml_document& doc) {
          // Regular files only, read whole under the cap: a device or a
          // FIFO would never end or would block the caller.
          std::string bytes;
          // Any failure to read, for whatever reason, is reported as an unsuccessful parse and
          // leaves the document empty.
          if (FAILED(platform::base::ReadRegularFile(path, bytes, kMaxFileSize))) {
            pugi::xml_parse_result failed;
            failed.status = pugi::status_file_not_found;
            return failed;
          }
          return ParseFileBytes(doc, bytes, kParseFlags);
        },
        successful);
  }
  HRESULT raw_createElement(BSTR tagName, IXMLDOMElement** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    std::string name = ToUtf8(tagName);
    if (!IsValidName(name)) return E_FAIL;
    // A new element starts under the holder, invisible to navigation, until raw_appendChild moves
    // it. If it is never appended, it stays there as long as the tree does.
    pugi::xml_node n = m_state->Holder().append_child(name.c_str());
    if (!n) return E_OUTOFMEMORY;
    *element = new (std::nothrow) ElementNode(m_state, n);
    return *element == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_createAttribute(BSTR name, IXMLDOMAttribute** attribute) override {
    if (attribute == nullptr) return E_POINTER;
    *attribute = nullptr;
    // Unlike a new element, a new attribute exists only in its wrapper until raw_setNamedItem
    // writes it to an element.
    std::string n = ToUtf8(name);
    if (!IsValidName(n)) return E_FAIL;
    *attribute = new (std::nothrow) AttributeNode(m_state, n);
    return *attribute == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_createTextNode(BSTR data, IXMLDOMText** text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    pugi::xml_node n = m_state->Holder().append_child(pugi::node_pcdata);
    if (!n || !n.set_value(ToUtf8(data).c_str())) return E_OUTOFMEMORY;
    *text = new (std::nothrow) TextNode(m_state, n);
    return *text == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT raw_createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    // Namespaces are not supported, so a URI that is not empty is refused.
    if (SysStringLen(namespaceURI) != 0) return E_INVALIDARG;
    CComVariant kind;
    // Callers may pass the type as another variant that converts to a number, such as a short.
    if (FAILED(VariantChangeType(&kind, &type, 0, VT_I4))) return E_INVALIDARG;
    HRESULT hr = E_INVALIDARG;
    switch (kind.lVal) {
      case NODE_ELEMENT: {
        // The creating call needs a pointer of its own interface type; the assignment afterwards
        // converts it to the base. On failure it stays null and so does the result.
        IXMLDOMElement* e = nullptr;
        hr = raw_createElement(name, &e);
        *node = e;
        break;
      }
      case NODE_ATTRIBUTE: {
        IXMLDOMAttribute* a = nullptr;
        hr = raw_createAttribute(name, &a);
        *node = a;
        break;
      }
      case NODE_TEXT: {
        IXMLDOMText* t = nullptr;
        hr = raw_createTextNode(name, &t);
        *node = t;
        break;
      }
      default: break;
    }
    return hr;
  }
  HRESULT raw_setProperty(BSTR name, VARIANT value) override {
    // Nothing is stored: both language names are accepted, and Select compiles each query as
    // XPath.
    if (ToUtf8(name) != "SelectionLanguage" || value.vt != VT_BSTR) return E_INVALIDARG;
    std::string language = ToUtf8(value.bstrVal);
    return language == "XPath" || language == "XSLPattern" ? S_OK : E_FAIL;
  }

 private:
  // Parses into a new tree, so that nodes of the old one stay valid; on
  // failure the document is left empty.
  template <class Parse>
  HRESULT Replace(Parse parse, VARIANT_BOOL* successful) {
    if (successful == nullptr) return E_POINTER;
    *successful = VARIANT_FALSE;
    State fresh;
    try {
      fresh = std::make_shared<TreeState>();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // The parse works on the new tree while the document still points at the old one.
    pugi::xml_parse_result result = parse(fresh->doc);
    bool ok = AcceptParsed(result, fresh->doc);
    // A refused document may already have nodes in the tree; they are cleared so that callers find
    // it empty.
    if (!ok) fresh->doc.reset();
    // State and node are switched together. The old tree goes away here unless some wrapper still
    // holds it.
    m_state = fresh;
    m_node = m_state->doc;
    // Refused input is a success code with *successful false, so the throwing wrappers do not
    // throw and callers must look at the flag.
    if (!ok) return S_FALSE;
    *successful = VARIANT_TRUE;
    return S_OK;
  }

  VARIANT_BOOL m_async = VARIANT_TRUE;
};

// Each call makes a new wrapper, so two pointers to the same node differ and comparing them does
// not tell whether the nodes are the same.
IXMLDOMNode* MakeNode(const State& state, const pugi::xml_node& node) {
  switch (node.type()) {
    case pugi::node_element: return new (std::nothrow) ElementNode(state, node);
    case pugi::node_pcdata:
    case pugi::node_cdata: return new (std::nothrow) TextNode(state, node);
    case pugi::node_document: return new (std::nothrow) Document(state);
    default: return new (std::nothrow) OtherNode(state, node);
  }
}

IXMLDOMNode* MakeAttribute(const State& state, const pugi::xml_node& owner,
                           const pugi::xml_attribute& attribute) {
  return new (std::nothrow) AttributeNode(state, owner, attribute);
}

}  // namespace

const CLSID CLSID_DOMDocument30 = uuidof<DOMDocument30>();

namespace internal {
HRESULT Check(HRESULT hr, IUnknown* source, REFIID iid) {
  // S_FALSE is not a failure and passes through, which is how the wrappers come to return empty
  // pointers for "nothing there".
  if (FAILED(hr)) _com_issue_errorex(hr, source, iid);
  return hr;
}
}  // namespace internal

HRESULT CreateDOMDocument(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_DOMDocument30)) return REGDB_E_CLASSNOTREG;
  Document* document = new (std::nothrow) Document();
  if (document == nullptr) return E_OUTOFMEMORY;
  // Success adds the caller's reference, and the Release below drops the one from creation. If the
  // interface is refused, that Release deletes the document.
  HRESULT hr = document->QueryInterface(iid, out);
  document->Release();
  return hr;
}

IXMLDOMDocument2Ptr::IXMLDOMDocument2Ptr(REFCLSID clsid) {
  HRESULT hr = CreateInstance(clsid);
  if (FAILED(hr)) throw _com_error(hr);
}

HRESULT IXMLDOMDocument2Ptr::CreateInstance(REFCLSID clsid) {
  // Lets go of the present document first, because its pointer is about to be overwritten.
  Release();
  return CreateDOMDocument(clsid, uuidof<IXMLDOMDocument2>(), reinterpret_cast<void**>(&p));
}

// The wrappers: the raw call, and _com_error when it fails.
using internal::Check;

namespace {
// Makes the BSTR that the raw methods expect, with null read as empty text. As a temporary in the
// call it lives until the raw method has returned, and is then freed.
CComBSTR Text(const OLECHAR* text) {
  CComBSTR b(text == nullptr ? u"" : text);
  if (b.m_str == nullptr) throw _com_error(E_OUTOFMEMORY);
  return b;
}
}  // namespace

#define KALVEX_NODE_IID uuidof<IXMLDOMNode>()

_bstr_t IXMLDOMNode::GetnodeName() {
  BSTR b = nullptr;
  Check(get_nodeName(&b), this, KALVEX_NODE_IID);
  // The false flag makes _bstr_t take over the string instead of copying it, so it is freed
  // exactly once. The other text getters do the same.
  return _bstr_t(b, false);
}
DOMNodeType IXMLDOMNode::GetnodeType() {
  DOMNodeType t = NODE_INVALID;
  Check(get_nodeType(&t), this, KALVEX_NODE_IID);
  return t;
}
// Returns an empty pointer for the document, a root without parent or a detached node; it does not
// throw. Callers must test it before going on.
IXMLDOMNodePtr IXMLDOMNode::GetparentNode() {
  IXMLDOMNodePtr p;
  Check(get_parentNode(&p), this, KALVEX_NODE_IID);
  return p;
}
CComPtr<IXMLDOMNodeList> IXMLDOMNode::GetchildNodes() {
  CComPtr<IXMLDOMNodeList> p;
  Check(get_childNodes(&p), this, KALVEX_NODE_IID);
  return p;
}
IXMLDOMNodePtr IXMLDOMNode::GetfirstChild() {
  IXMLDOMNodePtr p;
  Check(get_firstChild(&p), this, KALVEX_NODE_IID);
  return p;
}
IXMLDOMNodePtr IXMLDOMNode::GetnextSibling() {
  IXMLDOMNodePtr p;
  Check(get_nextSibling(&p), this, KALVEX_NODE_IID);
  return p;
}
// Empty for nodes that are not elements.
CComPtr<IXMLDOMNamedNodeMap> IXMLDOMNode::Getattributes() {
  CComPtr<IXMLDOMNamedNodeMap> p;
  Check(get_attributes(&p), this, KALVEX_NODE_IID);
  return p;
}
// Throws when the move is refused, for example for a node of another tree or a second root
// element.
IXMLDOMNodePtr IXMLDOMNode::appendChild(IXMLDOMNode* newChild) {
  IXMLDOMNodePtr p;
  Check(raw_appendChild(newChild, &p), this, KALVEX_NODE_IID);
  return p;
}
_bstr_t IXMLDOMNode::Gettext() {
  BSTR b = nullptr;
  Check(get_text(&b), this, KALVEX_NODE_IID);
  return _bstr_t(b, false);
}
void IXMLDOMNode::Puttext(const OLECHAR* text) { Check(put_text(Text(text)), this, KALVEX_NODE_IID); }
_bstr_t IXMLDOMNode::Getxml() {
  BSTR b = nullptr;
  Check(get_xml(&b), this, KALVEX_NODE_IID);
  return _bstr_t(b, false);
}
// Without a match the list is empty but not null; a malformed query throws.
CComPtr<IXMLDOMNodeList> IXMLDOMNode::selectNodes(const OLECHAR* query) {
  CComPtr<IXMLDOMNodeList> p;
  Check(raw_selectNodes(Text(query), &p), this, KALVEX_NODE_IID);
  return p;
}
// Without a match the pointer is empty; a malformed query throws.
IXMLDOMNodePtr IXMLDOMNode::selectSingleNode(const OLECHAR* query) {
  IXMLDOMNodePtr p;
  Check(raw_selectSingleNode(Text(query), &p), this, KALVEX_NODE_IID);
  return p;
}

LONG IXMLDOMNodeList::Getlength() {
  LONG n = 0;
  Check(get_length(&n), this, uuidof<IXMLDOMNodeList>());
  return n;
}
// An index out of range gives an empty pointer, not an exception.
IXMLDOMNodePtr IXMLDOMNodeList::Getitem(LONG index) {
  IXMLDOMNodePtr p;
  Check(get_item(index, &p), this, uuidof<IXMLDOMNodeList>());
  return p;
}
// Returns an empty pointer after the last node, so a loop can run until then; reset starts it
// over.
IXMLDOMNodePtr IXMLDOMNodeList::nextNode() {
  IXMLDOMNodePtr p;
  Check(raw_nextNode(&p), this, uuidof<IXMLDOMNodeList>());
  return p;
}
void IXMLDOMNodeList::reset() { Check(raw_reset(), this, uuidof<IXMLDOMNodeList>()); }

IXMLDOMNodePtr IXMLDOMNamedNodeMap::getNamedItem(const OLECHAR* name) {
  IXMLDOMNodePtr p;
  Check(raw_getNamedItem(Text(name), &p), this, uuidof<IXMLDOMNamedNodeMap>());
  return p;
}
// Throws for an attribute that sits on another element or belongs to another tree.
IXMLDOMNodePtr IXMLDOMNamedNodeMap::setNamedItem(IXMLDOMNode* item) {
  IXMLDOMNodePtr p;
  Check(raw_setNamedItem(item, &p), this, uuidof<IXMLDOMNamedNodeMap>());
  return p;
}
// Empty when there was no such attribute; otherwise a free-standing attribute that keeps its old
// name and value.
IXMLDOMNodePtr IXMLDOMNamedNodeMap::removeNamedItem(const OLECHAR* name) {
  IXMLDOMNodePtr p;
  Check(raw_removeNamedItem(Text(name), &p), this, uuidof<IXMLDOMNamedNodeMap>());
  return p;
}
LONG IXMLDOMNamedNodeMap::Getlength() {
  LONG n = 0;
  Check(get_length(&n), this, uuidof<IXMLDOMNamedNodeMap>());
  return n;
}
IXMLDOMNodePtr IXMLDOMNamedNodeMap::Getitem(LONG index) {
  IXMLDOMNodePtr p;
  Check(get_item(index, &p), this, uuidof<IXMLDOMNamedNodeMap>());
  return p;
}

_bstr_t IXMLDOMAttribute::Getname() {
  BSTR b = nullptr;
  Check(get_name(&b), this, uuidof<IXMLDOMAttribute>());
  return _bstr_t(b, false);
}
CComVariant IXMLDOMAttribute::Getvalue() {
  // Starts out empty, so the VariantInit inside get_value has nothing to lose.
  CComVariant v;
  Check(get_value(&v), this, uuidof<IXMLDOMAttribute>());
  return v;
}
void IXMLDOMAttribute::Putvalue(const VARIANT& value) {
  Check(put_value(value), this, uuidof<IXMLDOMAttribute>());
}

_bstr_t IXMLDOMElement::GettagName() {
  BSTR b = nullptr;
  Check(get_tagName(&b), this, uuidof<IXMLDOMElement>());
  return _bstr_t(b, false);
}
// Gives VT_NULL for a missing attribute, so test the type before using the value as text.
CComVariant IXMLDOMElement::getAttribute(const OLECHAR* name) {
  CComVariant v;
  Check(raw_getAttribute(Text(name), &v), this, uuidof<IXMLDOMElement>());
  return v;
}
// An invalid name or a value that cannot be turned into text throws.
void IXMLDOMElement::setAttribute(const OLECHAR* name, const VARIANT& value) {
  Check(raw_setAttribute(Text(name), value), this, uuidof<IXMLDOMElement>());
}

// Empty for a new document and after an unsuccessful load.
IXMLDOMElementPtr IXMLDOMDocument::GetdocumentElement() {
  IXMLDOMElementPtr p;
  Check(get_documentElement(&p), this, uuidof<IXMLDOMDocument>());
  return p;
}
void IXMLDOMDocument::Putasync(VARIANT_BOOL async) {
  Check(put_async(async), this, uuidof<IXMLDOMDocument>());
}
// Text that is not accepted returns VARIANT_FALSE without throwing, and the previous content is
// gone by then.
VARIANT_BOOL IXMLDOMDocument::loadXML(const OLECHAR* text) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  Check(raw_loadXML(Text(text), &ok), this, uuidof<IXMLDOMDocument>());
  return ok;
}
// A missing or malformed file returns VARIANT_FALSE, while a source that is not a string throws.
VARIANT_BOOL IXMLDOMDocument::load(const VARIANT& source) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  Check(raw_load(source, &ok), this, uuidof<IXMLDOMDocument>());
  return ok;
}
// The new element must still be placed with appendChild; an invalid name throws.
IXMLDOMElementPtr IXMLDOMDocument::createElement(const OLECHAR* tagName) {
  IXMLDOMElementPtr p;
  Check(raw_createElement(Text(tagName), &p), this, uuidof<IXMLDOMDocument>());
  return p;
}
IXMLDOMAttributePtr IXMLDOMDocument::createAttribute(const OLECHAR* name) {
  IXMLDOMAttributePtr p;
  Check(raw_createAttribute(Text(name), &p), this, uuidof<IXMLDOMDocument>());
  return p;
}
IXMLDOMTextPtr IXMLDOMDocument::createTextNode(const OLECHAR* data) {
  IXMLDOMTextPtr p;
  Check(raw_createTextNode(Text(data), &p), this, uuidof<IXMLDOMDocument>());
  return p;
}
IXMLDOMNodePtr IXMLDOMDocument::createNode(const VARIANT& type, const OLECHAR* name,
                                           const OLECHAR* namespaceURI) {
  IXMLDOMNodePtr p;
  // A null namespaceURI is fine, because Text makes it an empty string and raw_createNode tests
  // only the length.
  Check(raw_createNode(type, Text(name), Text(namespaceURI), &p), this, uuidof<IXMLDOMDocument>());
  return p;
}
void IXMLDOMDocument2::setProperty(const OLECHAR* name, const VARIANT& value) {
  // An unknown property, a value that is not a string or an unknown language throws.
  Check(raw_setProperty(Text(name), value), this, uuidof<IXMLDOMDocument2>());
}

}  // namespace MSXML2
