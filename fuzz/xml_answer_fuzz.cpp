// libFuzzer target: the readers of the servers' XML answers on arbitrary
// text: the CheckServer, GetUrlCategories and GetUpdates answers of the web
// service and the msg reply of the master server. Each must answer true or
// false; anything that escapes them, or a read past the text, is a fault.
#include <cstdint>
#include <vector>

#include "categorisation/tarn_msg_client.h"
#include "categorisation/tarn_soap_client.h"
#include "categorisation/update_check.h"
#include "support/conversions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The readers see at most one bounded answer body; larger inputs only
  // slow the search down.
  if (size > (64u << 10)) return 0;
  // The answer text as the clients make it from the body: UTF-8 decoded,
  // invalid UTF-8 giving the empty text.
  const CStringW answer = Qub::Utf8ToString(reinterpret_cast<const char*>(data), size);

  ParseCheckServerResponse(answer);

  static CTarnSoapClient* soap = new CTarnSoapClient();  // opens no connection
  std::vector<int> ids = {7};
  soap->ParseUrlCategories(answer, ids);

  UpdateInfo info;
  ParseGetUpdatesResponse(answer, info);

  static const CTarnMsgClient msg;
  MsgReply reply;
  std::vector<int> categories;
  msg.ParseReply(answer, reply, categories);
  return 0;
}
