#include "filter/check_caches.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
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

namespace {

constexpr size_t kLine = 64;
constexpr size_t kMaxBlock = size_t{64} << 10;

size_t BlockBytesFor(size_t shareBytes) {
  const size_t block = std::min(kMaxBlock, shareBytes / 16 / kLine * kLine);
  return block >= 64 * kLine ? block : 0;
}

size_t Lines(size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; }

// A bit for each 32 bytes of the answers' budget, a power of two of them
// from 2^12 to 2^20; none under a smaller budget.
size_t AskedBitsFor(size_t answers) {
  const size_t bits = std::bit_floor(answers / 32);
  return bits < (size_t{1} << 12) ? 0 : std::min(bits, size_t{1} << 20);
}

}  // namespace

CheckCaches::CheckCaches(const CacheBudgets& budgets)
    : m_shardBudget(budgets.answers / kShards),
      m_blockBytes(BlockBytesFor(m_shardBudget)),
      m_patternsBudget(budgets.patterns),
      m_askedBits(AskedBitsFor(budgets.answers)),
      m_asked(m_askedBits == 0 ? nullptr : new std::atomic<std::uint64_t>[m_askedBits / 64]()) {}

void* CheckCaches::AllocateLines(size_t bytes) { return ::operator new(Lines(bytes), std::align_val_t{kLine}); }

void CheckCaches::FreeLines(void* p) noexcept { ::operator delete(p, std::align_val_t{kLine}); }

void* CheckCaches::EntryArena::Allocate(size_t bytes, size_t blockBytes) {
  // The block's link takes its first line, so that what follows is whole
  // lines too.
  const bool alone = bytes * 64 > blockBytes;
  if (!alone && bytes <= m_left) {
    void* entry = m_free;
    m_free += bytes;
    m_left -= bytes;
    return entry;
  }
  Block* block = nullptr;
  if (!alone && m_spare != nullptr) {
    block = m_spare;
    m_spare = block->next;
  } else {
    block = static_cast<Block*>(AllocateLines(kLine + (alone ? bytes : blockBytes)));
  }
  block->next = m_blocks;
  block->alone = alone;
  m_blocks = block;
  char* entry = reinterpret_cast<char*>(block) + kLine;
  if (!alone) {
    // A block of its own leaves the current one as it is: the next small
    // entry still goes there.
    m_free = entry + bytes;
    m_left = blockBytes - bytes;
  }
  return entry;
}

void CheckCaches::EntryArena::Clear() noexcept {
  while (m_blocks != nullptr) {
    Block* block = m_blocks;
    m_blocks = block->next;
    if (block->alone) {
      FreeLines(block);
    } else {
      block->next = m_spare;
      m_spare = block;
    }
  }
  m_free = nullptr;
  m_left = 0;
}

void CheckCaches::EntryArena::Free(Block*& blocks) noexcept {
  while (blocks != nullptr) {
    Block* next = blocks->next;
    FreeLines(blocks);
    blocks = next;
  }
}

// The answer's fields, then its categories, then the key's text.
struct CheckCaches::KeptEntry {
  VARIANT_BOOL allowed;
  VARIANT_BOOL monitored;
  LONG typeDomain;
  std::uint32_t categories;
  std::uint32_t keyLength;

  const LONG* Categories() const { return reinterpret_cast<const LONG*>(this + 1); }
  const char16_t* KeyText() const { return reinterpret_cast<const char16_t*>(Categories() + categories); }
  std::u16string_view Key() const { return {KeyText(), keyLength}; }
  bool Is(const KeyParts& key) const {
    if (keyLength != key.size()) return false;
    const char16_t* text = KeyText();
    return std::u16string_view(text, key.usid.size()) == key.usid && text[key.usid.size()] == u'\0' &&
           std::u16string_view(text + key.usid.size() + 1, key.url.size()) == key.url;
  }
  static size_t Bytes(const KeyParts& key, const CheckAnswer& answer) {
    return Lines(sizeof(KeptEntry) + answer.categories.size() * sizeof(LONG) + key.size() * sizeof(char16_t));
  }
  // A new entry in `memory`, of Bytes(key, answer).
  static const KeptEntry* Make(void* memory, const KeyParts& key, const CheckAnswer& answer) {
    const size_t categoryBytes = answer.categories.size() * sizeof(LONG);
    auto* entry = new (memory) KeptEntry{answer.allowed, answer.monitored, answer.typeDomain,
                                         static_cast<std::uint32_t>(answer.categories.size()),
                                         static_cast<std::uint32_t>(key.size())};
    char* at = reinterpret_cast<char*>(entry + 1);
    if (categoryBytes != 0) std::memcpy(at, answer.categories.data(), categoryBytes);
    at += categoryBytes;
    if (!key.usid.empty()) std::memcpy(at, key.usid.data(), key.usid.size() * sizeof(char16_t));
    at += key.usid.size() * sizeof(char16_t);
    const char16_t zero = u'\0';
    std::memcpy(at, &zero, sizeof zero);
    at += sizeof zero;
    if (!key.url.empty()) std::memcpy(at, key.url.data(), key.url.size() * sizeof(char16_t));
    return entry;
  }
  void CopyTo(CheckAnswer& answer) const {
    answer.allowed = allowed;
    answer.monitored = monitored;
    answer.typeDomain = typeDomain;
    answer.categories.assign(Categories(), Categories() + categories);
  }
};

template <class Same>
size_t CheckCaches::KeptTable::SlotOf(size_t hash, Same&& same) const noexcept {
  // Fewer than 3/4 of the slots are used: a free one ends every probe.
  const size_t mask = m_slots.size() - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.entry == nullptr || (slot.hash == hash && same(*slot.entry))) return i;
  }
}

const CheckCaches::KeptEntry* CheckCaches::KeptTable::Find(const KeyParts& key, size_t hash) const noexcept {
  if (m_slots.empty()) return nullptr;
  return m_slots[SlotOf(hash, [&](const KeptEntry& entry) { return entry.Is(key); })].entry;
}

const CheckCaches::KeptEntry* CheckCaches::KeptTable::Put(const KeptEntry* entry, size_t hash) {
  if ((m_used + 1) * 4 > m_slots.size() * 3) {
    std::vector<Slot, LineAllocator<Slot>> grown(std::max<size_t>(16, 2 * m_slots.size()));
    m_slots.swap(grown);
    // The entries are distinct: each goes to the first free slot of its
    // probe.
    for (const Slot& old : grown) {
      if (old.entry != nullptr) m_slots[SlotOf(old.hash, [](const KeptEntry&) { return false; })] = old;
    }
  }
  const std::u16string_view key = entry->Key();
  Slot& slot = m_slots[SlotOf(hash, [&](const KeptEntry& kept) { return kept.Key() == key; })];
  const KeptEntry* replaced = slot.entry;
  if (replaced == nullptr) ++m_used;
  slot = Slot{hash, entry};
  return replaced;
}

const CheckCaches::KeptEntry* CheckCaches::KeptTable::Take(const KeyParts& key, size_t hash) noexcept {
  if (m_slots.empty()) return nullptr;
  size_t i = SlotOf(hash, [&](const KeptEntry& entry) { return entry.Is(key); });
  const KeptEntry* taken = m_slots[i].entry;
  if (taken == nullptr) return nullptr;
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
  std::vector<Slot, LineAllocator<Slot>>().swap(m_slots);
  m_used = 0;
}

void CheckCaches::Shard::Reset() {
  answers.Clear();
  arena.Clear();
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

size_t CheckCaches::HashOf(const KeyParts& key) {
  // The hash of the joined text, joined on the stack for an ordinary URL:
  // no allocation for it.
  constexpr size_t kOnStack = 1024;
  const auto join = [&](char16_t* text) {
    std::copy(key.usid.begin(), key.usid.end(), text);
    text[key.usid.size()] = u'\0';
    std::copy(key.url.begin(), key.url.end(), text + key.usid.size() + 1);
    return std::hash<std::u16string_view>{}(std::u16string_view(text, key.size()));
  };
  if (key.size() <= kOnStack) {
    char16_t text[kOnStack];
    return join(text);
  }
  std::u16string text(key.size(), u'\0');
  return join(text.data());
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

size_t CheckCaches::AnswerHash(std::u16string_view usid, std::u16string_view url) const {
  // A key over a share is never looked up: its text is not read.
  if (!m_answersKept || !Keepable(usid, url)) return 0;
  return HashOf(KeyParts{usid, url});
}

bool CheckCaches::AskedBefore(std::u16string_view usid, std::u16string_view url, size_t hash) noexcept {
  if (!m_answersKept || !Keepable(usid, url)) return false;
  if (m_askedBits == 0) return true;
  // The hash mixed, so that its bits are others than the shard's and the
  // table's own.
  const size_t bit =
      static_cast<size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & (m_askedBits - 1);
  std::atomic<std::uint64_t>& word = m_asked[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  // Read first: a URL asked before writes no line other threads read.
  if ((word.load(std::memory_order_relaxed) & mask) != 0) return true;
  if ((word.fetch_or(mask, std::memory_order_relaxed) & mask) != 0) return true;
  if (m_askedMarks.fetch_add(1, std::memory_order_relaxed) + 1 == m_askedBits / 16) {
    m_askedMarks.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < m_askedBits / 64; ++i) m_asked[i].store(0, std::memory_order_relaxed);
  }
  return false;
}

bool CheckCaches::FindKeptAnswer(std::u16string_view usid, std::u16string_view url, CacheStamp& kept,
                                 CheckAnswer& answer) {
  return FindKeptAnswer(usid, url, AnswerHash(usid, url), kept, answer);
}

bool CheckCaches::FindKeptAnswer(std::u16string_view usid, std::u16string_view url, size_t hash, CacheStamp& kept,
                                 CheckAnswer& answer) {
  if (!m_answersKept || !Keepable(usid, url)) return false;
  const KeyParts key{usid, url};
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
  try {
    KeepAnswer(stamp, usid, url, AnswerHash(usid, url), answer);
  } catch (const std::bad_alloc&) {
    // Not kept: the key could not be hashed.
  }
}

void CheckCaches::KeepAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url,
                             size_t hash, const CheckAnswer& answer) noexcept {
  // An answer whose key is over a share was never kept under any stamp:
  // there is nothing of it to find or to drop.
  if (!m_answersKept || !Keepable(usid, url)) return;
  try {
    const KeyParts key{usid, url};
    const size_t cost = AnswerCost(key.size(), answer.categories.size());
    Shard& shard = ShardOf(hash);
    std::lock_guard<ReadMostlyLock> guard(shard.lock);
    if (!(shard.stamp == stamp)) {
      shard.Reset();
      shard.stamp = stamp;
    }
    if (cost > m_shardBudget) {
      // Not kept, and an older answer of the key goes (its lines stay
      // counted with the shard's).
      shard.answers.Take(key, hash);
      return;
    }
    if (shard.bytes + cost > m_shardBudget) shard.Reset();
    // Counted as soon as it is made: should the table fail to grow, its
    // lines stay with the shard's until it starts again.
    void* memory = shard.arena.Allocate(KeptEntry::Bytes(key, answer), m_blockBytes);
    shard.bytes += cost;
    shard.answers.Put(KeptEntry::Make(memory, key, answer), hash);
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
