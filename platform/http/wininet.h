// The subset of WinINet that the web-service client calls, over libcurl:
// an Internet handle (direct, or through one HTTP proxy "host:port"), a
// connection handle per server and port, request handles with their headers,
// the sending of a request with its body, header queries, reading the answer
// body, and the ERROR_INTERNET_* codes as the thread's last error.
//
// Only plain HTTP is spoken. A connection handle keeps its connection to the
// server (or proxy) open between requests, so consecutive requests on it
// reuse one TCP connection while the server allows it. Redirects are not
// followed. Time-outs: 10 s to connect, 30 s for a whole request and its
// answer. An answer body is kept in memory up to platform::http::
// kMaxAnswerBody (1 MiB); a larger one fails the send with
// ERROR_HTTP_INVALID_SERVER_RESPONSE.
//
// A handle is used by one thread at a time; different handles may be used
// on different threads at once.
#pragma once

#include <cstddef>

#include "platform/com/winerror.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;

inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
inline constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;
inline constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

inline constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

inline constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;

// A session. accessType INTERNET_OPEN_TYPE_DIRECT (no proxy, whatever the
// environment says) or INTERNET_OPEN_TYPE_PROXY with `proxy` = "host:port";
// PRECONFIG is taken as direct. Null with the last error set
// (ERROR_INVALID_PARAMETER for a proxy text that is not host:port).
HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                        DWORD flags);

// A connection handle for one server and port (0 means 80) of the HTTP
// service. Nothing is sent yet. Null with the last error set: for an empty
// or malformed server name ERROR_INTERNET_INVALID_URL, for another service
// ERROR_INTERNET_INVALID_OPTION.
HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT port,
                           LPCWSTR userName, LPCWSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context);

// A request handle on a connection: verb "GET" or "POST" (null: GET), an
// object path beginning with "/", version "HTTP/1.1" (null: the same),
// accepted types as a null-terminated array (may be null).
HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                           LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags, DWORD_PTR context);

// Adds header lines ("Name: value", separated by CR LF) to the request;
// `length` in characters or -1 for a zero-terminated text. A line with a
// stray CR or LF, or without a name, gives ERROR_HTTP_INVALID_HEADER.
BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);

// Sends the request with the extra header lines (as HttpAddRequestHeadersW;
// length -1 for zero-terminated) and the body bytes, and receives the whole
// answer. FALSE with the last error set on any failure of the exchange
// (ERROR_INTERNET_CANNOT_CONNECT, ERROR_INTERNET_NAME_NOT_RESOLVED,
// ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_CONNECTION_RESET, ...). An answer
// with any HTTP status is a success here.
BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength);

// A header of the answer: the text (UTF-16, zero-terminated; *bufferLength
// is the buffer size in bytes on entry and the text length in bytes without
// the terminator on return), or with HTTP_QUERY_FLAG_NUMBER a DWORD.
// ERROR_HTTP_HEADER_NOT_FOUND when the answer has no such header,
// ERROR_INSUFFICIENT_BUFFER (with the bytes needed) when it does not fit.
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, DWORD* bufferLength,
                    DWORD* index);

// Copies up to `toRead` further bytes of the answer body; *read is 0 once
// the body is exhausted.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD toRead, DWORD* read);

// Closes any handle of this module. Handles made from it stay usable until
// they are closed themselves. FALSE and ERROR_INVALID_HANDLE for a handle
// that is not open.
BOOL InternetCloseHandle(HINTERNET handle);

namespace platform::http {

// The largest answer body a request keeps: 1 MiB, the bound of the only
// reader of the bodies (the web-service client's answer), so that no body
// is held in memory that the reader would refuse.
inline constexpr size_t kMaxAnswerBody = 1u << 20;

// The version of this HTTP library as the file version of the Windows
// library would give it: major in the high 16 bits of the most significant
// half. 8.0 by default; the environment variable KALVEX_HTTP_LIBRARY_VERSION
// ("major" or "major.minor") overrides it, and an empty or malformed value
// means that the version cannot be read (false).
bool GetHttpLibraryVersion(DWORD& versionMS, DWORD& versionLS);

// Builds the table of live handles now. An object whose destructor closes
// handles calls this in its constructor, so that the table outlives it.
void InitHandleTable();

}  // namespace platform::http
