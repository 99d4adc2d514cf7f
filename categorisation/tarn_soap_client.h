// The categorisation web service over SOAP: the CheckServer availability
// test and the GetUrlCategories lookup client.
#pragma once

#include <vector>

#include "categorisation/http_connection.h"
#include "platform/com/bstr.h"

// One CheckServer exchange on a temporary connection through the given
// proxy. True when the service answered that it is available. Never throws.
bool CheckTarnServer(const CStringW& operation, const CStringW& proxyHost, int proxyPort);

// True when the answer's CheckServerResult text is exactly "0".
bool ParseCheckServerResponse(const CStringW& answer);

// The lookup client: one connection object kept between lookups. One call
// at a time (the caller holds the client lock exclusively).
class CTarnSoapClient : public CHttpConnection {
 public:
  // A connection without proxy; throws Qub::ExceptionHttpConnection code 1
  // when the Internet handle cannot be opened.
  CTarnSoapClient();

  // One GetUrlCategories exchange for `url` through the given proxy. True
  // when `categories` holds the answer's ids (unchanged otherwise). Never
  // throws for HTTP errors: the connection is closed and the next call
  // reconnects.
  bool GetUrlCategories(const CStringW& url, std::vector<int>& categories, const CStringW& proxyHost,
                        int proxyPort);
  bool ParseUrlCategories(const CStringW& answer, std::vector<int>& categories) const;

  CComBSTR m_categoryIdPath;
  CComBSTR m_resultPath;
};
