// The WinINet connection object of the categorisation web service: an
// Internet handle (direct or through the HTTP proxy), a connection handle
// to the service host on port 80 kept across exchanges, and one request
// handle per exchange carrying a SOAP 1.1 envelope.
//
// One object serves one thread at a time. Failures of the handles raise
// Qub::ExceptionHttpConnection with code 1 or the system error code.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/http/wininet.h"

class CHttpConnection {
 public:
  // Opens the Internet handle, through the proxy when `proxyHost` is not
  // empty and `proxyPort` is not 0. Throws code 1 when it cannot be opened.
  CHttpConnection(const CStringW& proxyHost, int proxyPort);
  virtual ~CHttpConnection();
  CHttpConnection(const CHttpConnection&) = delete;
  CHttpConnection& operator=(const CHttpConnection&) = delete;

  // Applies a proxy setting: when its text differs from the stored one, all
  // three handles are closed and a new Internet handle is opened (throws
  // code 1 when that fails); otherwise nothing happens.
  void SetProxy(const CStringW& proxyHost, int proxyPort);
  // Opens a new connection handle to the web-service host; false without an
  // Internet handle or when it cannot be opened.
  bool Connect();
  // Opens a POST request and sends `requestElement` in the SOAP envelope
  // with the SOAP action `action`.
  void SendRequest(const CStringW& action, const CStringW& requestElement);
  // Reads the whole answer body (at most 1 MiB, read in chunks of the
  // Content-Length, at most 64 KiB, or of 1024 bytes) and converts it from
  // UTF-8 into `answer`; an empty body leaves `answer` as it was, invalid
  // UTF-8 gives the empty text.
  void ReadResponse(CStringW& answer);
  // Closes the connection and request handles; the Internet handle stays.
  void CloseConnection();

  HINTERNET m_internet = nullptr;
  HINTERNET m_connection = nullptr;
  HINTERNET m_request = nullptr;
  bool m_proxy = false;
  CStringW m_proxyText;
  CStringW m_objectPath;

 private:
  void OpenInternet();
  void CloseAll();
};

// The SOAP action of a service operation: the namespace, "/WebTarn/", the
// operation name.
CStringW SoapAction(const CStringW& operation);
// Writes text as XML character data (&, < and > escaped).
CStringW XmlEscape(const CStringW& text);
