/*
 * Converts security identifiers between their binary form, their S-... text and the by-value
 * holder CSid. ParseSid and FormatSid do the work; the two Convert functions wrap them, return
 * LocalAlloc memory and report failures through SetLastError. The binary layout they share is a
 * revision byte, a count byte, six authority bytes with the highest first, then 32-bit
 * sub-authorities in machine order. CSid keeps these bytes in a vector, where an empty vector
 * means no SID, and leaves account lookups to the token code.
 */
#include "platform/security/sid.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/memory.h"
#include "platform/base/unicode.h"
#include "platform/security/token.h"

namespace {

struct Abbreviation {
  const char16_t* name;
  const char16_t* sid;
};

// SDDL's SID abbreviations that this system's descriptors use.
constexpr Abbreviation kAbbreviations[] = {
    {u"SY", u"S-1-5-18"},     {u"BA", u"S-1-5-32-544"}, {u"BU", u"S-1-5-32-545"},
    {u"AU", u"S-1-5-11"},     {u"WD", u"S-1-1-0"},      {u"IU", u"S-1-5-4"},
    {u"NS", u"S-1-5-20"},     {u"NU", u"S-1-5-2"},      {u"PS", u"S-1-5-10"},
    {u"LS", u"S-1-5-19"},     {u"LW", u"S-1-16-4096"},  {u"ME", u"S-1-16-8192"},
    {u"HI", u"S-1-16-12288"}, {u"SI", u"S-1-16-16384"}, {u"CO", u"S-1-3-0"},
};

// Reads one decimal or 0x-prefixed number and stops with pos on the next dash or at the end of the
// text. On failure out is not written, but pos may have moved.
bool ParseNumber(std::u16string_view text, std::size_t& pos, std::uint64_t max, std::uint64_t& out) {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  bool hex = false;
  if (pos + 1 < text.size() && text[pos] == u'0' && (text[pos + 1] == u'x' || text[pos + 1] == u'X')) {
    hex = true;
    pos += 2;
  }
  const std::size_t digits = pos;
  while (pos < text.size() && text[pos] != u'-') {
    const char16_t c = text[pos];
    int d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Testing the limit after each digit also prevents overflow: with the largest limit passed
    // here, 48 bits, the next step reaches at most 52 bits.
    if (value > max) return false;
    ++pos;
  }
  // Refuses an empty number, as in "S-1--5", and a bare "0x" with no digits after it.
  if (pos == digits || pos == start) return false;
  out = value;
  return true;
}

}  // namespace

BOOL IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  // Read as bytes: a caller's SID need not be aligned.
  const auto* b = static_cast<const BYTE*>(sid);
  // Only these two bytes are looked at, so the caller must make sure that the buffer really holds
  // as many sub-authorities as the count says.
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  // Eight bytes of header plus four for each sub-authority: S-1-5-32-544 has two and takes 16
  // bytes, and the limit of 15 gives 68, which is SECURITY_MAX_SID_SIZE.
  return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  const DWORD n = GetLengthSid(a);
  // The lengths are compared first so that memcmp cannot read past the shorter SID.
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  if (!IsValidSid(source) || destination == nullptr) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD n = GetLengthSid(source);
  if (destinationLength < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, n);
  return TRUE;
}

namespace platform::security {

bool ParseSid(const std::u16string& input, std::vector<BYTE>& sid) {
  std::u16string_view text = input;
  for (const Abbreviation& a : kAbbreviations) {
    // An abbreviation must be the whole text and in upper case; "sy" is not replaced and then
    // fails the prefix test below.
    if (text == a.name) {
      text = a.sid;
      break;
    }
  }
  // The length test comes first so that the two indexed characters exist.
  if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return false;
  std::size_t pos = 2;
  std::uint64_t revision, authority;
  if (!ParseNumber(text, pos, 255, revision) || revision != SID_REVISION) return false;
  if (pos >= text.size() || text[pos] != u'-') return false;
  ++pos;
  // The limit is the largest value that fits the six authority bytes.
  if (!ParseNumber(text, pos, 0xFFFFFFFFFFFFull, authority)) return false;
  std::vector<DWORD> subs;
  // ParseNumber stops at a dash or at the end, so each round starts on a dash. "S-1-5" skips the
  // loop and gives a SID without sub-authorities; "S-1-5-" fails on the empty number.
  while (pos < text.size()) {
    if (text[pos] != u'-') return false;
    ++pos;
    std::uint64_t sub;
    if (!ParseNumber(text, pos, 0xFFFFFFFFull, sub)) return false;
    subs.push_back(static_cast<DWORD>(sub));
    if (subs.size() > SID_MAX_SUB_AUTHORITIES) return false;
  }
  // The output is touched only after the whole text has been accepted, so a failed parse leaves
  // the caller's vector as it was.
  sid.assign(8 + 4 * subs.size(), 0);
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subs.size());
  // Highest byte first: authority 5 puts 5 into sid[7] and zeros into sid[2] to sid[6].
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  if (!subs.empty()) std::memcpy(sid.data() + 8, subs.data(), 4 * subs.size());
  return true;
}

std::u16string FormatSid(PSID sid) {
  if (!IsValidSid(sid)) return {};
  const auto* s = static_cast<const BYTE*>(sid);  // as bytes: it need not be aligned
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | s[2 + i];
  // The revision can be fixed text because IsValidSid accepts no other revision than 1.
  std::string text = "S-1-";
  char number[32];
  // Authorities beyond 32 bits are written as twelve hex digits, so 0x100000000 becomes
  // 0x000100000000. ParseNumber reads both notations, so the text parses back to the same SID.
  if (authority >= 0x100000000ull) {
    std::snprintf(number, sizeof number, "0x%012llX", static_cast<unsigned long long>(authority));
  } else {
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(authority));
  }
  text += number;
  for (BYTE i = 0; i < s[1]; ++i) {
    DWORD sub;
    std::memcpy(&sub, s + 8 + 4 * i, 4);
    std::snprintf(number, sizeof number, "-%u", static_cast<unsigned>(sub));
    text += number;
  }
  return platform::base::Utf8ToUtf16(text);
}

}  // namespace platform::security

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  if (!platform::security::ParseSid(text, bytes)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The caller's pointer is set only once the copy is complete; on failure it keeps its old value.
  void* copy = LocalAlloc(LMEM_FIXED, bytes.size());
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, bytes.data(), bytes.size());
  *sid = copy;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (text == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::u16string s = platform::security::FormatSid(sid);
  // One extra character for the terminator, which c_str() supplies to the copy.
  auto* copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  *text = copy;
  return TRUE;
}

// The cast only satisfies PSID, which is not const; the constructor called here reads the SID and
// copies it.
CSid::CSid(const SID& sid) : CSid(const_cast<SID*>(&sid)) {}

CSid::CSid(PSID sid) {
  if (IsValidSid(sid)) {
    const auto* b = static_cast<const BYTE*>(sid);
    // The length comes from the SID's own count, so sub-authorities beyond the one declared in the
    // SID struct are copied too.
    m_bytes.assign(b, b + GetLengthSid(sid));
  }
}

CSid CSid::FromString(const std::u16string& text) {
  CSid sid;
  if (!platform::security::ParseSid(text, sid.m_bytes)) sid.m_bytes.clear();
  return sid;
}

bool CSid::IsValid() const {
  return !m_bytes.empty() && IsValidSid(const_cast<BYTE*>(m_bytes.data())) &&
         GetLengthSid(const_cast<BYTE*>(m_bytes.data())) == m_bytes.size();
}

const SID* CSid::GetPSID() const {
  // The pointer leads into m_bytes and ends with this object or with the next change to it.
  return m_bytes.empty() ? nullptr : reinterpret_cast<const SID*>(m_bytes.data());
}

std::u16string CSid::Sid() const {
  return IsValid() ? platform::security::FormatSid(const_cast<BYTE*>(m_bytes.data())) : std::u16string();
}

namespace Sids {
// These functions parse their text on each call and return a fresh CSid, so a pointer taken from
// the temporary lasts only to the end of the full expression.
CSid Self() { return CSid::FromString(u"S-1-5-10"); }
CSid AuthenticatedUsers() { return CSid::FromString(u"S-1-5-11"); }
CSid System() { return CSid::FromString(u"S-1-5-18"); }
CSid Interactive() { return CSid::FromString(u"S-1-5-4"); }
CSid NetworkService() { return CSid::FromString(u"S-1-5-20"); }
CSid Network() { return CSid::FromString(u"S-1-5-2"); }
CSid Admins() { return CSid::FromString(u"S-1-5-32-544"); }
CSid World() { return CSid::FromString(u"S-1-1-0"); }
CSid LowIntegrity() { return CSid::FromString(u"S-1-16-4096"); }
}  // namespace Sids

// Account names are looked up by the token code (token.cpp), which knows
// how the SIDs of local accounts are made.
bool CSid::LoadAccount(LPCWSTR name, LPCWSTR systemName) {
  // Room for the largest possible SID makes a size probe unnecessary; the vector is then cut to
  // the size reported. The domain is fetched because the call requires it, and dropped.
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD sidSize = static_cast<DWORD>(sid.size());
  WCHAR domain[256];
  DWORD domainCount = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(systemName, name, sid.data(), &sidSize, domain, &domainCount, &use)) return false;
  sid.resize(sidSize);
  m_bytes = std::move(sid);
  return true;
}

std::u16string CSid::AccountName() const {
  if (!IsValid()) return {};
  DWORD nameCount = 0, domainCount = 0;
  SID_NAME_USE use;
  PSID sid = const_cast<BYTE*>(m_bytes.data());
  // The first call only asks for sizes. A SID without an account leaves nameCount at 0.
  LookupAccountSidW(nullptr, sid, nullptr, &nameCount, nullptr, &domainCount, &use);
  if (nameCount == 0) return {};
  std::u16string name(nameCount, u'\0');
  std::u16string domain(domainCount, u'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameCount, domain.data(), &domainCount, &use)) return {};
  // The first call counts the terminator and the second does not: "root" asks for 5 characters,
  // then reports 4, and the resize drops the spare one.
  name.resize(nameCount);
  return name;
}
