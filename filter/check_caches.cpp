#include "filter/check_caches.h"

#include <functional>

namespace filter {

std::u16string CheckCaches::Key(const std::u16string& usid, const std::u16string& url) {
  std::u16string key;
  key.reserve(usid.size() + 1 + url.size());
  key += usid;
  key += u'\0';
  key += url;
  return key;
}

CheckCaches::Shard& CheckCaches::ShardOf(const std::u16string& key) {
  return m_shards[std::hash<std::u16string>{}(key) % kShards];
}

bool CheckCaches::FindAnswer(const CacheStamp& stamp, const std::u16string& usid, const std::u16string& url,
                             CheckAnswer& answer) {
  if (!m_answersKept) return false;
  const std::u16string key = Key(usid, url);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  if (!(shard.stamp == stamp)) return false;
  auto it = shard.answers.find(key);
  if (it == shard.answers.end()) return false;
  answer = it->second;
  return true;
}

bool CheckCaches::MayHaveAnswer(const std::u16string& usid, const std::u16string& url) {
  if (!m_answersKept) return false;
  const std::u16string key = Key(usid, url);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  return shard.answers.count(key) != 0;
}

void CheckCaches::KeepAnswer(const CacheStamp& stamp, const std::u16string& usid, const std::u16string& url,
                             const CheckAnswer& answer) {
  if (!m_answersKept) return;
  const std::u16string key = Key(usid, url);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  if (!(shard.stamp == stamp) || shard.answers.size() >= kAnswersPerShard) {
    shard.answers.clear();
    shard.stamp = stamp;
  }
  shard.answers[key] = answer;
}

std::shared_ptr<const PolicyPatterns> CheckCaches::FindPatterns(const CacheStamp& stamp, LONG policy) {
  std::lock_guard<std::mutex> guard(m_patternsLock);
  if (!(m_patternsStamp == stamp)) return nullptr;
  auto it = m_patterns.find(policy);
  return it == m_patterns.end() ? nullptr : it->second;
}

void CheckCaches::KeepPatterns(const CacheStamp& stamp, LONG policy, std::shared_ptr<const PolicyPatterns> patterns) {
  std::lock_guard<std::mutex> guard(m_patternsLock);
  if (!(m_patternsStamp == stamp) || m_patterns.size() >= kPolicies) {
    m_patterns.clear();
    m_patternsStamp = stamp;
  }
  m_patterns[policy] = std::move(patterns);
}

}  // namespace filter
