#include "schema/host_in_list.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace Qub {
namespace {

bool IsUpperAscii(char16_t c) { return c >= u'A' && c <= u'Z'; }

// Appends ",'cipher'" (no comma for the first item).
void AppendItem(CStringW& result, std::u16string_view name, CColumnCrypto& crypto, CStringW& cipher) {
  if (!result.empty()) result += u',';
  result += u'\'';
  if (!name.empty() && crypto.EncryptStr(name, cipher) > 0) result += cipher;
  result += u'\'';
}

// Eight UTF-16 units, compared lane by lane (SSE2 or NEON registers).
using Units = std::uint16_t __attribute__((vector_size(16)));

// Whether `name` has an upper-case ASCII letter: eight units at a time,
// without an early exit within a block.
bool HasUpperAscii(std::u16string_view name) {
  constexpr std::size_t kBlock = sizeof(Units) / sizeof(char16_t);
  const std::size_t n = name.size();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Units units;
    std::memcpy(&units, name.data() + i, sizeof units);
    const Units upper = (units - u'A') < 26;
    std::uint64_t lanes[2];
    std::memcpy(lanes, &upper, sizeof lanes);
    if ((lanes[0] | lanes[1]) != 0) return true;
  }
  for (; i < n; ++i) {
    if (IsUpperAscii(name[i])) return true;
  }
  return false;
}

// Calls `item` for the name and for each suffix after one of its dots,
// longest first; a dot at the very end yields nothing.
template <class Item>
void ForEachDomain(std::u16string_view name, Item&& item) {
  item(name);
  for (std::size_t dot = FindDot(name, 0); dot != std::u16string_view::npos && dot + 1 < name.size();
       dot = FindDot(name, dot + 1)) {
    item(name.substr(dot + 1));
  }
}

// True when `suffix` is one of the items ForEachDomain gives for `name`.
bool IsDomainOf(std::u16string_view name, std::u16string_view suffix) {
  if (suffix.size() > name.size() || suffix.empty()) return false;
  const std::size_t start = name.size() - suffix.size();
  return name.substr(start) == suffix && (start == 0 || name[start - 1] == u'.');
}

}  // namespace

void FoldAsciiCase(char16_t* text, std::size_t n) {
  constexpr std::size_t kBlock = sizeof(Units) / sizeof(char16_t);
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Units units;
    std::memcpy(&units, text + i, sizeof units);
    const Units upper = (units - u'A') < 26;
    units += upper & (u'a' - u'A');
    std::memcpy(text + i, &units, sizeof units);
  }
  for (; i < n; ++i) {
    if (IsUpperAscii(text[i])) text[i] = static_cast<char16_t>(text[i] + (u'a' - u'A'));
  }
}

std::size_t FindDot(std::u16string_view name, std::size_t from) {
  constexpr std::size_t kBlock = sizeof(Units) / sizeof(char16_t);
  const char16_t* text = name.data();
  const std::size_t n = name.size();
  for (; from + kBlock <= n; from += kBlock) {
    Units units;
    std::memcpy(&units, text + from, sizeof units);
    const Units dots = units == u'.';
    std::uint64_t lanes[2];
    std::memcpy(lanes, &dots, sizeof lanes);
    if ((lanes[0] | lanes[1]) != 0) break;
  }
  for (; from < n; ++from) {
    if (text[from] == u'.') return from;
  }
  return std::u16string_view::npos;
}

void ForEachDomainListHost(std::u16string_view name, const std::function<void(std::u16string_view)>& put) {
  ForEachDomain(name, put);

  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == u'.') --end;
  const bool folded = HasUpperAscii(name.substr(0, end));
  if ((end == name.size() && !folded) || end == 0) return;

  CStringW canonical(name.substr(0, end));
  FoldAsciiCase(canonical.data(), canonical.size());
  ForEachDomain(canonical, [&](std::u16string_view item) {
    if (!IsDomainOf(name, item)) put(item);
  });
}

std::vector<CStringW> DomainListHosts(const CStringW& host) {
  std::vector<CStringW> items;
  ForEachDomainListHost(host, [&](std::u16string_view item) { items.emplace_back(item); });
  return items;
}

CStringW& BuildEncryptedDomainList(CStringW& result, const CStringW& host, CColumnCrypto& crypto) {
  result.clear();
  CStringW cipher;
  for (const CStringW& item : DomainListHosts(host)) AppendItem(result, item, crypto, cipher);
  return result;
}

}  // namespace Qub
