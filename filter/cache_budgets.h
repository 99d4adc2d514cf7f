// The byte budgets of what the URL check keeps between calls, as the
// environment sets them.
#pragma once

#include <cstddef>

namespace filter {

// Three byte counts separated by commas: the answer memo of a Filter
// object, the cipher-text cache of each of its cipher contexts and the
// wildcard patterns of its policies' lists.
inline constexpr const char* kCacheBudgetsVariable = "KALVEX_FILTER_CACHE_BYTES";

struct CacheBudgets {
  // The memo keeps 64k answers of URLs of up to about 120 characters.
  static constexpr size_t kDefaultAnswers = size_t{32} << 20;
  static constexpr size_t kDefaultTexts = size_t{2} << 20;
  static constexpr size_t kDefaultPatterns = size_t{16} << 20;

  size_t answers = kDefaultAnswers;
  size_t texts = kDefaultTexts;
  size_t patterns = kDefaultPatterns;
};

// The budgets of `text`, "ANSWERS,TEXTS,PATTERNS" in decimal bytes; the
// defaults for a null text and for any other text.
CacheBudgets ParseCacheBudgets(const char* text);

// The budgets of the variable as it is now.
CacheBudgets CacheBudgetsFromEnvironment();

}  // namespace filter
