// The answers of a categorisation web service for the loopback HTTP peer:
// a server check that succeeds and a lookup that answers category 41.
#pragma once

#include <string>

#include "tests/peers/http_peer.h"

namespace kalvex::test {

// `body` in a SOAP 1.1 envelope.
inline std::string SoapEnvelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

inline HttpResponse CategoryServiceAnswer(const HttpRequest& r) {
  HttpResponse response;
  if (r.Header("SOAPAction").find("CheckServer") != std::string::npos) {
    response.body =
        SoapEnvelope("<CheckServerResponse><CheckServerResult>0</CheckServerResult></CheckServerResponse>");
  } else {
    response.body = SoapEnvelope(
        "<GetUrlCategoriesResponse><GetUrlCategoriesResult>0</GetUrlCategoriesResult><categories>"
        "<Category><Id>41</Id></Category></categories></GetUrlCategoriesResponse>");
  }
  return response;
}

}  // namespace kalvex::test
