// The attribute helpers on the DOM and the record-array element helpers.
#include "manager/xml_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/com/atlbase.h"
#include "platform/com/unicode.h"

// The tests drive the attribute helpers against a live DOM document and the record helpers against
// plain structs. The XML fixture loads a fresh document for each test, whose root starts with one
// attribute, empty, so counts and lookups begin from a known state. The record test needs no
// document: it puts marked values into fields, calls the init and free helpers, and checks which
// fields they reset and which they leave alone.
CAtlModule g_testModule;

namespace {

using namespace Qub::Manager;

class XmlAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_document.CreateInstance(MSXML2::CLSID_DOMDocument30));
    ASSERT_EQ(VARIANT_TRUE, m_document->loadXML(u"<policy empty=\"\"/>"));
    m_element = m_document->GetdocumentElement();
    // A fatal failure in SetUp keeps the test body from running, so the tests use m_element
    // without checking it again.
    ASSERT_TRUE(m_element);
  }
  std::string Xml() { return platform::com::Utf16ToUtf8(static_cast<const OLECHAR*>(m_document->Getxml())); }

  MSXML2::IXMLDOMDocument2Ptr m_document;
  MSXML2::IXMLDOMElementPtr m_element;
};

TEST_F(XmlAttributes, WrittenTwiceKeepsTheSecondValue) {
  AddXmlAttribute(m_document, m_element, u"name", u"первое");
  AddXmlAttribute(m_document, m_element, u"name", u"второе & <последнее>");
  // The value comes back unescaped: the ampersand and angle brackets are markup only in the
  // serialised text.
  EXPECT_EQ(u"второе & <последнее>", GetXmlAttribute(m_element->Getattributes(), u"name"));
  const std::string xml = Xml();
  // The first and last match coincide only if the name was written once, so the second call
  // replaced the attribute rather than adding another.
  EXPECT_EQ(xml.find("name="), xml.rfind("name="));
  // The two are the loaded "empty" attribute and "name".
  EXPECT_EQ(2, m_element->Getattributes()->Getlength());
}

TEST_F(XmlAttributes, AbsentAndEmptyAttributesReadAsEmpty) {
  // A caller cannot tell a missing attribute from an empty one: both give an empty string and no
  // error.
  EXPECT_EQ(u"", GetXmlAttribute(m_element->Getattributes(), u"missing"));
  EXPECT_EQ(u"", GetXmlAttribute(m_element->Getattributes(), u"empty"));
}

TEST_F(XmlAttributes, NullArgumentsRaiseEPointer) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  MSXML2::IXMLDOMDocument2Ptr noDocument;
  const Case cases[] = {
      {"no element", [&] { AddXmlAttribute(m_document, nullptr, u"a", u"b"); }},
      {"no document", [&] { AddXmlAttribute(noDocument, m_element, u"a", u"b"); }},
      {"no map", [&] { GetXmlAttribute(nullptr, u"a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returns normally; without it a helper that ignored the null
      // would pass.
      ADD_FAILURE() << "no error raised";
    } catch (const _com_error& e) {
      EXPECT_EQ(E_POINTER, e.Error());
    }
  }
}

TEST(RecordArrays, InitAndFree) {
  LIST_URL* urls = new LIST_URL[3];
  for (int i = 0; i < 3; ++i) {
    urls[i].m_url = reinterpret_cast<BSTR>(0x1);  // garbage the constructor replaces
    urls[i].m_startTime = 5;
    EXPECT_EQ(&urls[i], InitListUrl(&urls[i]));
    EXPECT_EQ(nullptr, urls[i].m_url);
    EXPECT_EQ(0.0, urls[i].m_startTime);
    EXPECT_EQ(0.0, urls[i].m_stopTime);
  }
  // m_url is null in each element here, so freeing an initialised but unfilled record must be
  // harmless.
  for (int i = 0; i < 3; ++i) FreeListUrl(&urls[i]);  // nothing to free
  urls[1].m_url = SysAllocString(u"example.com");
  FreeListUrl(&urls[1]);
  delete[] urls;

  LIST_PROCESSES process{};
  process.fake_param = 42;
  process.m_access = NetworkBlock;
  EXPECT_EQ(&process, InitListItem(&process));
  // Initialising resets the access and the name but keeps fake_param, so 42 must survive both this
  // call and the later free.
  EXPECT_EQ(42, process.fake_param);
  EXPECT_EQ(allow, process.m_access);
  EXPECT_EQ(nullptr, process.m_name);
  process.m_name = SysAllocString(u"notepad.exe");
  FreeListItem(&process);  // the leak checker sees it freed
  EXPECT_EQ(42, process.fake_param);

  LIST_DEVICES device{};
  device.fake_param = 7;
  device.m_access = OnlyOneBlock;
  InitListItem(&device);
  EXPECT_EQ(DeviceAllow, device.m_access);
  device.m_name = SysAllocString(u"\\Device\\CdRom0");
  FreeListItem(&device);
  EXPECT_EQ(7, device.fake_param);
}

}  // namespace
