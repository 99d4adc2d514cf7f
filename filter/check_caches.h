// What a Filter object keeps between its checks: the whole answers of
// known URLs and the decrypted wildcard patterns of each policy's lists.
// Everything is kept under the key generation and the change counter it
// was made with and is never served under others, so that a change of the
// keys or a committed change of the data, from any process, voids it. Each
// of the two is held within a byte budget (what its entries take of the
// heap, estimated from their sizes).
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/cache_budgets.h"
#include "filter/pattern_lookup.h"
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

class CheckCaches {
 public:
  // The answers are kept in kShards shards of an equal share of the
  // budget; a shard whose share is spent starts again empty. An answer that
  // takes more than a share, and patterns that take more than their whole
  // budget, are not kept. A URL whose key alone takes more than a share is
  // neither looked up nor kept: its text is not even read.
  static constexpr size_t kShards = 16;
  // What an entry takes besides its texts: the table's node and bucket and
  // the allocator's headers.
  static constexpr size_t kAnswerOverhead = 160;
  static constexpr size_t kPolicyOverhead = 128;

  explicit CheckCaches(const CacheBudgets& budgets = CacheBudgetsFromEnvironment());

  // The hash FindKeptAnswer, KeepAnswer and AskedBefore take for
  // (`usid`, `url`), so that one check hashes its key once (0, unread, for
  // a key that is never kept). Throws std::bad_alloc.
  size_t AnswerHash(std::u16string_view usid, std::u16string_view url) const;

  // Whether (`usid`, `url`), of hash `hash`, was asked about before; it is
  // marked asked now. One bit per hash in a table of a 256th of the
  // answers' budget (at most 2^20 bits), cleared all at once when a
  // sixteenth of them are set: after about as many URLs as the memo holds
  // answers of (64k by default), so that "before" is as far back as the
  // memo reaches. A check keeps its answer only for a URL asked before,
  // so that a URL asked once, or again only after the memo would have let
  // its answer go, costs the memo no entry. A bit set by another key only
  // costs that entry, and a bit cleared early only costs one more
  // decision: neither changes an answer. False (and
  // nothing marked) while answers are not kept and for a key over a
  // share; true, as if every URL had been asked, under a budget too small
  // for the table. Thread-safe, without a lock.
  bool AskedBefore(std::u16string_view usid, std::u16string_view url, size_t hash) noexcept;

  // The answer kept for (`usid`, `url`) under `stamp`, into `answer`.
  bool FindAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url, CheckAnswer& answer);
  // The answer kept for (`usid`, `url`) under whatever stamp, into
  // `answer`, and that stamp into `kept`. Looked up before the counter is
  // read: the answer may be served only once a counter read that began
  // after the check began gives `kept`.
  bool FindKeptAnswer(std::u16string_view usid, std::u16string_view url, CacheStamp& kept, CheckAnswer& answer);
  bool FindKeptAnswer(std::u16string_view usid, std::u16string_view url, size_t hash, CacheStamp& kept,
                      CheckAnswer& answer);
  // Keeps `answer` under `stamp`; answers under other stamps go. Keeps
  // nothing when memory runs out; throws nothing.
  void KeepAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url,
                  const CheckAnswer& answer) noexcept;
  void KeepAnswer(const CacheStamp& stamp, std::u16string_view usid, std::u16string_view url, size_t hash,
                  const CheckAnswer& answer) noexcept;

  // The patterns of `policy` kept under `stamp` (the list counter), or null.
  std::shared_ptr<const PatternLookup> FindPatterns(const CacheStamp& stamp, LONG policy);
  // Keeps `patterns` under `stamp`; patterns under other stamps go. Keeps
  // nothing when memory runs out; throws nothing.
  void KeepPatterns(const CacheStamp& stamp, LONG policy, std::shared_ptr<const PatternLookup> patterns) noexcept;

  // What the kept answers and patterns take, by the estimate the budgets
  // are held to.
  size_t AnswerBytes();
  size_t PatternBytes();

  // For the bench's first checks: answers are neither found nor kept.
  void SetAnswersKept(bool kept) { m_answersKept = kept; }

 private:
  // A lock for what is looked up far more often than changed. A reader
  // counts itself in one of kLanes counters, chosen by its thread, each on
  // a cache line of its own, so that readers of other lanes write no line
  // in common with it; a writer takes the mutex, raises its flag and waits
  // for every lane to empty, and a reader that finds the flag raised waits
  // for the mutex.
  class ReadMostlyLock {
   public:
    static constexpr size_t kLanes = 64;
    void LockShared(size_t lane) noexcept;
    void UnlockShared(size_t lane) noexcept;
    // The writer's side, as std::lock_guard takes it.
    void lock();
    void unlock() noexcept;

   private:
    struct alignas(64) Lane {
      std::atomic<std::uint32_t> readers{0};
    };
    std::array<Lane, kLanes> m_lanes;
    alignas(64) std::mutex m_writer;
    std::atomic<bool> m_writing{false};
  };
  // Allocates whole cache lines: what the memo keeps shares no line with
  // what threads allocate and write meanwhile, so that the threads that
  // read kept answers never wait for a line another one writes.
  template <class T>
  struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateLines(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { FreeLines(p); }
    template <class U>
    bool operator==(const LineAllocator<U>&) const noexcept {
      return true;
    }
  };
  static void* AllocateLines(size_t bytes);
  static void FreeLines(void* p) noexcept;
  // One kept answer with its key, in whole lines of its shard's blocks.
  struct KeptEntry;
  // Where a shard's entries are made: blocks of whole lines, each entry
  // cut from the current block in turn (an entry too large for that is a
  // block of its own), all let go at once when the shard starts again. No
  // entry is freed alone. The blocks of the common size are kept for the
  // entries made after that (no more of them than the share held); the
  // others are freed. One writer at a time.
  class EntryArena {
   public:
    EntryArena() = default;
    ~EntryArena() {
      Clear();
      Free(m_spare);
    }
    EntryArena(const EntryArena&) = delete;
    EntryArena& operator=(const EntryArena&) = delete;
    // `bytes` (whole lines) from a block of `blockBytes`, or from a block of
    // their own when more than a 64th of that. Throws std::bad_alloc.
    void* Allocate(size_t bytes, size_t blockBytes);
    // Lets every entry go: the blocks of the common size are kept, the
    // others freed.
    void Clear() noexcept;

   private:
    struct Block {
      Block* next;
      bool alone;
    };
    static void Free(Block*& blocks) noexcept;
    Block* m_blocks = nullptr;
    Block* m_spare = nullptr;  // of the common size, free
    char* m_free = nullptr;  // in the current block
    size_t m_left = 0;
  };
  // The key of an answer, in the two parts it is made of: the SID, then a
  // 0, then the URL; never joined into one text.
  struct KeyParts {
    std::u16string_view usid;
    std::u16string_view url;
    size_t size() const { return usid.size() + 1 + url.size(); }
  };
  // The kept answers of one shard by the hash of their key: open
  // addressing over a power-of-two table of (hash, entry) slots, so that a
  // lookup reads a slot and the entry's lines. The entries belong to the
  // shard's arena. One writer at a time, readers beside none.
  class KeptTable {
   public:
    KeptTable() = default;
    KeptTable(const KeptTable&) = delete;
    KeptTable& operator=(const KeptTable&) = delete;

    const KeptEntry* Find(const KeyParts& key, size_t hash) const noexcept;
    // Puts `entry` in, in the place of the entry of its key if there is
    // one, which it returns. Throws std::bad_alloc when the table cannot
    // grow; nothing changes then.
    const KeptEntry* Put(const KeptEntry* entry, size_t hash);
    // Takes out the entry of `key`, or null.
    const KeptEntry* Take(const KeyParts& key, size_t hash) noexcept;
    // Forgets every entry and frees the table.
    void Clear() noexcept;

   private:
    struct Slot {
      size_t hash = 0;
      const KeptEntry* entry = nullptr;  // null: free
    };
    // The slot of the entry `same` accepts, or the free slot where it
    // would go.
    template <class Same>
    size_t SlotOf(size_t hash, Same&& same) const noexcept;
    size_t Home(size_t hash) const noexcept { return (hash / kShards) & (m_slots.size() - 1); }
    std::vector<Slot, LineAllocator<Slot>> m_slots;
    size_t m_used = 0;
  };
  // A cache line or more each: threads that look up other shards do not
  // share their lines, and readers write only to their lanes of the lock.
  struct alignas(64) Shard {
    ReadMostlyLock lock;
    alignas(64) CacheStamp stamp;
    KeptTable answers;
    EntryArena arena;
    // What its entries take, by AnswerCost; an entry replaced or taken out
    // stays counted until the shard starts again, as its lines stay.
    size_t bytes = 0;
    // Empties the shard, its table and its arena too.
    void Reset();
  };
  struct KeptPatterns {
    std::shared_ptr<const PatternLookup> patterns;
    size_t bytes = 0;
  };
  // Whether an answer for (`usid`, `url`) can take no more than a share.
  bool Keepable(std::u16string_view usid, std::u16string_view url) const;
  static size_t AnswerCost(size_t keyLength, size_t categories);
  static size_t PatternsCost(const PatternLookup& patterns);
  static size_t HashOf(const KeyParts& key);
  Shard& ShardOf(size_t hash) { return m_shards[hash % kShards]; }
  // The lane of the calling thread in the shards' locks.
  static size_t LaneOfThisThread();

  const size_t m_shardBudget;
  // Of the shards' arenas: a 16th of a share, at most 64 KiB; 0 (every
  // entry alone) for shares too small to cut entries of a line from.
  const size_t m_blockBytes;
  const size_t m_patternsBudget;
  std::array<Shard, kShards> m_shards;
  std::mutex m_patternsLock;
  CacheStamp m_patternsStamp;  // guarded by m_patternsLock, as the two below
  std::unordered_map<LONG, KeptPatterns> m_patterns;
  size_t m_patternBytes = 0;
  std::atomic<bool> m_answersKept{true};
  // The bits of AskedBefore (a power of two of them, or none), and how
  // many it set since they were cleared.
  const size_t m_askedBits;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> m_asked;
  alignas(64) std::atomic<size_t> m_askedMarks{0};
};

}  // namespace filter
