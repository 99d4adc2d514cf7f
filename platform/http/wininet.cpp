/*
 * Serves WinINet-style calls with blocking libcurl transfers. Session, connection and request
 * handles are heap objects whose addresses sit in one locked table, and each call looks its handle
 * up there before touching it. Settings flow down through shared data: a request holds its
 * connection's data, which holds the session's, so a parent handle may be closed first. The order
 * is open, connect, open request, send; the send runs the whole exchange and stores status,
 * headers and body in the request. Header queries and body reads then work from that stored answer
 * and are refused until a send has succeeded.
 */
#include "platform/http/wininet.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/process_state.h"
#include "platform/com/unicode.h"

namespace {

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

constexpr long kConnectTimeoutMs = 10000;
constexpr long kTransferTimeoutMs = 30000;
constexpr size_t kMaxBody = platform::http::kMaxAnswerBody;
// Counts the text of the header lines of one answer head, without their line ends and without the
// status line: 64 << 10 is 65536 bytes.
constexpr size_t kMaxHeaders = 64u << 10;

std::string Narrow(LPCWSTR text) { return text == nullptr ? std::string() : Utf16ToUtf8(text); }

// A length of -1, which arrives as 0xFFFFFFFF in a DWORD, means zero-terminated text. Any other
// length is taken literally, so the text then needs no terminator. Null gives an empty string
// whatever the length.
std::string Narrow(LPCWSTR text, DWORD length) {
  if (text == nullptr) return {};
  if (length == static_cast<DWORD>(-1)) return Utf16ToUtf8(text);
  return Utf16ToUtf8(std::u16string_view(text, length));
}

// libcurl's global set-up must run once, before other libcurl calls. Calling it from InternetOpenW
// is enough, because connections and requests can only descend from a session.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

enum class Kind { Session, Connection, Request };

// Base of the three handle types. The kind is what makes the downcast in Lookup valid, and the
// virtual destructor lets InternetCloseHandle delete through a Handle pointer without knowing the
// type.
struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  Kind kind;
};

struct SessionData {
  std::string agent;
  std::string proxy;  // "http://host:port", or empty for direct
};

// Shared by the connection handle and its requests; the last of them to go runs the destructor,
// which ends the libcurl handle and its kept connection. All requests of a connection use the same
// easy handle, so two of them must not be sent at the same time.
struct ConnectionData {
  std::shared_ptr<SessionData> session;
  std::string server;
  INTERNET_PORT port = 80;
  // One easy handle per connection handle: libcurl keeps its connection
  // open between transfers, which is the keep-alive of the connection.
  CURL* curl = nullptr;
  ~ConnectionData() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

struct SessionHandle : Handle {
  SessionHandle() : Handle(Kind::Session) {}
  std::shared_ptr<SessionData> data;
};

struct ConnectionHandle : Handle {
  ConnectionHandle() : Handle(Kind::Connection) {}
  std::shared_ptr<ConnectionData> data;
};

// A request and, after a send, its answer. The verb, object and headers survive a send, so the
// same handle can be sent again; the answer fields are reset each time and count only while sent
// is true.
struct RequestHandle : Handle {
  RequestHandle() : Handle(Kind::Request) {}
  std::shared_ptr<ConnectionData> connection;
  std::string verb;
  std::string object;
  std::vector<std::string> headers;  // "Name: value"
  // The answer.
  bool sent = false;
  long status = 0;
  std::string statusLine;
  std::vector<std::string> answerHeaders;
  size_t answerHeaderBytes = 0;  // the sum of the sizes in answerHeaders
  std::string body;
  // Bytes of the body already handed out by InternetReadFile; never more than body.size(), which
  // the subtraction there relies on.
  size_t readOffset = 0;
  bool overflow = false;
};

// The live handles. Process state built by its first use, so that
// whatever uses the handles from the destructor of state built later (the
// categorisation state) still finds the table: process state goes in the
// reverse order of its construction.
struct HandleTable {
  std::mutex lock;
  std::set<Handle*> handles;
};

HandleTable& Handles() {
  static HandleTable* const table = platform::base::MakeProcessState<HandleTable>();
  return *table;
}

// Takes ownership: from here on the table's raw pointer stands for the object, and
// InternetCloseHandle deletes it. The value given out is the Handle address, not that of the
// derived type, so that the cast back from void* in Lookup yields the same pointer.
HINTERNET Register(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> guard(Handles().lock);
  Handle* raw = handle.release();
  Handles().handles.insert(raw);
  return raw;
}

// Turns a handle value into its object, or gives null with the last error set. T must be the type
// that belongs to the kind passed. The lock covers only the search, not the later use of the
// pointer, so the caller must not let another thread close the handle meanwhile.
template <class T>
T* Lookup(HINTERNET h, Kind kind) {
  std::lock_guard<std::mutex> guard(Handles().lock);
  // The value is only compared with the table's addresses here; it is not dereferenced until it is
  // found, so a closed or made-up handle gives an error instead of a memory access.
  auto it = Handles().handles.find(static_cast<Handle*>(h));
  if (it == Handles().handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((*it)->kind != kind) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return static_cast<T*>(*it);
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The host is pasted into a URL, so characters with a meaning there, such as ':', '/', '@' and
// '[', must not pass. This also rules out IPv6 literals. 253 is the longest DNS name in text form.
bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

// "host:port" with a valid host and a port of 1..65535.
bool ParseProxy(const std::string& text, std::string& url) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // At most five digits keeps the sum below 100000, so it cannot overflow before the range check.
  // Leading zeros are accepted and dropped: "00080" gives port 80.
  if (!IsValidHost(host) || port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  url = "http://" + host + ":" + std::to_string(value);
  return true;
}

// Splits header lines at CR LF; false for a stray CR or LF or a line
// without a name.
bool SplitHeaders(const std::string& text, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 2;
    // Blank lines are skipped, so a trailing CR LF is harmless: "A: 1\r\n\r\nB: 2\r\n" gives two
    // lines. When a later line is bad, those already split remain in the output, and callers
    // discard them.
    if (line.empty()) continue;
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    lines.push_back(line);
  }
  return true;
}

// Header names compare without regard to case, so both sides are brought to lower case here.
std::string HeaderName(const std::string& line) {
  std::string name = line.substr(0, line.find(':'));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void AddHeaders(RequestHandle& request, const std::vector<std::string>& lines, bool replace) {
  for (const std::string& line : lines) {
    if (replace) {
      std::string name = HeaderName(line);
      // Removing before adding also applies within one batch: with replace set, "X: 1" followed by
      // "x: 2" leaves only "x: 2". A name not present yet is simply added.
      std::erase_if(request.headers, [&](const std::string& h) { return HeaderName(h) == name; });
    }
    request.headers.push_back(line);
  }
}

DWORD MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_ERROR: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_WEIRD_SERVER_REPLY:
    // This is what libcurl reports when OnBody or OnHeader refuses data by returning fewer bytes
    // than it was given, so an oversized answer head ends up here.
    case CURLE_WRITE_ERROR: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_INVALID_URL;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// libcurl calls this for each piece of the body as it arrives. A body of exactly kMaxBody bytes is
// still accepted; the first byte beyond it stops the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<RequestHandle*>(user);
  size_t bytes = size * count;
  if (request->body.size() + bytes > kMaxBody) {
    request->overflow = true;
    return 0;  // aborts the transfer
  }
  request->body.append(data, bytes);
  return bytes;
}

// libcurl passes one complete header line per call, without a terminating zero, hence the copy by
// length. The blank line that ends the head becomes empty after trimming and is not stored.
// Returning 0 fails the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<RequestHandle*>(user);
  size_t bytes = size * count;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer head (after a 100 Continue, say) replaces the earlier one.
    request->statusLine = line;
    request->answerHeaders.clear();
    request->answerHeaderBytes = 0;
  } else if (!line.empty()) {
    // A running total: summing the lines again for each new one would let a
    // server sending many tiny lines cost quadratic time.
    if (request->answerHeaderBytes + line.size() > kMaxHeaders) return 0;
    request->answerHeaderBytes += line.size();
    request->answerHeaders.push_back(line);
  }
  return bytes;
}

// The value of the first answer header of that name, or false.
bool FindAnswerHeader(const RequestHandle& request, const std::string& name, std::string& value) {
  for (const std::string& h : request.answerHeaders) {
    if (HeaderName(h) == name) {
      size_t start = h.find(':') + 1;
      while (start < h.size() && (h[start] == ' ' || h[start] == '\t')) ++start;
      size_t end = h.size();
      while (end > start && (h[end - 1] == ' ' || h[end - 1] == '\t')) --end;
      value = h.substr(start, end - start);
      return true;
    }
  }
  return false;
}

}  // namespace

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR /*proxyBypass*/,
                        DWORD /*flags*/) {
  EnsureCurl();
  auto data = std::make_shared<SessionData>();
  data->agent = Narrow(agent);
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    if (!ParseProxy(Narrow(proxy), data->proxy)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  } else if (accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PRECONFIG) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto handle = std::make_unique<SessionHandle>();
  handle->data = std::move(data);
  return Register(std::move(handle));
}

HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT port,
                           LPCWSTR /*userName*/, LPCWSTR /*password*/, DWORD service, DWORD /*flags*/,
                           DWORD_PTR /*context*/) {
  auto* session = Lookup<SessionHandle>(internet, Kind::Session);
  if (session == nullptr) return nullptr;
  if (service != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return nullptr;
  }
  std::string server = Narrow(serverName);
  if (!IsValidHost(server)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto data = std::make_shared<ConnectionData>();
  // Sharing the data rather than keeping the session handle lets the caller close the session
  // while this connection is still in use.
  data->session = session->data;
  data->server = server;
  data->port = port == 0 ? INTERNET_DEFAULT_HTTP_PORT : port;
  data->curl = curl_easy_init();
  if (data->curl == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto handle = std::make_unique<ConnectionHandle>();
  handle->data = std::move(data);
  return Register(std::move(handle));
}

HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                           LPCWSTR /*referrer*/, LPCWSTR* acceptTypes, DWORD flags,
                           DWORD_PTR /*context*/) {
  auto* connection = Lookup<ConnectionHandle>(connect, Kind::Connection);
  if (connection == nullptr) return nullptr;
  std::string v = verb == nullptr ? "GET" : Narrow(verb);
  std::string object = objectName == nullptr ? "/" : Narrow(objectName);
  std::string ver = version == nullptr ? "HTTP/1.1" : Narrow(version);
  // The comparison is case-sensitive: "get" is refused.
  if ((v != "GET" && v != "POST") || ver != "HTTP/1.1") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The path goes into the URL as it stands, so blanks and line breaks are refused. The explicit
  // length 5 makes the zero character part of the searched set; without it the literal would end
  // before it.
  if (object.empty() || object[0] != '/' ||
      object.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto handle = std::make_unique<RequestHandle>();
  handle->connection = connection->data;
  handle->verb = v;
  handle->object = object;
  if (acceptTypes != nullptr && acceptTypes[0] != nullptr) {
    std::string accept = "Accept: ";
    for (int i = 0; acceptTypes[i] != nullptr; ++i) {
      if (i > 0) accept += ", ";
      accept += Narrow(acceptTypes[i]);
    }
    if (accept.find_first_of("\r\n") != std::string::npos) {
      SetLastError(ERROR_HTTP_INVALID_HEADER);
      return nullptr;
    }
    handle->headers.push_back(accept);
  }
  if (flags & (INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE)) {
    handle->headers.push_back("Cache-Control: no-cache");
  }
  return Register(std::move(handle));
}

BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
  auto* r = Lookup<RequestHandle>(request, Kind::Request);
  if (r == nullptr) return FALSE;
  std::vector<std::string> lines;
  // The lines are checked as a whole before any is added, so a failed call leaves the request's
  // headers as they were.
  if (!SplitHeaders(Narrow(headers, length), lines)) {
    SetLastError(ERROR_HTTP_INVALID_HEADER);
    return FALSE;
  }
  AddHeaders(*r, lines, (modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0);
  return TRUE;
}

BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength) {
  auto* r = Lookup<RequestHandle>(request, Kind::Request);
  if (r == nullptr) return FALSE;
  std::vector<std::string> lines;
  if (headers != nullptr && !SplitHeaders(Narrow(headers, headersLength), lines)) {
    SetLastError(ERROR_HTTP_INVALID_HEADER);
    return FALSE;
  }
  // The extra lines stay on the request after this send. Replacing keeps a repeated send with the
  // same lines from doubling them.
  AddHeaders(*r, lines, true);

  ConnectionData& c = *r->connection;
  CURL* curl = c.curl;
  curl_easy_reset(curl);  // keeps the open connections of the handle
  std::string url = "http://" + c.server + ":" + std::to_string(c.port) + r->object;
  curl_slist* list = nullptr;
  bool ok = true;
  for (const std::string& h : r->headers) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the list is
    // overwritten only after success; otherwise it could not be freed.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      ok = false;
      break;
    }
    list = next;
  }
  // No "Expect: 100-continue" round trip before the body.
  if (ok) {
    // A name with nothing after the colon tells libcurl to leave that header out.
    curl_slist* next = curl_slist_append(list, "Expect:");
    ok = next != nullptr;
    if (ok) list = next;
  }
  if (!ok) {
    curl_slist_free_all(list);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  // The callbacks append to these fields, so an earlier answer must be gone before the transfer
  // starts. With sent false, a failed transfer leaves nothing that can be queried or read. The
  // failures above return before this point and keep the earlier answer.
  r->sent = false;
  r->status = 0;
  r->statusLine.clear();
  r->answerHeaders.clear();
  r->answerHeaderBytes = 0;
  r->body.clear();
  r->readOffset = 0;
  r->overflow = false;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, c.session->proxy.c_str());  // "" disables any proxy
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, c.session->agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, r);
  if (r->verb == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it libcurl
    // would measure the body as a string and stop at its first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(optionalLength));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS,
                     optional == nullptr ? "" : static_cast<const char*>(optional));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(curl);
  // The easy handle outlives this call, so it must let go of the list before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (code != CURLE_OK) {
    SetLastError(r->overflow ? ERROR_HTTP_INVALID_SERVER_RESPONSE : MapCurlError(code));
    r->body.clear();
    return FALSE;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r->status);
  r->sent = true;
  return TRUE;
}

BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, DWORD* bufferLength,
                    DWORD* /*index*/) {
  auto* r = Lookup<RequestHandle>(request, Kind::Request);
  if (r == nullptr) return FALSE;
  if (bufferLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!r->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  std::string value;
  // The low 16 bits select the item and the high bits carry flags: 0x20000013 is
  // HTTP_QUERY_STATUS_CODE (19) with HTTP_QUERY_FLAG_NUMBER.
  switch (infoLevel & 0xFFFF) {
    case HTTP_QUERY_STATUS_CODE: value = std::to_string(r->status); break;
    case HTTP_QUERY_STATUS_TEXT: {
      // The text begins after the second space: "HTTP/1.1 404 Not Found" gives "Not Found", and
      // "HTTP/1.1 200" gives an empty text.
      size_t space = r->statusLine.find(' ');
      space = space == std::string::npos ? std::string::npos : r->statusLine.find(' ', space + 1);
      value = space == std::string::npos ? std::string() : r->statusLine.substr(space + 1);
      break;
    }
    case HTTP_QUERY_CONTENT_LENGTH:
      if (!FindAnswerHeader(*r, "content-length", value)) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
      }
      break;
    case HTTP_QUERY_CONTENT_TYPE:
      if (!FindAnswerHeader(*r, "content-type", value)) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
      }
      break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      value = r->statusLine + "\r\n";
      for (const std::string& h : r->answerHeaders) value += h + "\r\n";
      value += "\r\n";
      break;
    default: SetLastError(ERROR_HTTP_HEADER_NOT_FOUND); return FALSE;
  }
  if (number) {
    char* end = nullptr;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // The whole value must be a number that fits a DWORD. The test for empty is needed because
    // strtoul then stops at the terminator, which looks like a complete parse.
    if (value.empty() || *end != '\0' || n > 0xFFFFFFFFul) {
      SetLastError(ERROR_HTTP_INVALID_HEADER);
      return FALSE;
    }
    if (*bufferLength < sizeof(DWORD) || buffer == nullptr) {
      *bufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    DWORD d = static_cast<DWORD>(n);
    std::memcpy(buffer, &d, sizeof d);
    *bufferLength = sizeof d;
    return TRUE;
  }
  std::u16string wide = Utf8ToUtf16(value);
  // Sizes are in bytes and include the terminator here: "200" needs (3 + 1) * 2 = 8, while the
  // length reported on success is 6.
  DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, wide.c_str(), needed);
  *bufferLength = needed - sizeof(char16_t);
  return TRUE;
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD toRead, DWORD* read) {
  auto* r = Lookup<RequestHandle>(file, Kind::Request);
  if (r == nullptr) return FALSE;
  if (read == nullptr || (buffer == nullptr && toRead != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!r->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // Reads continue where the last one stopped: a 10-byte body read 4 bytes at a time gives 4, 4, 2
  // and then 0, which still returns TRUE.
  size_t left = r->body.size() - r->readOffset;
  size_t n = left < toRead ? left : toRead;
  if (n > 0) std::memcpy(buffer, r->body.data() + r->readOffset, n);
  r->readOffset += n;
  *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  Handle* h = nullptr;
  {
    std::lock_guard<std::mutex> guard(Handles().lock);
    auto it = Handles().handles.find(static_cast<Handle*>(handle));
    if (it == Handles().handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    h = *it;
    Handles().handles.erase(it);
  }
  // Deleted after the lock is released, because this may close a network connection and other
  // threads should not wait for that. With the entry already erased, a second close of the handle
  // finds nothing and fails.
  delete h;
  return TRUE;
}

namespace platform::http {

// The call alone is enough: the first use of Handles builds the table, and later calls change
// nothing.
void InitHandleTable() { Handles(); }

bool GetHttpLibraryVersion(DWORD& versionMS, DWORD& versionLS) {
  DWORD major = 8;
  DWORD minor = 0;
  if (const char* text = std::getenv("KALVEX_HTTP_LIBRARY_VERSION")) {
    std::string s = text;
    size_t dot = s.find('.');
    std::string majorText = s.substr(0, dot);
    // "9" is read as 9.0 and "9.11" as major 9, minor 11. "9." and "10.0.1" fail, as the part
    // after the first dot must be digits only.
    std::string minorText = dot == std::string::npos ? "0" : s.substr(dot + 1);
    auto parse = [](const std::string& t, DWORD& out) {
      if (t.empty() || t.size() > 5) return false;
      DWORD v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<DWORD>(c - '0');
      }
      if (v > 0xFFFF) return false;
      out = v;
      return true;
    };
    if (!parse(majorText, major) || !parse(minorText, minor)) return false;
  }
  // Each half takes 16 bits, which is why parse refuses values above 0xFFFF: 9.11 becomes
  // 0x0009000B. The outputs are written only here, so a failed call leaves them untouched.
  versionMS = (major << 16) | minor;
  versionLS = 0;
  return true;
}

}  // namespace platform::http
