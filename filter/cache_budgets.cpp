#include "filter/cache_budgets.h"

#include <cstdlib>
#include <string_view>

namespace filter {
namespace {

// Reads a decimal count of at most 18 digits (no sign, no blanks) from the
// start of `text` up to the next comma, or up to its end for the `last`
// count, and consumes it with its comma; false for anything else.
bool ReadCount(std::string_view& text, bool last, size_t& count) {
  const size_t end = last ? text.size() : text.find(',');
  if (end == std::string_view::npos || end == 0 || end > 18) return false;
  size_t value = 0;
  for (char c : text.substr(0, end)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  count = value;
  text.remove_prefix(last ? end : end + 1);
  return true;
}

}  // namespace

CacheBudgets ParseCacheBudgets(const char* text) {
  if (text == nullptr) return {};
  std::string_view rest(text);
  CacheBudgets budgets;
  if (!ReadCount(rest, false, budgets.answers) || !ReadCount(rest, false, budgets.texts)) return {};
  if (rest.find(',') == std::string_view::npos) return ReadCount(rest, true, budgets.patterns) ? budgets : CacheBudgets{};
  if (!ReadCount(rest, false, budgets.patterns) || !ReadCount(rest, true, budgets.index)) return {};
  return budgets;
}

CacheBudgets CacheBudgetsFromEnvironment() { return ParseCacheBudgets(std::getenv(kCacheBudgetsVariable)); }

}  // namespace filter
