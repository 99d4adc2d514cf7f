// What the URL check keeps between calls stays within its byte budgets:
// the answer memo, the cipher texts of a context and the wildcard patterns,
// with the budgets the environment gives.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter/cache_budgets.h"
#include "filter/check_caches.h"
#include "filter/keyed_context.h"
#include "tests/filter/installed_settings.h"
#include "tests/fixtures/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace kalvex::test;

namespace {

// The bytes the program's heap hands out now.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

constexpr const char16_t* kSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";

std::u16string Numbered(const char16_t* head, int n, size_t length) {
  std::u16string text(head);
  text += platform::com::Utf8ToUtf16(std::to_string(n));
  text += u'/';
  text.resize(length, u'p');
  return text;
}

TEST(CacheBudgets, ReadFromTheEnvironment) {
  const filter::CacheBudgets defaults;
  struct Case {
    const char* text;
    size_t answers, texts, patterns, index;
  };
  const size_t d = defaults.index;
  const Case cases[] = {
      {"1000,2000,3000", 1000, 2000, 3000, d},
      {"0,0,0", 0, 0, 0, d},
      {"999999999999999999,1,2", 999999999999999999u, 1, 2, d},
      {"1,2,3,4", 1, 2, 3, 4},
      {"1,2,3,0", 1, 2, 3, 0},
      {"", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,2", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,2,3,4,5", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,2,3,", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,2,3,4,", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,2,3,x", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1,,3", defaults.answers, defaults.texts, defaults.patterns, d},
      {"-1,2,3", defaults.answers, defaults.texts, defaults.patterns, d},
      {" 1,2,3", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1M,2,3", defaults.answers, defaults.texts, defaults.patterns, d},
      {"1000000000000000000,2,3", defaults.answers, defaults.texts, defaults.patterns, d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedEnv variable(filter::kCacheBudgetsVariable, c.text);
    const filter::CacheBudgets budgets = filter::CacheBudgetsFromEnvironment();
    EXPECT_EQ(c.answers, budgets.answers);
    EXPECT_EQ(c.texts, budgets.texts);
    EXPECT_EQ(c.patterns, budgets.patterns);
    EXPECT_EQ(c.index, budgets.index);
  }
  EXPECT_EQ(size_t{32} << 20, filter::ParseCacheBudgets(nullptr).answers);
}

TEST(CheckCaches, MemoOfLongUrlsStaysWithinItsBudget) {
  constexpr size_t kBudget = size_t{4} << 20;
  const filter::CacheStamp stamp{1, 7};
  filter::CheckAnswer answer;
  answer.allowed = VARIANT_FALSE;
  answer.categories = {21, 22, -1};
  const size_t before = HeapInUse();
  {
    filter::CheckCaches caches({kBudget, 0, 0});
    for (int i = 0; i < 8192; ++i) caches.KeepAnswer(stamp, kSid, Numbered(u"long", i, 8192), answer);
    EXPECT_LE(caches.AnswerBytes(), kBudget);
    EXPECT_GT(caches.AnswerBytes(), kBudget / 2);
    EXPECT_LE(HeapInUse() - before, kBudget);
    // What was kept last is served.
    filter::CheckAnswer found;
    ASSERT_TRUE(caches.FindAnswer(stamp, kSid, Numbered(u"long", 8191, 8192), found));
    EXPECT_EQ(answer.categories, found.categories);
    EXPECT_EQ(VARIANT_FALSE, found.allowed);

    // An answer larger than a shard's share is not kept, and leaves the
    // others.
    const std::u16string huge = Numbered(u"huge", 0, kBudget / filter::CheckCaches::kShards);
    caches.KeepAnswer(stamp, kSid, huge, answer);
    EXPECT_FALSE(caches.FindAnswer(stamp, kSid, huge, found));
    EXPECT_TRUE(caches.FindAnswer(stamp, kSid, Numbered(u"long", 8191, 8192), found));
    EXPECT_LE(caches.AnswerBytes(), kBudget);
  }
  // All of it goes with the caches (give or take the allocator's own).
  EXPECT_LE(HeapInUse(), before + (64 << 10));
}

// Ordinary answers are cut from the shards' blocks and longer ones stand
// alone; a key kept again serves its newer answer; shards that start again
// many times over reuse their blocks and stay within the budget.
TEST(CheckCaches, MemoOfMixedUrlsStaysWithinItsBudgetAcrossRestarts) {
  constexpr size_t kBudget = size_t{4} << 20;
  const filter::CacheStamp stamp{1, 7};
  const size_t before = HeapInUse();
  {
    filter::CheckCaches caches({kBudget, 0, 0});
    filter::CheckAnswer answer;
    for (int i = 0; i < 60000; ++i) {
      answer.typeDomain = i;
      answer.categories.assign(static_cast<size_t>(i % 5), i);
      caches.KeepAnswer(stamp, kSid, Numbered(u"www.site", i, i % 7 == 0 ? 400 : 60), answer);
      if (i % 1000 == 999) {
        ASSERT_LE(caches.AnswerBytes(), kBudget);
        ASSERT_LE(HeapInUse() - before, kBudget);
      }
    }
    // Of the last ones kept, most are still there (a shard that started
    // again since lost those before), each whole; keys that differ from
    // them by the URL's length or by the SID are not.
    int kept = 0;
    for (int n = 58000; n < 60000; ++n) {
      const std::u16string url = Numbered(u"www.site", n, n % 7 == 0 ? 400 : 60);
      filter::CheckAnswer found;
      if (caches.FindAnswer(stamp, kSid, url, found)) {
        ++kept;
        ASSERT_EQ(n, found.typeDomain);
        ASSERT_EQ(std::vector<LONG>(static_cast<size_t>(n % 5), n), found.categories);
      }
      ASSERT_FALSE(caches.FindAnswer(stamp, kSid, url + u'p', found));
      ASSERT_FALSE(caches.FindAnswer(stamp, u"S-1-5-18", url, found));
    }
    EXPECT_GT(kept, 1000);
    // Kept again: the newer answer is served.
    answer.typeDomain = -3;
    answer.categories = {9};
    caches.KeepAnswer(stamp, kSid, Numbered(u"www.site", 59999, 60), answer);
    filter::CheckAnswer found;
    ASSERT_TRUE(caches.FindAnswer(stamp, kSid, Numbered(u"www.site", 59999, 60), found));
    EXPECT_EQ(-3, found.typeDomain);
    EXPECT_EQ(std::vector<LONG>{9}, found.categories);
    EXPECT_LE(caches.AnswerBytes(), kBudget);
  }
  EXPECT_LE(HeapInUse(), before + (64 << 10));
}

TEST(CheckCaches, DefaultMemoKeeps64kOrdinaryAnswers) {
  const filter::CacheStamp stamp{1, 7};
  filter::CheckAnswer answer;
  answer.categories = {7, 0};
  filter::CheckCaches caches(filter::CacheBudgets{});
  constexpr int kAnswers = 65536;
  for (int i = 0; i < kAnswers; ++i) caches.KeepAnswer(stamp, kSid, Numbered(u"www.site", i, 100), answer);
  int found = 0;
  filter::CheckAnswer kept;
  for (int i = 0; i < kAnswers; ++i) found += caches.FindAnswer(stamp, kSid, Numbered(u"www.site", i, 100), kept);
  EXPECT_EQ(kAnswers, found);
  EXPECT_LE(caches.AnswerBytes(), filter::CacheBudgets::kDefaultAnswers);
}

// A URL is asked before from its second ask on; the table starts again
// once a sixteenth of its bits are set, and has no say while answers are not
// kept (none) or under a budget too small for it (every URL asked).
TEST(CheckCaches, AskedBeforeFromTheSecondAskUntilTheTableStartsAgain) {
  // 4096 bits, a sixteenth of them 256.
  filter::CheckCaches caches(filter::CacheBudgets{4096 * 32, 0, 0});
  const auto ask = [&](int i) {
    const std::u16string url = Numbered(u"asked.test/", i, 40);
    return caches.AskedBefore(kSid, url, caches.AnswerHash(kSid, url));
  };
  EXPECT_FALSE(ask(0));
  EXPECT_TRUE(ask(0));
  int marked = 1, again = 0;
  for (int i = 1; marked < 256; ++i) {
    if (ask(i)) {
      ++again;  // another key's bit
    } else {
      ++marked;
    }
  }
  EXPECT_LT(again, 40);
  EXPECT_FALSE(ask(0));  // started again with the 256th mark
  caches.SetAnswersKept(false);
  EXPECT_FALSE(ask(0));
  EXPECT_FALSE(ask(0));

  filter::CheckCaches small(filter::CacheBudgets{65536, 0, 0});
  const std::u16string url = u"asked.test/";
  EXPECT_TRUE(small.AskedBefore(kSid, url, small.AnswerHash(kSid, url)));
}

// Threads that look answers up while another keeps new ones (and, with a
// small budget, empties shards over and over) find whole answers only.
TEST(CheckCaches, AnswersFoundWhileOthersAreKeptAreWhole) {
  filter::CheckCaches caches({64 << 10, 0, 0});
  const filter::CacheStamp stamp{1, 7};
  constexpr int kUrls = 256;
  auto answerOf = [](int n) {
    filter::CheckAnswer answer;
    answer.allowed = n % 2 == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    answer.typeDomain = n;
    answer.categories.assign(static_cast<size_t>(n % 5), n);
    return answer;
  };
  std::vector<std::u16string> urls;
  for (int n = 0; n < kUrls; ++n) urls.push_back(Numbered(u"site", n, 60));
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      filter::CheckAnswer answer;
      filter::CacheStamp kept;
      for (int i = t; !stop; ++i) {
        const int n = i % kUrls;
        if (!caches.FindKeptAnswer(kSid, urls[static_cast<size_t>(n)], kept, answer)) continue;
        const filter::CheckAnswer expected = answerOf(n);
        ++found;
        if (!(kept == stamp) || answer.allowed != expected.allowed || answer.typeDomain != n ||
            answer.categories != expected.categories) {
          ++torn;
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    for (int n = 0; n < kUrls; ++n) caches.KeepAnswer(stamp, kSid, urls[static_cast<size_t>(n)], answerOf(n));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(0, torn.load());
}

TEST(CheckCaches, PatternsStayWithinTheirBudget) {
  constexpr size_t kBudget = 64 << 10;
  const filter::CacheStamp stamp{1, 3};
  auto policyOf = [](size_t patterns) {
    filter::PolicyPatterns made;
    for (size_t i = 0; i < patterns; ++i) {
      filter::ListPattern entry;
      entry.pattern = CStringW(Numbered(u"*.pattern", static_cast<int>(i), 40));
      entry.typeCipher = std::string(44, 'A');
      made.push_back(std::move(entry));
    }
    return std::make_shared<const filter::PatternLookup>(std::move(made));
  };
  const size_t before = HeapInUse();
  filter::CheckCaches caches({0, 0, kBudget});
  for (LONG policy = 1; policy <= 64; ++policy) {
    caches.KeepPatterns(stamp, policy, policyOf(20));
    EXPECT_LE(caches.PatternBytes(), kBudget);
  }
  EXPECT_LE(HeapInUse() - before, kBudget);
  ASSERT_NE(nullptr, caches.FindPatterns(stamp, 64));
  // A policy whose patterns take more than the budget is not kept, and
  // leaves the others.
  caches.KeepPatterns(stamp, 65, policyOf(1000));
  EXPECT_EQ(nullptr, caches.FindPatterns(stamp, 65));
  EXPECT_NE(nullptr, caches.FindPatterns(stamp, 64));
  EXPECT_LE(caches.PatternBytes(), kBudget);
}

TEST(CipherTextCache, StaysWithinItsBudget) {
  CColumnCrypto crypto;
  ASSERT_EQ(1, crypto.DeriveKeys(kAdminKey, sizeof kAdminKey));
  const auto expected = [&](const std::u16string& plain) {
    CStringW text;
    crypto.EncryptStr(plain, text);
    return text;
  };
  constexpr size_t kBudget = 64 << 10;
  const size_t before = HeapInUse();
  filter::CipherTextCache cache(kBudget);
  for (int i = 0; i < 2000; ++i) {
    const std::u16string plain = Numbered(u"host", i, 40);
    ASSERT_EQ(expected(plain), cache.Encrypt(plain, crypto));
    ASSERT_LE(cache.Bytes(), kBudget);
  }
  EXPECT_GT(cache.Bytes(), kBudget / 2);
  EXPECT_LE(HeapInUse() - before, kBudget);
  // A kept text is served again without growing the cache.
  const size_t bytes = cache.Bytes();
  EXPECT_EQ(expected(Numbered(u"host", 1999, 40)), cache.Encrypt(Numbered(u"host", 1999, 40), crypto));
  EXPECT_EQ(bytes, cache.Bytes());
  // A text larger than the budget is handed out, not kept.
  const std::u16string huge = Numbered(u"huge", 0, kBudget);
  EXPECT_EQ(expected(huge), cache.Encrypt(huge, crypto));
  EXPECT_EQ(bytes, cache.Bytes());
}

}  // namespace
