/*
 * Runs SOAP exchanges with the web service on a chain of three nested WinINet handles. The
 * Internet handle is opened by the constructor, Connect opens the connection below it, and
 * SendRequest opens the request whose answer ReadResponse then reads. The calls must come in that
 * order, since SendRequest and ReadResponse throw code 1 when the handle they need is null.
 * Further pairs of SendRequest and ReadResponse can reuse the same connection, until
 * CloseConnection or a changed proxy setting closes it.
 */
#include "categorisation/http_connection.h"

#include "categorisation/endpoints.h"
#include "categorisation/text_numbers.h"
#include "platform/com/unicode.h"
#include "support/conversions.h"
#include "support/exceptions.h"

namespace {

// Reload and no-cache-write keep the WinINet cache out of the exchange, so an answer comes from
// the server and is not stored.
constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_UI;  // 0x84400200
constexpr DWORD kDefaultChunk = 1024;
constexpr DWORD kMaxChunk = 64u << 10;
constexpr size_t kMaxAnswer = platform::http::kMaxAnswerBody;  // as the HTTP layer keeps

// Setting the handle to null lets the closing methods run repeatedly and lets the null checks
// elsewhere tell whether a handle is open.
void CloseHandle(HINTERNET& h) {
  if (h != nullptr) InternetCloseHandle(h);
  h = nullptr;
}

// Host "proxy" with port 8080 gives "proxy:8080" and a true flag; an empty host or port 0 gives
// the empty text and false. The text alone therefore identifies a setting, which is why SetProxy
// compares nothing else.
CStringW ProxyText(const CStringW& host, int port, bool& flag) {
  flag = !host.IsEmpty() && port != 0;
  if (!flag) return {};
  return host + u":" + Qub::IntToString(port, 10);
}

}  // namespace

CStringW SoapAction(const CStringW& operation) {
  return CStringW(categorisation::kServiceNamespace) + u"/WebTarn/" + operation;
}

// Quotation marks stay as they are, so the result fits element content but not an attribute value.
CStringW XmlEscape(const CStringW& text) {
  CStringW out;
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

CHttpConnection::CHttpConnection(const CStringW& proxyHost, int proxyPort) {
  // ProxyText sets m_proxy through its reference parameter, so this must run before OpenInternet,
  // which chooses the access type by it.
  m_proxyText = ProxyText(proxyHost, proxyPort, m_proxy);
  OpenInternet();
}

CHttpConnection::~CHttpConnection() { CloseAll(); }

void CHttpConnection::OpenInternet() {
  m_internet = m_proxy ? InternetOpenW(u"NorvaneRequest", INTERNET_OPEN_TYPE_PROXY, m_proxyText.c_str(), nullptr, 0)
                       : InternetOpenW(u"NorvaneRequest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (m_internet == nullptr) throw Qub::ExceptionHttpConnection(1);
}

void CHttpConnection::CloseAll() {
  // Handles are closed from the innermost outwards, because each was opened from the next one.
  CloseHandle(m_request);
  CloseHandle(m_connection);
  CloseHandle(m_internet);
}

void CHttpConnection::SetProxy(const CStringW& proxyHost, int proxyPort) {
  bool flag = false;
  CStringW text = ProxyText(proxyHost, proxyPort, flag);
  if (text == m_proxyText) return;
  m_proxy = flag;
  m_proxyText = text;
  // The connection goes too, as it belongs to the old Internet handle; Connect must be called
  // again before the next SendRequest.
  CloseAll();
  OpenInternet();
}

bool CHttpConnection::Connect() {
  if (m_internet == nullptr) return false;
  CloseConnection();
  m_connection = InternetConnectW(m_internet, categorisation::kWebServiceHost, INTERNET_DEFAULT_HTTP_PORT,
                                  nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  m_objectPath = u"/main.svc";
  return m_connection != nullptr;
}

void CHttpConnection::SendRequest(const CStringW& action, const CStringW& requestElement) {
  if (m_connection == nullptr) throw Qub::ExceptionHttpConnection(1);
  // Ends the previous exchange; whatever was unread of its answer is dropped.
  CloseHandle(m_request);
  LPCWSTR accept[] = {u"text/*", u"application/soap+xml", nullptr};
  m_request = HttpOpenRequestW(m_connection, u"POST", m_objectPath.c_str(), u"HTTP/1.1", nullptr, accept,
                               kRequestFlags, 0);
  if (m_request == nullptr) throw Qub::ExceptionHttpConnection(static_cast<LONG>(GetLastError()));
  CStringW headers = CStringW(u"Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"") + action + u"\"\r\n";
  // The element is inserted unchanged, so text values inside it must already be escaped, as
  // XmlEscape does.
  CStringW body =
      CStringW(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
               u"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               u"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>") +
      requestElement + u"</soap:Body></soap:Envelope>";
  // A body that is not valid UTF-16 (an unpaired surrogate) is sent empty.
  std::string utf8;
  // The first call only measures. With an explicit length no terminating zero is counted, so the
  // size is exactly that of the body to send.
  int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, body.c_str(), body.GetLength(), nullptr, 0,
                                   nullptr, nullptr);
  if (needed > 0) {
    utf8.resize(static_cast<size_t>(needed));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, body.c_str(), body.GetLength(), utf8.data(), needed,
                            nullptr, nullptr) != needed) {
      utf8.clear();
    }
  }
  if (!HttpSendRequestW(m_request, headers.c_str(), static_cast<DWORD>(headers.size()), utf8.data(),
                        static_cast<DWORD>(utf8.size()))) {
    throw Qub::ExceptionHttpConnection(static_cast<LONG>(GetLastError()));
  }
}

void CHttpConnection::ReadResponse(CStringW& answer) {
  if (m_request == nullptr) throw Qub::ExceptionHttpConnection(1);
  char16_t lengthText[32] = {};
  // HttpQueryInfoW takes the buffer size in bytes, not characters.
  DWORD size = sizeof lengthText;  // 64 bytes
  DWORD chunk = kDefaultChunk;
  if (HttpQueryInfoW(m_request, HTTP_QUERY_CONTENT_LENGTH, lengthText, &size, nullptr)) {
    LONG value = categorisation::WtoI(std::u16string_view(lengthText));
    // The header sets only the read size, not where reading stops: 300 gives chunks of 300, 100000
    // gives 65536, and 0 makes the first read return nothing, which ends the loop.
    chunk = value <= 0 ? 0 : static_cast<DWORD>(value) > kMaxChunk ? kMaxChunk : static_cast<DWORD>(value);
  }
  std::string body;
  std::string buffer(chunk, '\0');
  while (true) {
    DWORD read = 0;
    if (!InternetReadFile(m_request, buffer.data(), chunk, &read)) {
      throw Qub::ExceptionHttpConnection(static_cast<LONG>(GetLastError()));
    }
    // A successful read of zero bytes marks the end of the answer; a short read does not.
    if (read == 0) break;
    // Checked before appending, so the body never grows past the limit.
    if (body.size() + read > kMaxAnswer) throw Qub::ExceptionHttpConnection(static_cast<LONG>(ERROR_HTTP_INVALID_SERVER_RESPONSE));
    body.append(buffer.data(), read);
  }
  if (!body.empty()) answer = Qub::Utf8ToString(body.data(), body.size());
}

void CHttpConnection::CloseConnection() {
  CloseHandle(m_request);
  CloseHandle(m_connection);
}
