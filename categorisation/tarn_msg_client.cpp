/*
 * Asks the master server for a host's categories and probes whether it responds, with a new
 * connection for each call. GetUrlCategories sends the request from BuildMsgRequest as one frame,
 * decodes the payload and lets ParseReply fill a MsgReply and a working copy of the list. The copy
 * replaces the caller's list only after the error code and the id have been checked as well. The
 * parser's texts are set in the constructor and not changed afterwards, so the const methods share
 * no changing state.
 */
#include "categorisation/tarn_msg_client.h"

#include "categorisation/tcp_connection.h"
#include "categorisation/text_numbers.h"
#include "platform/com/unicode.h"
#include "support/exceptions.h"

using tcp_connection::CTcpConnection;

namespace {

constexpr LONG kLookupType = 2;
constexpr DWORD kLookupFlags = tcp_connection::kFlagNoDigest | tcp_connection::kFlagTail;  // 12
constexpr LONG kProbeType = 8;
constexpr DWORD kProbeFlags = tcp_connection::kFlagProbe | kLookupFlags;  // 13
constexpr USHORT kProbeId = 174;

std::u16string Text(const _bstr_t& b) {
  // An empty BSTR may be a null pointer, from which a string must not be constructed.
  const OLECHAR* p = b;
  return p == nullptr ? std::u16string() : std::u16string(p, b.length());
}

// The reply payload as text: strict UTF-8 (invalid gives the empty text),
// ending at its first zero character.
CStringW DecodePayload(const std::vector<BYTE>& payload) {
  std::u16string text;
  if (!platform::com::Utf8ToUtf16Strict(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), text)) {
    return {};
  }
  size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  return CStringW(text);
}

// The text of the named attribute, or false when there is none.
bool Attribute(MSXML2::IXMLDOMNamedNodeMap* map, const char16_t* name, std::u16string& value) {
  MSXML2::IXMLDOMNodePtr node = map->getNamedItem(name);
  if (node == nullptr) return false;
  value = Text(node->Gettext());
  return true;
}

}  // namespace

// The host becomes an attribute value in double quotes, so that quote is escaped too. The id
// written here must equal kMsgRequestId, which GetUrlCategories expects back in the reply.
CStringW BuildMsgRequest(const CStringW& host) {
  CStringW escaped;
  for (char16_t c : host) {
    switch (c) {
      case u'&': escaped += u"&amp;"; break;
      case u'<': escaped += u"&lt;"; break;
      case u'>': escaped += u"&gt;"; break;
      case u'"': escaped += u"&quot;"; break;
      default: escaped += c;
    }
  }
  return CStringW(u"<msg id=\"789\" host=\"") + escaped + u"\"/>";
}

bool ReadMsgError(MsgError& error, MSXML2::IXMLDOMNode* element) {
  if (element == nullptr) return false;
  CComPtr<MSXML2::IXMLDOMNamedNodeMap> map = element->Getattributes();
  if (map == nullptr || map->Getlength() == 0) return false;
  // One variable serves all the attributes because Attribute writes it only when it returns true.
  std::u16string value;
  // Stored before the code is looked for, so the id may be set even when the result is false.
  if (Attribute(map, u"id", value)) error.m_id = categorisation::WtoI(value);
  if (!Attribute(map, u"code", value)) return false;
  error.m_code = categorisation::WtoI(value);
  if (Attribute(map, u"text", value)) error.m_text = value;
  return true;
}

CTarnMsgClient::CTarnMsgClient()
    : m_errorPath(u"/msg[@error=\"true\"]"),
      m_authPath(u"/msg[@auth=\"false\"]"),
      m_msgPath(u"/msg"),
      m_errorRootPath(u"/error"),
      m_errorChild(u"error"),
      m_idName(u"id"),
      m_resName(u"res"),
      m_catPath(u"/msg/cat"),
      m_trueText(u"true") {}

// True means only that the reply was understood: a refused authorisation also returns true, with
// code 4097. Callers must therefore check m_error.m_code as well. The checks run from failure
// marks on the root to the error child, then the categories, and last a root element named error.
bool CTarnMsgClient::ParseReply(const CStringW& text, MsgReply& reply, std::vector<int>& categories) const {
  try {
    MSXML2::IXMLDOMDocument2Ptr doc(MSXML2::CLSID_DOMDocument30);
    doc->Putasync(VARIANT_FALSE);
    // Text that is not well-formed XML gives false with the error code left as it was.
    if (doc->loadXML(text.c_str()) != VARIANT_TRUE) return false;
    if (doc->selectSingleNode(m_errorPath.c_str()) != nullptr) {
      reply.m_error.m_code = kMsgErrorReply;
      return false;
    }
    if (doc->selectSingleNode(m_authPath.c_str()) != nullptr) {
      reply.m_auth = false;
      reply.m_error.m_code = kMsgErrorAuth;
      return true;
    }
    reply.m_auth = true;
    if (MSXML2::IXMLDOMNodePtr msg = doc->selectSingleNode(m_msgPath.c_str())) {
      if (MSXML2::IXMLDOMNodePtr error = msg->selectSingleNode(m_errorChild.c_str())) {
        // Returns before the id of msg is read, so reply.m_id keeps its earlier value and the
        // error's own id goes only into m_error.
        return ReadMsgError(reply.m_error, error);
      }
      CComPtr<MSXML2::IXMLDOMNamedNodeMap> map = msg->Getattributes();
      std::u16string value;
      if (map != nullptr && Attribute(map, m_idName.c_str(), value)) reply.m_id = categorisation::WtoI(value);
      if (map != nullptr && Attribute(map, m_resName.c_str(), value)) reply.m_res = value == m_trueText;
      CComPtr<MSXML2::IXMLDOMNodeList> cats = doc->selectNodes(m_catPath.c_str());
      LONG count = cats->Getlength();
      // Tested before the resize, so a refused reply leaves the list alone: 256 elements pass, 257
      // do not.
      if (count > kMsgMaxCategories) {
        reply.m_error.m_code = kMsgErrorReply;
        return false;
      }
      // Old entries are overwritten or cut off, not added to; a reply without cat elements
      // succeeds with an empty list.
      categories.resize(static_cast<size_t>(count));
      for (LONG i = 0; i < count; ++i) {
        categories[static_cast<size_t>(i)] = categorisation::WtoI(Text(cats->Getitem(i)->Gettext()));
      }
      return true;
    }
    if (MSXML2::IXMLDOMNodePtr error = doc->selectSingleNode(m_errorRootPath.c_str())) {
      if (ReadMsgError(reply.m_error, error)) {
        // Copying the id lets this form pass the caller's id check: an error element with id 789
        // and code 0 is accepted and leaves the list unchanged.
        reply.m_id = reply.m_error.m_id;
        return true;
      }
    }
    return false;
  } catch (const Qub::Exception&) {
    reply.m_error.m_code = kMsgErrorReply;
    return false;
  } catch (const _com_error&) {
    // A COM failure inside the loop can leave the list partly filled, which is one reason why
    // GetUrlCategories passes a copy.
    reply.m_error.m_code = kMsgErrorReply;
    return false;
  }
}

bool CTarnMsgClient::GetUrlCategories(const SOCKADDR_IN& address, USHORT port, const CStringW& host,
                                      std::vector<int>& categories) const {
  try {
    CTcpConnection connection(address, port);
    connection.m_connected = connection.Connect();
    if (!connection.m_connected) return false;
    std::string request = platform::com::Utf16ToUtf8(std::u16string_view(BuildMsgRequest(host)));
    // The request always contains fixed text, so an empty result means the conversion failed. The
    // exception is caught below and becomes false.
    if (request.empty()) throw Qub::ExceptionSocket(1);
    connection.Send(reinterpret_cast<const BYTE*>(request.data()), request.size(), kLookupType, kLookupFlags, 0);
    std::vector<BYTE> payload;
    connection.Receive(payload);
    CStringW text = DecodePayload(payload);
    if (connection.m_replyFlags & tcp_connection::kFlagProbe) return false;
    MsgReply reply;
    // The answer goes into the caller's list only when it is accepted.
    std::vector<int> answer = categories;
    // All three tests are needed: code 4097 comes with a true result, and a msg without an id
    // leaves m_id at 0, which is not 789.
    if (!ParseReply(text, reply, answer) || reply.m_error.m_code != 0 || reply.m_id != kMsgRequestId) {
      return false;
    }
    categories = std::move(answer);
    return true;
  } catch (const Qub::ExceptionSocket&) {
    return false;
  } catch (const Qub::ExceptionDeCompress&) {
    return false;
  }
}

bool ProbeTarnServer(const SOCKADDR_IN& address, USHORT port) {
  try {
    CTcpConnection connection(address, port);
    connection.m_connected = connection.Connect();
    if (!connection.m_connected) return false;
    connection.Send(nullptr, 0, kProbeType, kProbeFlags, kProbeId);
    std::vector<BYTE> payload;
    connection.Receive(payload);
    // Receiving a frame is not enough: one without the probe flag, or one that carries a payload,
    // counts as a failed probe.
    return (connection.m_replyFlags & tcp_connection::kFlagProbe) != 0 && payload.empty();
  } catch (const Qub::ExceptionSocket&) {
    return false;
  } catch (const Qub::ExceptionDeCompress&) {
    return false;
  }
}
