#include "filter/check_caches.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

namespace filter {

void CheckCaches::ReadMostlyLock::LockShared(size_t lane) noexcept {
  std::atomic<std::uint32_t>& readers = m_lanes[lane].readers;
  for (;;) {
    // Counted first, then the flag looked at, as the writer raises its
    // flag first, then looks at the counts (both in one total order): the
    // writer sees this reader, or this reader sees the writer.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!m_writing.load(std::memory_order_seq_cst)) return;
    readers.fetch_sub(1, std::memory_order_release);
    // The writer holds the mutex until it is done.
    std::lock_guard<std::mutex> wait(m_writer);
  }
}

void CheckCaches::ReadMostlyLock::UnlockShared(size_t lane) noexcept {
  m_lanes[lane].readers.fetch_sub(1, std::memory_order_release);
}

void CheckCaches::ReadMostlyLock::lock() {
  m_writer.lock();
  m_writing.store(true, std::memory_order_seq_cst);
  for (Lane& lane : m_lanes) {
    // Readers hold a lane only while they look up one answer.
    while (lane.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void CheckCaches::ReadMostlyLock::unlock() noexcept {
  m_writing.store(false, std::memory_order_release);
  m_writer.unlock();
}

size_t CheckCaches::LaneOfThisThread() {
  // Thread handles are addresses far apart by a power of two: their bits
  // mixed, so that threads spread over the lanes.
  const auto self = static_cast<std::uint64_t>(pthread_self());
  return static_cast<size_t>((self * 0x9E3779B97F4A7C15ull) >> 32) % ReadMostlyLock::kLanes;
}

CheckCaches::CheckCaches(const CacheBudgets& budgets)
    : m_shardBudget(budgets.answers / kShards), m_patternsBudget(budgets.patterns) {}

namespace {

constexpr size_t kLine = 64;

}  // namespace

void* CheckCaches::AllocateLines(size_t bytes) {
  return ::operator new((bytes + kLine - 1) / kLine * kLine, std::align_val_t{kLine});
}

void CheckCaches::FreeLines(void* p) noexcept { ::operator delete(p, std::align_val_t{kLine}); }

// The answer's fields, then its categories, then the key's text.
struct CheckCaches::KeptEntry {
  VARIANT_BOOL allowed;
  VARIANT_BOOL monitored;
  LONG typeDomain;
  std::uint32_t categories;
  std::uint32_t keyLength;

  const LONG* Categories() const { return reinterpret_cast<const LONG*>(this + 1); }
  std::u16string_view Key() const {
    return {reinterpret_cast<const char16_t*>(Categories() + categories), keyLength};
  }
  // A new entry. Throws std::bad_alloc.
  static KeptEntryPtr Make(const std::u16string& key, const CheckAnswer& answer) {
    const size_t categoryBytes = answer.categories.size() * sizeof(LONG);
    auto* entry = static_cast<KeptEntry*>(AllocateLines(sizeof(KeptEntry) + categoryBytes + key.size() * sizeof(char16_t)));
    new (entry) KeptEntry{answer.allowed, answer.monitored, answer.typeDomain,
                          static_cast<std::uint32_t>(answer.categories.size()), static_cast<std::uint32_t>(key.size())};
    if (categoryBytes != 0) std::memcpy(entry + 1, answer.categories.data(), categoryBytes);
    if (!key.empty()) {
      std::memcpy(reinterpret_cast<char*>(entry + 1) + categoryBytes, key.data(), key.size() * sizeof(char16_t));
    }
    return KeptEntryPtr(entry);
  }
  void CopyTo(CheckAnswer& answer) const {
    answer.allowed = allowed;
    answer.monitored = monitored;
    answer.typeDomain = typeDomain;
    answer.categories.assign(Categories(), Categories() + categories);
  }
};

size_t CheckCaches::KeptTable::SlotOf(std::u16string_view key, size_t hash) const noexcept {
  // Fewer than 3/4 of the slots are used: a free one ends every probe.
  const size_t mask = m_slots.size() - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.entry == nullptr || (slot.hash == hash && slot.entry->Key() == key)) return i;
  }
}

const CheckCaches::KeptEntry* CheckCaches::KeptTable::Find(std::u16string_view key, size_t hash) const noexcept {
  return m_slots.empty() ? nullptr : m_slots[SlotOf(key, hash)].entry;
}

CheckCaches::KeptEntryPtr CheckCaches::KeptTable::Put(KeptEntryPtr entry, size_t hash) {
  if ((m_used + 1) * 4 > m_slots.size() * 3) {
    std::vector<Slot, LineAllocator<Slot>> grown(std::max<size_t>(16, 2 * m_slots.size()));
    m_slots.swap(grown);
    for (const Slot& old : grown) {
      if (old.entry != nullptr) m_slots[SlotOf(old.entry->Key(), old.hash)] = old;
    }
  }
  Slot& slot = m_slots[SlotOf(entry->Key(), hash)];
  KeptEntryPtr replaced(slot.entry);
  if (!replaced) ++m_used;
  slot = Slot{hash, entry.release()};
  return replaced;
}

CheckCaches::KeptEntryPtr CheckCaches::KeptTable::Take(std::u16string_view key, size_t hash) noexcept {
  if (m_slots.empty()) return nullptr;
  size_t i = SlotOf(key, hash);
  KeptEntryPtr taken(m_slots[i].entry);
  if (!taken) return nullptr;
  // An entry later in the run whose probe passes the freed slot moves back
  // into it, so that every probe still reaches its entry before a free
  // slot.
  const size_t mask = m_slots.size() - 1;
  for (size_t j = (i + 1) & mask; m_slots[j].entry != nullptr; j = (j + 1) & mask) {
    const size_t home = Home(m_slots[j].hash);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    m_slots[i] = m_slots[j];
    i = j;
  }
  m_slots[i] = Slot{};
  --m_used;
  return taken;
}

void CheckCaches::KeptTable::Clear() noexcept {
  for (Slot& slot : m_slots) FreeLines(slot.entry);
  std::vector<Slot, LineAllocator<Slot>>().swap(m_slots);
  m_used = 0;
}

void CheckCaches::Shard::Reset() {
  answers.Clear();
  bytes = 0;
}

size_t CheckCaches::AnswerCost(size_t keyLength, size_t categories) {
  return kAnswerOverhead + keyLength * sizeof(char16_t) + categories * sizeof(LONG);
}

size_t CheckCaches::PatternsCost(const PatternLookup& patterns) {
  const PolicyPatterns& entries = patterns.Entries();
  size_t bytes =
      kPolicyOverhead + sizeof(PatternLookup) + patterns.TableBytes() + entries.capacity() * sizeof(ListPattern);
  for (const ListPattern& entry : entries) {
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
  return AnswerCost(usid.size() + 1 + url.size(), 0) <= m_shardBudget;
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
  const size_t hash = HashOf(key);
  Shard& shard = ShardOf(hash);
  const size_t lane = LaneOfThisThread();
  shard.lock.LockShared(lane);
  struct Unlock {
    Shard& shard;
    size_t lane;
    ~Unlock() { shard.lock.UnlockShared(lane); }
  } unlock{shard, lane};
  const KeptEntry* entry = shard.answers.Find(key, hash);
  if (entry == nullptr) return false;
  kept = shard.stamp;
  entry->CopyTo(answer);
  return true;
}

void CheckCaches::KeepAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url,
                             const CheckAnswer& answer) noexcept {
  // An answer whose key is over a share was never kept under any stamp:
  // there is nothing of it to find or to drop.
  if (!m_answersKept || !Keepable(usid, url)) return;
  try {
    const std::u16string key = Key(usid, url);
    const size_t hash = HashOf(key);
    const size_t cost = AnswerCost(key.size(), answer.categories.size());
    // Made before the table changes: an allocation that fails leaves no
    // half-made answer behind.
    KeptEntryPtr entry = cost > m_shardBudget ? nullptr : KeptEntry::Make(key, answer);
    Shard& shard = ShardOf(hash);
    std::lock_guard<ReadMostlyLock> guard(shard.lock);
    if (!(shard.stamp == stamp)) {
      shard.Reset();
      shard.stamp = stamp;
    }
    if (!entry) {
      if (KeptEntryPtr old = shard.answers.Take(key, hash)) {
        shard.bytes -= AnswerCost(old->keyLength, old->categories);
      }
      return;
    }
    if (shard.bytes + cost > m_shardBudget) shard.Reset();
    if (KeptEntryPtr old = shard.answers.Put(std::move(entry), hash)) {
      shard.bytes -= AnswerCost(old->keyLength, old->categories);
    }
    shard.bytes += cost;
  } catch (const std::bad_alloc&) {
    // Not kept: the next check of the URL decides it again.
  }
}

size_t CheckCaches::AnswerBytes() {
  size_t bytes = 0;
  for (Shard& shard : m_shards) {
    std::lock_guard<ReadMostlyLock> guard(shard.lock);
    bytes += shard.bytes;
  }
  return bytes;
}

std::shared_ptr<const PatternLookup> CheckCaches::FindPatterns(const CacheStamp& stamp, LONG policy) {
  std::lock_guard<std::mutex> guard(m_patternsLock);
  if (!(m_patternsStamp == stamp)) return nullptr;
  auto it = m_patterns.find(policy);
  return it == m_patterns.end() ? nullptr : it->second.patterns;
}

void CheckCaches::KeepPatterns(const CacheStamp& stamp, LONG policy,
                               std::shared_ptr<const PatternLookup> patterns) noexcept {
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
