// The byte budgets of what the URL check keeps between calls, as the
// environment sets them.
#pragma once

#include <cstddef>

namespace filter {

// Three or four byte counts separated by commas: the answer memo of a
// Filter object, the cipher-text cache of each of its cipher contexts, the
// wildcard patterns of its policies' lists and, when given, the in-memory
// index of the rows its decisions read (0: none).
inline constexpr const char* kCacheBudgetsVariable = "KALVEX_FILTER_CACHE_BYTES";

struct CacheBudgets {
  // The memo keeps 64k answers of URLs of up to about 120 characters.
  static constexpr size_t kDefaultAnswers = size_t{32} << 20;
  static constexpr size_t kDefaultTexts = size_t{2} << 20;
  static constexpr size_t kDefaultPatterns = size_t{16} << 20;
  // The index of a file of 200,000 list and cache rows takes about 36 MB.
  static constexpr size_t kDefaultIndex = size_t{256} << 20;

  size_t answers = kDefaultAnswers;
  size_t texts = kDefaultTexts;
  size_t patterns = kDefaultPatterns;
  size_t index = kDefaultIndex;
};

// The budgets of `text`, "ANSWERS,TEXTS,PATTERNS[,INDEX]" in decimal
// bytes (the index's default without the fourth); the defaults for a null
// text and for any other text.
CacheBudgets ParseCacheBudgets(const char* text);

// The budgets of the variable as it is now.
CacheBudgets CacheBudgetsFromEnvironment();

}  // namespace filter
