/*
 * An MSXML-style DOM is exercised here through its COM smart pointers: loading from text and
 * files, selecting nodes by path, building a tree and writing it out. Two kinds of failure are
 * kept apart: a document that cannot be loaded gives VARIANT_FALSE, while a bad path or a
 * forbidden change to the tree raises _com_error. Nodes are reference counted and must stay usable
 * after the document has dropped them.
 */
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/com/unicode.h"
#include "tests/fixtures/temp_dir.h"

using namespace MSXML2;

namespace {

// A null string counts as empty. The length is passed explicitly, so the copy does not stop at an
// embedded zero.
std::u16string Str(const _bstr_t& b) {
  const OLECHAR* p = b;
  return p == nullptr ? std::u16string() : std::u16string(p, b.length());
}

IXMLDOMDocument2Ptr NewDocument() {
  IXMLDOMDocument2Ptr doc(CLSID_DOMDocument30);
  // With asynchronous loading off, a load has its final result when the call returns.
  doc->Putasync(VARIANT_FALSE);
  return doc;
}

TEST(DomDocument, LoadsOnlyOneWellFormedElementWithoutDoctype) {
  struct Case {
    const char* name;
    const char16_t* text;
    bool loads;
  };
  // The declaration row names utf-8 although the text is already UTF-16, so loadXML must not
  // decode it again by that name. The DOCTYPE rows are refused as a whole, including the one with
  // only an external subset, so no entity is expanded and no outside file is needed.
  constexpr Case kCases[] = {
      {"plain", u"<a/>", true},
      {"declaration and comment", u"<?xml version=\"1.0\" encoding=\"utf-8\"?><!--c--><a>x</a>", true},
      {"empty", u"", false},
      {"text only", u"hello", false},
      {"two roots", u"<a/><b/>", false},
      {"unclosed", u"<a><b></a>", false},
      {"text beside root", u"<a/>tail", false},
      {"internal entity", u"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", false},
      {"external entity", u"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>", false},
      {"external subset", u"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a/>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IXMLDOMDocument2Ptr doc = NewDocument();
    EXPECT_EQ(c.loads ? VARIANT_TRUE : VARIANT_FALSE, doc->loadXML(c.text));
    // The return value and the tree must agree: after a refused text there is no root element.
    EXPECT_EQ(c.loads, doc->GetdocumentElement() != nullptr);
  }
}

// The inner elements are in a default namespace and carry no prefix, while the envelope is
// prefixed. The values cover padding, a negative number and an escaped character.
constexpr const char16_t* kSoap =
    u"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    u"<GetUrlCategoriesResponse xmlns=\"http://tarn.example.net/Tarn\">"
    u"<GetUrlCategoriesResult> 0 </GetUrlCategoriesResult>"
    u"<categories><Category><Id>12</Id></Category><Category><Id>-1</Id></Category>"
    u"<Category><Id>x&amp;y</Id></Category></categories>"
    u"</GetUrlCategoriesResponse></s:Body></s:Envelope>";

TEST(DomDocument, SelectsByNamesAsWrittenWithoutNamespaces) {
  IXMLDOMDocument2Ptr doc = NewDocument();
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(kSoap));
  // Names are matched as written. Standard XPath would not find the unprefixed elements this way,
  // because they belong to the default namespace.
  IXMLDOMNodePtr result =
      doc->selectSingleNode(u"/s:Envelope/s:Body/GetUrlCategoriesResponse/GetUrlCategoriesResult");
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(u"0", Str(result->Gettext()));  // surrounding white space dropped

  CComPtr<IXMLDOMNodeList> ids =
      doc->selectNodes(u"/s:Envelope/s:Body/GetUrlCategoriesResponse/categories/Category/Id");
  ASSERT_EQ(3, ids->Getlength());
  EXPECT_EQ(u"12", Str(ids->Getitem(0)->Gettext()));
  EXPECT_EQ(u"-1", Str(ids->Getitem(1)->Gettext()));
  EXPECT_EQ(u"x&y", Str(ids->Getitem(2)->Gettext()));
  // An index past the end gives null and no error. Getitem does not move the list's own cursor
  // either, so the nextNode calls below still start at the first item.
  EXPECT_EQ(nullptr, ids->Getitem(3));
  EXPECT_EQ(u"12", Str(ids->nextNode()->Gettext()));
  EXPECT_EQ(u"-1", Str(ids->nextNode()->Gettext()));
  ids->nextNode();
  EXPECT_EQ(nullptr, ids->nextNode());
  ids->reset();
  EXPECT_EQ(u"12", Str(ids->nextNode()->Gettext()));

  // A name without its prefix does not match, nor does another prefix.
  EXPECT_EQ(nullptr, doc->selectSingleNode(u"/Envelope"));
  // An undeclared prefix simply finds nothing; it does not raise an error as a malformed path
  // does.
  EXPECT_EQ(nullptr, doc->selectSingleNode(u"/soap:Envelope"));
  // A list without matches is an empty list, not null, so callers may ask for its length directly.
  EXPECT_EQ(0, doc->selectNodes(u"/nothing/here")->Getlength());
}

TEST(DomDocument, AttributePredicatesAndMaps) {
  IXMLDOMDocument2Ptr doc = NewDocument();
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(u"<msg id=\"789\" res=\"true\" error='true'><cat>5</cat></msg>"));
  EXPECT_NE(nullptr, doc->selectSingleNode(u"/msg[@error=\"true\"]"));
  // A missing attribute does not count as "false"; the predicate just fails to match.
  EXPECT_EQ(nullptr, doc->selectSingleNode(u"/msg[@auth=\"false\"]"));
  IXMLDOMNodePtr msg = doc->selectSingleNode(u"/msg");
  CComPtr<IXMLDOMNamedNodeMap> map = msg->Getattributes();
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(3, map->Getlength());
  EXPECT_EQ(u"789", Str(map->getNamedItem(u"id")->Gettext()));
  EXPECT_EQ(nullptr, map->getNamedItem(u"missing"));
  IXMLDOMNodePtr attribute = doc->selectSingleNode(u"/msg/@res");
  ASSERT_NE(nullptr, attribute);
  EXPECT_EQ(NODE_ATTRIBUTE, attribute->GetnodeType());
  EXPECT_EQ(u"true", Str(attribute->Gettext()));
  // A text node has no attribute map.
  EXPECT_EQ(nullptr, doc->selectSingleNode(u"/msg/cat/text()")->Getattributes());
}

TEST(DomDocument, BadPathRaisesComError) {
  IXMLDOMDocument2Ptr doc = NewDocument();
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(u"<a/>"));
  try {
    // FAIL returns from the test if nothing is raised, so the check in the handler runs only for a
    // real error.
    doc->selectSingleNode(u"/a[");
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_FAIL, e.Error());
  }
  try {
    // This expression is valid XPath but yields a number, which cannot be returned as a list of
    // nodes.
    doc->selectNodes(u"count(/a)");
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_FAIL, e.Error());
  }
}

TEST(DomDocument, BuildsAndSerialisesADocument) {
  IXMLDOMDocument2Ptr doc = NewDocument();
  IXMLDOMElementPtr policy = doc->createElement(u"policy");
  CComPtr<IXMLDOMNamedNodeMap> map = policy->Getattributes();
  // The map is a live view of the element: attributes set through it appear in the serialised text
  // and in getAttribute below. Both passes use the same name, so the second value must replace the
  // first.
  for (const char16_t* value : {u"first", u"a<b & \"c\""}) {
    IXMLDOMAttributePtr attribute = doc->createAttribute(u"name_ru");
    attribute->Puttext(value);
    map->setNamedItem(attribute);
  }
  EXPECT_EQ(1, map->Getlength());  // the second write replaced the first
  IXMLDOMElementPtr lists = doc->createElement(u"lists");
  IXMLDOMElementPtr url = doc->createElement(u"url");
  // Text goes in unescaped, and the escaping happens when the tree is written. Quotes are escaped
  // in the attribute value, where they would end it.
  url->Puttext(u"http://x/?a=1&b=<2>");
  lists->appendChild(url);
  policy->appendChild(lists);
  // Nothing is in the document before the root is appended.
  EXPECT_EQ(nullptr, doc->GetdocumentElement());
  EXPECT_EQ(u"", Str(doc->Getxml()));
  EXPECT_EQ(0, doc->selectNodes(u"//url")->Getlength());
  doc->appendChild(policy);
  EXPECT_EQ(u"<policy name_ru=\"a&lt;b &amp; &quot;c&quot;\"><lists><url>http://x/?a=1&amp;b=&lt;2&gt;</url>"
            u"</lists></policy>",
            Str(doc->Getxml()));
  EXPECT_EQ(1, doc->selectNodes(u"//url")->Getlength());
  EXPECT_EQ(u"a<b & \"c\"", Str(policy->getAttribute(u"name_ru").bstrVal));
  // An absent attribute comes back as VT_NULL, so check the type before reading bstrVal.
  EXPECT_EQ(VT_NULL, policy->getAttribute(u"absent").vt);

  // A second root element, and a node that contains its new parent, are refused.
  IXMLDOMElementPtr other = doc->createElement(u"other");
  try {
    doc->appendChild(other);
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_FAIL, e.Error());
  }
  try {
    // `url` lies inside `lists`, which lies inside `policy`, so this call would close a cycle in
    // the tree.
    url->appendChild(policy);
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_INVALIDARG, e.Error());
  }
  // Nodes of another document are refused too.
  IXMLDOMDocument2Ptr second = NewDocument();
  try {
    // `other` was never attached because its append failed above, but it still belongs to the
    // document that created it.
    second->appendChild(other);
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_INVALIDARG, e.Error());
  }
  try {
    doc->createElement(u"");
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_FAIL, e.Error());
  }
}

TEST(DomDocument, NodesOutliveReloadAndTextReplacement) {
  IXMLDOMDocument2Ptr doc = NewDocument();
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(u"<a><b>one</b><c/></a>"));
  IXMLDOMNodePtr b = doc->selectSingleNode(u"/a/b");
  IXMLDOMNodePtr a = doc->selectSingleNode(u"/a");
  // Setting the text replaces both children with a single text node, while `b` keeps its detached
  // element alive.
  a->Puttext(u"flat");
  EXPECT_EQ(u"<a>flat</a>", Str(a->Getxml()));
  EXPECT_EQ(u"one", Str(b->Gettext()));  // the removed child is still usable
  EXPECT_EQ(nullptr, b->GetparentNode());
  // A failed load still discards the old tree, so the document is left empty, yet `a` remains
  // readable through its own reference.
  ASSERT_EQ(VARIANT_FALSE, doc->loadXML(u"<broken"));
  EXPECT_EQ(nullptr, doc->GetdocumentElement());
  EXPECT_EQ(u"flat", Str(a->Gettext()));
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(u"<z/>"));
  EXPECT_EQ(u"<z/>", Str(doc->Getxml()));
}

TEST(DomDocument, LoadsLocalFilesByTheirEncoding) {
  kalvex::test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  };
  // The loadable rows hold the same letter, U+042F, in three encodings, so one check serves them
  // all. The UTF-16 row passes its length because its bytes contain zeros: 2 for the mark plus 8
  // characters of 2 bytes make 18.
  const Case kCases[] = {
      {"utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xD0\xAF</a>", true},
      {"utf-16 with bom", std::string("\xFF\xFE<\0a\0>\0/\x04<\0/\0a\0>\0", 18), true},
      {"windows-1251", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xDF</a>", true},
      {"unknown encoding", "<?xml version='1.0' encoding='no-such-charset'?><a>x</a>", false},
      {"not xml", "just text", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(c.name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    IXMLDOMDocument2Ptr doc = NewDocument();
    CComVariant name(platform::com::Utf8ToUtf16(path).c_str());
    EXPECT_EQ(c.loads ? VARIANT_TRUE : VARIANT_FALSE, doc->load(name));
    if (c.loads) {
      EXPECT_EQ(u"\u042F", Str(doc->selectSingleNode(u"/a")->Gettext()));
    }
  }
  IXMLDOMDocument2Ptr doc = NewDocument();
  CComVariant missing(u"/nonexistent/file.xml");
  // A missing file is reported like a malformed one, by VARIANT_FALSE and without an exception.
  EXPECT_EQ(VARIANT_FALSE, doc->load(missing));
}

TEST(DomDocument, DeepNestingIsReadWithoutRecursion) {
  std::u16string text = u"<r>";
  // At 200000 levels, code that used a stack frame per level would be likely to exhaust the stack.
  // Parsing, collecting text and releasing the tree at the end of the test all meet this depth.
  // The text "x" sits at the bottom and "y" beside the chain, so "xy" shows that the walk goes
  // down and comes back up.
  for (int i = 0; i < 200000; ++i) text += u"<a>";
  text += u"x";
  for (int i = 0; i < 200000; ++i) text += u"</a>";
  text += u"<b>y</b></r>";
  IXMLDOMDocument2Ptr doc = NewDocument();
  ASSERT_EQ(VARIANT_TRUE, doc->loadXML(text.c_str()));
  EXPECT_EQ(u"xy", Str(doc->selectSingleNode(u"/r")->Gettext()));
  EXPECT_EQ(u"y", Str(doc->selectSingleNode(u"/r/b")->Gettext()));
}

TEST(DomDocument, CreationRefusesOtherClasses) {
  IXMLDOMDocument2* raw = nullptr;
  // An interface id is not a class id, so creation fails and the output stays null.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateDOMDocument(uuidof<IXMLDOMNode>(), uuidof<IXMLDOMDocument2>(),
                                                   reinterpret_cast<void**>(&raw)));
  EXPECT_EQ(nullptr, raw);
  IXMLDOMNode* node = nullptr;
  ASSERT_EQ(S_OK, CreateDOMDocument(CLSID_DOMDocument30, uuidof<IXMLDOMNode>(),
                                    reinterpret_cast<void**>(&node)));
  EXPECT_EQ(NODE_DOCUMENT, node->GetnodeType());
  // This is a raw pointer that carries its own reference, so it must be released by hand.
  node->Release();
}

}  // namespace
