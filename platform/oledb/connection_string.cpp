#include "platform/oledb/connection_string.h"

#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/com/unicode.h"

namespace platform::oledb {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "k=v;k=v" where a value may open with `open` and end with `close`;
// inside it a doubled `close` stands for one. Returns false when malformed.
bool SplitPairs(std::string_view text, char open, char close, Pairs& out) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    const size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (!Trim(text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)).empty())
        return false;
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key = Lower(Trim(text.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < text.size() && text[j] == ' ') ++j;
    std::string value;
    if (j < text.size() && text[j] == open) {
      ++j;
      for (;;) {
        if (j >= text.size()) return false;  // no closing mark
        if (text[j] == close) {
          if (j + 1 < text.size() && text[j + 1] == close) {
            value += close;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += text[j++];
      }
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] != ';') return false;
      i = j + 1;
    } else {
      const size_t end = text.find(';', j);
      value = Trim(text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end == std::string_view::npos ? text.size() : end + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

const std::string* Find(const Pairs& pairs, const char* key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

std::optional<ConnectionOptions> ParseConnectionString(const std::u16string& text) {
  Pairs outer;
  if (!SplitPairs(platform::com::Utf16ToUtf8(text), '"', '"', outer)) return std::nullopt;
  Pairs odbc;
  if (const std::string* extended = Find(outer, "extended properties")) {
    if (!SplitPairs(*extended, '{', '}', odbc)) return std::nullopt;
  }
  const std::string* database = Find(odbc, "database");
  if (database == nullptr) database = Find(outer, "database");
  if (database == nullptr || database->empty()) return std::nullopt;

  ConnectionOptions options;
  options.path = *database;
  if (const std::string* timeout = Find(odbc, "timeout")) {
    int ms = 0;
    auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), ms);
    if (ec != std::errc() || end != timeout->data() + timeout->size() || ms < 0) return std::nullopt;
    options.busyTimeoutMs = ms;
  }
  if (const std::string* sync = Find(odbc, "syncpragma")) {
    for (char c : *sync) options.syncPragma += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return options;
}

}  // namespace platform::oledb
