/*
 * Sends SOAP requests to the categorisation service and reads the XML that comes back. Both
 * exchanges build one element, send it through CHttpConnection, read the answer and hand it to a
 * separate parser, so the parsers need no network. CheckTarnServer uses a connection that lives
 * for one call, while CTarnSoapClient keeps its connection until an HTTP error. During an
 * exchange, Qub::ExceptionHttpConnection and _com_error both end as a false result.
 */
#include "categorisation/tarn_soap_client.h"

#include "categorisation/endpoints.h"
#include "categorisation/text_numbers.h"
#include "platform/xml/msxml.h"
#include "support/exceptions.h"

namespace {

// A _bstr_t can hold a null pointer, from which no string may be built, so null becomes an empty
// string.
std::u16string Text(const _bstr_t& b) {
  const OLECHAR* p = b;
  return p == nullptr ? std::u16string() : std::u16string(p, b.length());
}

// A document loaded from `answer`, or null when it does not load.
MSXML2::IXMLDOMDocument2Ptr LoadAnswer(const CStringW& answer) {
  MSXML2::IXMLDOMDocument2Ptr doc(MSXML2::CLSID_DOMDocument30);
  doc->Putasync(VARIANT_FALSE);
  if (doc->loadXML(answer.c_str()) != VARIANT_TRUE) doc.Release();
  return doc;
}

}  // namespace

bool ParseCheckServerResponse(const CStringW& answer) {
  try {
    MSXML2::IXMLDOMDocument2Ptr doc = LoadAnswer(answer);
    if (doc == nullptr) return false;
    MSXML2::IXMLDOMNodePtr result = doc->selectSingleNode(u"/s:Envelope/s:Body/CheckServerResponse/CheckServerResult");
    return result != nullptr && Text(result->Gettext()) == u"0";
  } catch (const _com_error&) {
    return false;
  }
}

bool CheckTarnServer(const CStringW& operation, const CStringW& proxyHost, int proxyPort) {
  try {
    CHttpConnection connection(proxyHost, proxyPort);
    if (!connection.Connect()) return false;
    // The operation is inserted unescaped, so it must be a valid XML element name.
    CStringW element = CStringW(u"<") + operation + u" xmlns=\"" + categorisation::kServiceNamespace + u"\"></" +
                       operation + u">";
    connection.SendRequest(SoapAction(operation), element);
    CStringW answer;
    connection.ReadResponse(answer);
    return ParseCheckServerResponse(answer);
  } catch (const Qub::ExceptionHttpConnection&) {
    return false;
  }
}

CTarnSoapClient::CTarnSoapClient()
    : CHttpConnection(CStringW(), 0),
      m_categoryIdPath(u"/s:Envelope/s:Body/GetUrlCategoriesResponse/categories/Category/Id"),
      m_resultPath(u"/s:Envelope/s:Body/GetUrlCategoriesResponse/GetUrlCategoriesResult") {}

bool CTarnSoapClient::ParseUrlCategories(const CStringW& answer, std::vector<int>& categories) const {
  try {
    MSXML2::IXMLDOMDocument2Ptr doc = LoadAnswer(answer);
    if (doc == nullptr) return false;
    MSXML2::IXMLDOMNodePtr result = doc->selectSingleNode(m_resultPath);
    // The text is compared as a number here, so " 0" passes, while ParseCheckServerResponse
    // accepts exactly "0".
    if (result == nullptr || categorisation::WtoI(Text(result->Gettext())) != 0) return false;
    CComPtr<MSXML2::IXMLDOMNodeList> ids = doc->selectNodes(m_categoryIdPath);
    if (ids == nullptr) return false;
    LONG count = ids->Getlength();
    // The ids are gathered aside and moved out after the last one is read, so a _com_error halfway
    // leaves the caller's vector alone. An answer without ids succeeds and empties it.
    std::vector<int> answerIds(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
      answerIds[static_cast<size_t>(i)] = categorisation::WtoI(Text(ids->Getitem(i)->Gettext()));
    }
    categories = std::move(answerIds);
    return true;
  } catch (const _com_error&) {
    return false;
  }
}

bool CTarnSoapClient::GetUrlCategories(const CStringW& url, std::vector<int>& categories, const CStringW& proxyHost,
                                       int proxyPort) {
  try {
    SetProxy(proxyHost, proxyPort);
    if (m_connection == nullptr && !Connect()) return false;
    // The URL must be escaped: a raw & in "a=1&b=2" would make the request malformed XML.
    CStringW element = CStringW(u"<GetUrlCategories xmlns=\"") + categorisation::kServiceNamespace + u"\"><URL>" +
                       XmlEscape(url) + u"</URL></GetUrlCategories>";
    SendRequest(SoapAction(u"GetUrlCategories"), element);
    CStringW answer;
    ReadResponse(answer);
    return ParseUrlCategories(answer, categories);
  } catch (const Qub::ExceptionHttpConnection&) {
    CloseConnection();
    return false;
  }
}
