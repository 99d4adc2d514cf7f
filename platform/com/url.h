// The class library's URL object: a URL cracked into scheme, user name,
// password, host, port, path and extra information (query and fragment),
// with the part limits the library gives its buffers.
//
// CrackUrl accepts a text only when it begins with a scheme name and a
// colon. The scheme is letters first, then letters, digits, "+", "-" or
// ".", at most 32 characters; "ftp", "gopher", "http", "https", "file",
// "news", "mailto" and "socks" are recognised whatever their case, any
// other name is a scheme of its own (ATL_URL_SCHEME_UNKNOWN). After the
// colon and an optional "//" comes the authority, up to the first "/", "?"
// or "#": an optional user name and password (split at the first ":")
// before the last "@", at most 128 characters each; the host, at most 256
// characters (a bracketed host is taken whole); an optional port after a
// colon, decimal, at most 65535. A "/" right after the colon (not "//")
// starts the path at once and leaves the host empty. The path runs up to
// the first "?" or "#"; the rest, beginning with that character, is the
// extra information; path and extra information hold at most 2048
// characters each. With the scheme "file" the whole rest of the text is the
// path and the host stays empty. Any other text, or one that passes a
// limit or carries a port that is no number, does not crack: CrackUrl then
// returns FALSE and leaves the object empty.
//
// One object per thread; no lock.
#pragma once

#include <string>

#include "platform/com/types.h"

enum ATL_URL_SCHEME {
  ATL_URL_SCHEME_UNKNOWN = -1,
  ATL_URL_SCHEME_FTP = 0,
  ATL_URL_SCHEME_GOPHER = 1,
  ATL_URL_SCHEME_HTTP = 2,
  ATL_URL_SCHEME_HTTPS = 3,
  ATL_URL_SCHEME_FILE = 4,
  ATL_URL_SCHEME_NEWS = 5,
  ATL_URL_SCHEME_MAILTO = 6,
  ATL_URL_SCHEME_SOCKS = 7,
};

using ATL_URL_PORT = WORD;

inline constexpr DWORD ATL_URL_MAX_SCHEME_LENGTH = 32;
inline constexpr DWORD ATL_URL_MAX_HOST_NAME_LENGTH = 256;
inline constexpr DWORD ATL_URL_MAX_USER_NAME_LENGTH = 128;
inline constexpr DWORD ATL_URL_MAX_PASSWORD_LENGTH = 128;
inline constexpr DWORD ATL_URL_MAX_PATH_LENGTH = 2048;
inline constexpr DWORD ATL_URL_MAX_EXTRA_INFO_LENGTH = 2048;
// The port of a URL that names none.
inline constexpr ATL_URL_PORT ATL_URL_INVALID_PORT_NUMBER = 0;

class CUrl {
 public:
  CUrl() = default;

  // Cracks `url` (null is the empty text) into the parts above. TRUE when
  // it cracks; FALSE, with every part empty, when it does not. `flags` is
  // accepted for the library's signature and ignored: no part is decoded
  // or escaped.
  BOOL CrackUrl(const char16_t* url, DWORD flags = 0);

  ATL_URL_SCHEME GetScheme() const { return m_scheme; }
  const char16_t* GetSchemeName() const { return m_schemeName.c_str(); }
  const char16_t* GetUserName() const { return m_userName.c_str(); }
  const char16_t* GetPassword() const { return m_password.c_str(); }
  const char16_t* GetHostName() const { return m_hostName.c_str(); }
  // The port written in the URL, ATL_URL_INVALID_PORT_NUMBER when none is.
  ATL_URL_PORT GetPortNumber() const { return m_port; }
  const char16_t* GetUrlPath() const { return m_urlPath.c_str(); }
  const char16_t* GetExtraInfo() const { return m_extraInfo.c_str(); }
  DWORD GetHostNameLength() const { return static_cast<DWORD>(m_hostName.size()); }
  DWORD GetUrlPathLength() const { return static_cast<DWORD>(m_urlPath.size()); }
  DWORD GetExtraInfoLength() const { return static_cast<DWORD>(m_extraInfo.size()); }

  // Replace one part. Each returns FALSE and keeps the old part when the
  // text (null is the empty text) passes the part's limit.
  BOOL SetHostName(const char16_t* host);
  BOOL SetUrlPath(const char16_t* path);
  BOOL SetExtraInfo(const char16_t* extra);

 private:
  void Clear();

  ATL_URL_SCHEME m_scheme = ATL_URL_SCHEME_UNKNOWN;
  std::u16string m_schemeName;
  std::u16string m_userName;
  std::u16string m_password;
  std::u16string m_hostName;
  ATL_URL_PORT m_port = ATL_URL_INVALID_PORT_NUMBER;
  std::u16string m_urlPath;
  std::u16string m_extraInfo;
};
