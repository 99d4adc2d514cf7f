/*
 * Splits a URL into its parts and lets some of them be replaced within length limits. CrackUrl
 * checks the scheme first, cuts the authority off the rest, takes user information, port and host
 * from it, and last divides the remainder into path and extra information. The slicing uses views
 * into the caller's text; the strings gather in a local object that is moved into this one only on
 * success.
 */
#include "platform/com/url.h"

#include <string_view>

namespace {

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

ATL_URL_SCHEME SchemeOf(std::u16string_view name) {
  static constexpr struct {
    std::u16string_view name;
    ATL_URL_SCHEME scheme;
  } kSchemes[] = {
      {u"ftp", ATL_URL_SCHEME_FTP},   {u"gopher", ATL_URL_SCHEME_GOPHER}, {u"http", ATL_URL_SCHEME_HTTP},
      {u"https", ATL_URL_SCHEME_HTTPS}, {u"file", ATL_URL_SCHEME_FILE},   {u"news", ATL_URL_SCHEME_NEWS},
      {u"mailto", ATL_URL_SCHEME_MAILTO}, {u"socks", ATL_URL_SCHEME_SOCKS},
  };
  for (const auto& known : kSchemes) {
    if (EqualsNoCase(name, known.name)) return known.scheme;
  }
  return ATL_URL_SCHEME_UNKNOWN;
}

// The length of the scheme name at the start of `text` when a colon
// follows it, else 0.
std::size_t SchemeLength(std::u16string_view text) {
  if (text.empty() || !IsLetter(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == u'+' || text[i] == u'-' ||
                             text[i] == u'.')) {
    ++i;
  }
  // The name must run straight into a colon: "http:" gives 4, while "www/a:b" stops at the slash
  // and gives 0.
  return i < text.size() && text[i] == u':' ? i : 0;
}

// A decimal port of at most 65535; the empty text is no port.
bool ParsePort(std::u16string_view text, ATL_URL_PORT& port) {
  unsigned value = 0;
  for (char16_t c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - u'0');
    // Tested after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // text is.
    if (value > 0xFFFF) return false;
  }
  // Empty text skips the loop and stores 0, which is ATL_URL_INVALID_PORT_NUMBER, so a host with a
  // bare colon after it still cracks.
  port = static_cast<ATL_URL_PORT>(value);
  return true;
}

bool SetPart(std::u16string& part, const char16_t* text, DWORD limit) {
  const std::u16string_view value = text == nullptr ? std::u16string_view() : std::u16string_view(text);
  if (value.size() > limit) return false;
  part.assign(value);
  return true;
}

}  // namespace

void CUrl::Clear() { *this = CUrl(); }

BOOL CUrl::CrackUrl(const char16_t* url, DWORD /*flags*/) {
  Clear();
  const std::u16string_view text = url == nullptr ? std::u16string_view() : std::u16string_view(url);
  const std::size_t schemeLength = SchemeLength(text);
  if (schemeLength == 0 || schemeLength > ATL_URL_MAX_SCHEME_LENGTH) return FALSE;

  CUrl parts;
  parts.m_schemeName.assign(text.substr(0, schemeLength));
  parts.m_scheme = SchemeOf(parts.m_schemeName);
  std::u16string_view rest = text.substr(schemeLength + 1);

  if (parts.m_scheme == ATL_URL_SCHEME_FILE) {
    if (rest.size() > ATL_URL_MAX_PATH_LENGTH) return FALSE;
    parts.m_urlPath.assign(rest);
    *this = std::move(parts);
    return TRUE;
  }

  const bool slashes = rest.substr(0, 2) == u"//";
  if (slashes) rest.remove_prefix(2);
  std::u16string_view authority;
  // Without "//" an authority is still expected unless a single slash opens the path: "news:x"
  // gives the host "x", while "http:/a" gives an empty host and the path "/a".
  if (slashes || rest.empty() || rest[0] != u'/') {
    const std::size_t end = rest.find_first_of(u"/?#");
    authority = rest.substr(0, end);
    // As a length npos means the whole text, but as a start position it would make substr throw.
    // The password and the extra information need the same test.
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end);
  }

  // The last "@" ends the user information, so "a:b@c@h" gives the user "a", the password "b@c"
  // and the host "h".
  const std::size_t at = authority.rfind(u'@');
  if (at != std::u16string_view::npos) {
    const std::u16string_view userInfo = authority.substr(0, at);
    const std::size_t colon = userInfo.find(u':');
    const std::u16string_view user = userInfo.substr(0, colon);
    const std::u16string_view password =
        colon == std::u16string_view::npos ? std::u16string_view() : userInfo.substr(colon + 1);
    if (user.size() > ATL_URL_MAX_USER_NAME_LENGTH || password.size() > ATL_URL_MAX_PASSWORD_LENGTH) return FALSE;
    parts.m_userName.assign(user);
    parts.m_password.assign(password);
    authority.remove_prefix(at + 1);
  }

  std::u16string_view host = authority;
  std::u16string_view portText;
  // A bracketed host has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:80" gives the host "[::1]" and port 80.
  if (!authority.empty() && authority[0] == u'[') {
    const std::size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) return FALSE;
    host = authority.substr(0, close + 1);
    const std::u16string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != u':') return FALSE;
      portText = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(u':'); colon != std::u16string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (host.size() > ATL_URL_MAX_HOST_NAME_LENGTH || !ParsePort(portText, parts.m_port)) return FALSE;
  parts.m_hostName.assign(host);

  // Whichever of the two comes first starts the extra information: "/p?q#f" splits into "/p" and
  // "?q#f".
  const std::size_t extra = rest.find_first_of(u"?#");
  const std::u16string_view path = rest.substr(0, extra);
  const std::u16string_view extraInfo =
      extra == std::u16string_view::npos ? std::u16string_view() : rest.substr(extra);
  if (path.size() > ATL_URL_MAX_PATH_LENGTH || extraInfo.size() > ATL_URL_MAX_EXTRA_INFO_LENGTH) return FALSE;
  parts.m_urlPath.assign(path);
  parts.m_extraInfo.assign(extraInfo);
  *this = std::move(parts);
  return TRUE;
}

// The setters store the text as given and do not split it again, so a "?" passed in a path stays
// in the path.
BOOL CUrl::SetHostName(const char16_t* host) { return SetPart(m_hostName, host, ATL_URL_MAX_HOST_NAME_LENGTH); }
BOOL CUrl::SetUrlPath(const char16_t* path) { return SetPart(m_urlPath, path, ATL_URL_MAX_PATH_LENGTH); }
BOOL CUrl::SetExtraInfo(const char16_t* extra) {
  return SetPart(m_extraInfo, extra, ATL_URL_MAX_EXTRA_INFO_LENGTH);
}
