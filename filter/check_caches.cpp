#include "filter/check_caches.h"

#include <functional>
#include <new>

namespace filter {

CheckCaches::CheckCaches(const CacheBudgets& budgets)
    : m_shardBudget(budgets.answers / kShards), m_patternsBudget(budgets.patterns) {}

void CheckCaches::Shard::Reset() {
  std::unordered_map<std::u16string, CheckAnswer>().swap(answers);
  bytes = 0;
}

size_t CheckCaches::AnswerCost(const std::u16string& key, const CheckAnswer& answer) {
  return kAnswerOverhead + key.size() * sizeof(char16_t) + answer.categories.size() * sizeof(LONG);
}

size_t CheckCaches::PatternsCost(const PolicyPatterns& patterns) {
  size_t bytes = kPolicyOverhead + patterns.capacity() * sizeof(ListPattern);
  for (const ListPattern& entry : patterns) {
    bytes += (entry.pattern.capacity() + entry.errorMessage.capacity()) * sizeof(char16_t) +
             entry.typeCipher.capacity();
  }
  return bytes;
}

std::u16string CheckCaches::Key(std::u16string_view usid, std::u16string_view url) {
  std::u16string key;
  key.reserve(usid.size() + 1 + url.size());
  key += usid;
  key += u'\0';
  key += url;
  return key;
}

bool CheckCaches::Keepable(std::u16string_view usid, std::u16string_view url) const {
  // The key's share of AnswerCost, without making the key.
  return kAnswerOverhead + (usid.size() + 1 + url.size()) * sizeof(char16_t) <= m_shardBudget;
}

CheckCaches::Shard& CheckCaches::ShardOf(const std::u16string& key) {
  return m_shards[std::hash<std::u16string>{}(key) % kShards];
}

bool CheckCaches::FindAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url,
                             CheckAnswer& answer) {
  CacheStamp kept;
  return FindKeptAnswer(usid, url, kept, answer) && kept == stamp;
}

bool CheckCaches::FindKeptAnswer(std::u16string_view usid, std::u16string_view url, CacheStamp& kept,
                                 CheckAnswer& answer) {
  if (!m_answersKept || !Keepable(usid, url)) return false;
  const std::u16string key = Key(usid, url);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto it = shard.answers.find(key);
  if (it == shard.answers.end()) return false;
  kept = shard.stamp;
  answer = it->second;
  return true;
}

void CheckCaches::KeepAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url,
                             const CheckAnswer& answer) noexcept {
  // An answer whose key is over a share was never kept under any stamp:
  // there is nothing of it to find or to drop.
  if (!m_answersKept || !Keepable(usid, url)) return;
  try {
    const std::u16string key = Key(usid, url);
    const size_t cost = AnswerCost(key, answer);
    // Copied before the table changes: an allocation that fails leaves no
    // half-made answer behind.
    CheckAnswer copy = answer;
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (!(shard.stamp == stamp)) {
      shard.Reset();
      shard.stamp = stamp;
    }
    if (cost > m_shardBudget) {
      auto old = shard.answers.find(key);
      if (old != shard.answers.end()) {
        shard.bytes -= AnswerCost(old->first, old->second);
        shard.answers.erase(old);
      }
      return;
    }
    if (shard.bytes + cost > m_shardBudget) shard.Reset();
    auto [it, fresh] = shard.answers.try_emplace(key, std::move(copy));
    if (!fresh) {
      shard.bytes -= AnswerCost(it->first, it->second);
      it->second = std::move(copy);
    }
    shard.bytes += cost;
  } catch (const std::bad_alloc&) {
    // Not kept: the next check of the URL decides it again.
  }
}

size_t CheckCaches::AnswerBytes() {
  size_t bytes = 0;
  for (Shard& shard : m_shards) {
    std::lock_guard<std::mutex> guard(shard.lock);
    bytes += shard.bytes;
  }
  return bytes;
}

std::shared_ptr<const PolicyPatterns> CheckCaches::FindPatterns(const CacheStamp& stamp, LONG policy) {
  std::lock_guard<std::mutex> guard(m_patternsLock);
  if (!(m_patternsStamp == stamp)) return nullptr;
  auto it = m_patterns.find(policy);
  return it == m_patterns.end() ? nullptr : it->second.patterns;
}

void CheckCaches::KeepPatterns(const CacheStamp& stamp, LONG policy,
                               std::shared_ptr<const PolicyPatterns> patterns) noexcept {
  const size_t cost = patterns ? PatternsCost(*patterns) : kPolicyOverhead;
  try {
    std::lock_guard<std::mutex> guard(m_patternsLock);
    if (!(m_patternsStamp == stamp)) {
      m_patterns.clear();
      m_patternBytes = 0;
      m_patternsStamp = stamp;
    }
    auto old = m_patterns.find(policy);
    if (old != m_patterns.end()) {
      m_patternBytes -= old->second.bytes;
      m_patterns.erase(old);
    }
    if (cost > m_patternsBudget) return;
    if (m_patternBytes + cost > m_patternsBudget) {
      m_patterns.clear();
      m_patternBytes = 0;
    }
    m_patterns.emplace(policy, KeptPatterns{std::move(patterns), cost});
    m_patternBytes += cost;
  } catch (const std::bad_alloc&) {
    // Not kept: the next check reads the lists again.
  }
}

size_t CheckCaches::PatternBytes() {
  std::lock_guard<std::mutex> guard(m_patternsLock);
  return m_patternBytes;
}

}  // namespace filter
