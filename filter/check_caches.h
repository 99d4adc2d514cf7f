// What a Filter object keeps between its checks: the whole answers of
// known URLs and the decrypted wildcard patterns of each policy's lists.
// Everything is kept under the key generation and the change counter it
// was made with and is never served under others, so that a change of the
// keys or a committed change of the data, from any process, voids it.
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/atlstr.h"
#include "platform/com/types.h"

namespace filter {

// The stamp of kept data: the key generation and the counter read.
struct CacheStamp {
  std::uint64_t generation = 0;
  double counter = -1;
  bool operator==(const CacheStamp&) const = default;
};

// The answer of a check, before the caller's capacity cuts the categories.
struct CheckAnswer {
  VARIANT_BOOL allowed = VARIANT_TRUE;
  VARIANT_BOOL monitored = VARIANT_TRUE;
  LONG typeDomain = 5;
  std::vector<LONG> categories;
};

// One entry of a policy's lists that begins or ends with "*", in the order
// the lists gave them; or the place of an entry whose text did not decrypt.
struct ListPattern {
  CStringW pattern;
  std::string typeCipher;  // the entry's encrypted list type
  bool damaged = false;    // then the cipher error it gave:
  CStringW errorMessage;
  LONG errorCode = 0;
};

using PolicyPatterns = std::vector<ListPattern>;

class CheckCaches {
 public:
  // Answers kept at most (per shard) before a shard starts again.
  static constexpr size_t kAnswersPerShard = 4096;
  static constexpr size_t kShards = 16;
  static constexpr size_t kPolicies = 64;

  // The answer kept for (`usid`, `url`) under `stamp`, into `answer`.
  bool FindAnswer(const CacheStamp& stamp, const std::u16string& usid, const std::u16string& url,
                  CheckAnswer& answer);
  // Whether an answer for (`usid`, `url`) is kept under any stamp: a hint
  // that FindAnswer may find it once the counter is read, never an answer.
  bool MayHaveAnswer(const std::u16string& usid, const std::u16string& url);
  // Keeps `answer` under `stamp`; answers under other stamps go.
  void KeepAnswer(const CacheStamp& stamp, const std::u16string& usid, const std::u16string& url,
                  const CheckAnswer& answer);

  // The patterns of `policy` kept under `stamp` (the list counter), or null.
  std::shared_ptr<const PolicyPatterns> FindPatterns(const CacheStamp& stamp, LONG policy);
  void KeepPatterns(const CacheStamp& stamp, LONG policy, std::shared_ptr<const PolicyPatterns> patterns);

  // For the bench's first checks: answers are neither found nor kept.
  void SetAnswersKept(bool kept) { m_answersKept = kept; }

 private:
  struct Shard {
    std::mutex lock;
    CacheStamp stamp;
    std::unordered_map<std::u16string, CheckAnswer> answers;
  };
  static std::u16string Key(const std::u16string& usid, const std::u16string& url);
  Shard& ShardOf(const std::u16string& key);

  std::array<Shard, kShards> m_shards;
  std::mutex m_patternsLock;
  CacheStamp m_patternsStamp;
  std::unordered_map<LONG, std::shared_ptr<const PolicyPatterns>> m_patterns;  // guarded by m_patternsLock
  std::atomic<bool> m_answersKept{true};
};

}  // namespace filter
