// Category lookup over the framed TCP protocol of the master server: a
// small XML request naming the host, a reply listing category ids or an
// error, and the probe that tells whether the server is reachable.
#pragma once

#include <vector>

#include "platform/com/atlstr.h"
#include "platform/net/winsock.h"
#include "platform/xml/msxml.h"

// Error details of a reply: code 0 means no error; 4096 a reply that says
// error="true" or cannot be processed, 4097 one that says auth="false";
// an error element supplies its own.
struct MsgError {
  LONG m_id = 0;
  LONG m_code = 0;
  CStringW m_text;
};

struct MsgReply {
  LONG m_id = 0;
  bool m_res = false;
  bool m_auth = false;
  MsgError m_error;
};

inline constexpr LONG kMsgErrorReply = 0x1000;
inline constexpr LONG kMsgErrorAuth = 0x1001;
inline constexpr LONG kMsgRequestId = 789;
// The most category ids one reply may give. A reply with more cat elements
// cannot be processed (code 4096): the list of one host stays small whatever
// the server sends (a DNS answer, at most 512 bytes, holds far fewer).
inline constexpr LONG kMsgMaxCategories = 256;

// Reads the id, code and text attributes of an error element; false when it
// has no attributes or no code attribute.
bool ReadMsgError(MsgError& error, MSXML2::IXMLDOMNode* element);

// The lookup client. It keeps only the texts its parser uses and may serve
// any number of threads at once.
class CTarnMsgClient {
 public:
  CTarnMsgClient();

  // Asks the master server at `address`:`port` for the categories of
  // `host`. True when the server answered with id 789 and no error;
  // `categories` then holds exactly the reply's ids in document order (an
  // error reply with code 0 leaves it as it was). False for no usable
  // answer, `categories` unchanged. Never throws for socket or
  // decompression errors.
  bool GetUrlCategories(const SOCKADDR_IN& address, USHORT port, const CStringW& host,
                        std::vector<int>& categories) const;

  // Parses a reply text into `reply` and `categories`. False, with code
  // 4096 and `categories` as it was, for a reply with more than
  // kMsgMaxCategories cat elements.
  bool ParseReply(const CStringW& text, MsgReply& reply, std::vector<int>& categories) const;

 private:
  CStringW m_errorPath;   // /msg[@error="true"]
  CStringW m_authPath;    // /msg[@auth="false"]
  CStringW m_msgPath;     // /msg
  CStringW m_errorRootPath;  // /error
  CStringW m_errorChild;  // error
  CStringW m_idName;      // id
  CStringW m_resName;     // res
  CStringW m_catPath;     // /msg/cat
  CStringW m_trueText;    // true
};

// The request text for `host`: <msg id="789" host="..."/> with &, <, > and
// " written as entities.
CStringW BuildMsgRequest(const CStringW& host);

// True when the master server at `address`:`port` answers the probe frame
// with flag 1 and no payload.
bool ProbeTarnServer(const SOCKADDR_IN& address, USHORT port);
