// The rows the URL decision reads for its domain items, and the list rows
// the whole-URL step reads, held in memory and found by the plain text of
// the item, so that a check encrypts nothing per item and runs no
// statement for it. The rows are those the item statements meet: cache
// rows (USysTable15) whose text is the item's cipher text, each with its
// category links (USysTable16) and the categories they name (USysTable7),
// and list rows (USysTable17) whose text is the item's cipher text, with
// their policy. They come in the order the statements give them.
//
// An index is made in one read transaction and holds the stamp (key
// generation, change counter) read in it; it may answer only a check that
// read the same stamp. A Filter object keeps the newest one and makes the
// next on a thread of its own, never while a check waits.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter/check_caches.h"
#include "filter/huge_pages.h"
#include "platform/com/atlstr.h"
#include "platform/oledb/values.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace filter {

class CheckStatements;

// The key of a plain text: the bytes the column cipher encrypts for it
// (its UTF-16 code units and a zero unit), or nothing for the empty text,
// whose cipher text is the empty text. Two texts meet the same rows
// exactly when their keys are equal.
void IndexKey(std::u16string_view text, std::string& key);

class DecisionIndex {
 public:
  using Value = platform::oledb::Value;

  // A category link of a cache row: its category number as stored, and
  // the text of the category row it names (none: `category` < 0).
  struct Link {
    std::uint32_t value;  // into Values()
    std::int32_t category;  // into Categories(), or -1
  };
  // `links` links at byte `linksAt` of the record table.
  struct CacheRow {
    sqlite3_int64 id;
    std::uint32_t type;  // into Values()
    std::uint32_t linksAt, links;
  };
  struct ListRow {
    std::uint32_t policy, type;  // into Values()
  };
  // The head of the record of one key, which holds, 8-byte aligned, this
  // head, the key's bytes, its cache rows, the links of those rows, its
  // list rows and the stored text, in that order: a hit reads the slot
  // and one run of adjacent lines.
  struct Entry {
    std::uint32_t keyLength, cipherLength;  // the stored text the item's cipher text equals
    std::uint32_t caches, lists;
    std::uint32_t listsAt, cipherAt;  // bytes from the head
  };

  // The rows of the text whose key is `key`; null when it has none.
  const Entry* Find(std::string_view key) const;
  // Find for the key (IndexKey) of each of `texts`, into `entries`, with
  // the memory reads of all of them under way at once. `keys` is the
  // caller's buffer for the keys, kept between calls so that a check
  // allocates none.
  void FindAll(std::span<const std::u16string_view> texts, std::vector<const Entry*>& entries,
               std::string& keys) const;

  std::string_view Cipher(const Entry& entry) const { return {At<char>(entry, entry.cipherAt), entry.cipherLength}; }
  std::span<const CacheRow> CacheRows(const Entry& entry) const {
    return {At<CacheRow>(entry, CacheRowsAt(entry.keyLength)), entry.caches};
  }
  std::span<const Link> Links(const CacheRow& row) const {
    return {std::launder(reinterpret_cast<const Link*>(m_records.data() + row.linksAt)), row.links};
  }
  std::span<const ListRow> ListRows(const Entry& entry) const { return {At<ListRow>(entry, entry.listsAt), entry.lists}; }
  const Value& ValueAt(std::uint32_t i) const { return m_values[i]; }
  // The category's text as the item statement reads it (up to its first
  // zero byte; empty for NULL).
  const std::string& Category(std::int32_t i) const { return m_categories[static_cast<size_t>(i)]; }

  const CacheStamp& Stamp() const { return m_stamp; }
  // What the index takes of the heap, estimated from its sizes.
  size_t Bytes() const { return m_bytes; }
  // How many cache and list rows it holds.
  size_t Rows() const { return m_rows; }

  // Turns a stored text into its key: false when no item text can have
  // it as its cipher text (the row can then be met by no item).
  using KeyOf = std::function<bool(std::string_view stored, std::string& key)>;

  // Makes the index of the file that `statements`' session reads, in one
  // read transaction of it, under the key generation `generation`. `keyOf`
  // is asked once for each stored text that `previous` (the last index
  // made, or null) does not hold under the same keys; `previous` itself
  // when nothing changed since it was made. Null when the index would take
  // more than `budget` bytes, when the counter cannot be read, or when
  // `stop` became true on the way. Throws Qub::OLEDB::ExceptionDB and what
  // `keyOf` throws.
  static std::shared_ptr<const DecisionIndex> Build(CheckStatements& statements, std::uint64_t generation,
                                                    const KeyOf& keyOf, std::shared_ptr<const DecisionIndex> previous,
                                                    size_t budget, const std::atomic<bool>& stop);

 private:
  static size_t Hash(std::string_view key);
  const Entry* Probe(std::string_view key, size_t hash) const;
  // Where a record's cache rows start: after its head and its key.
  static constexpr std::uint32_t CacheRowsAt(std::uint32_t keyLength) {
    return static_cast<std::uint32_t>(sizeof(Entry)) + ((keyLength + 7) & ~std::uint32_t{7});
  }
  // The `T`s at byte `at` of `entry`'s record.
  template <class T>
  static const T* At(const Entry& entry, std::uint32_t at) {
    return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(&entry) + at));
  }
  std::string_view Key(const Entry& entry) const {
    return {At<char>(entry, sizeof(Entry)), entry.keyLength};
  }
  const Entry* EntryAt(std::uint64_t slot) const {
    return std::launder(reinterpret_cast<const Entry*>(m_records.data() + ((slot & 0xFFFFFFFFu) - 1) * 8));
  }
  static std::shared_ptr<const DecisionIndex> Make(CheckStatements& statements, std::uint64_t generation,
                                                   const KeyOf& keyOf, std::shared_ptr<const DecisionIndex> previous,
                                                   size_t budget, const std::atomic<bool>& stop);

  // The tables a check reads at random, on huge pages when large.
  template <class T>
  using Table = std::vector<T, HugePageAllocator<T>>;

  CacheStamp m_stamp;
  size_t m_bytes = 0;
  size_t m_rows = 0;
  size_t m_longestKey = 0;
  // The records, one after another, each 8-byte aligned.
  Table<std::byte> m_records;
  // Open addressing: the key's hash above and its record's offset / 8 + 1
  // below, 0 for a free slot, so that a probe reads a record only when the
  // hashes agree.
  Table<std::uint64_t> m_slots;
  std::vector<Value> m_values;
  std::vector<std::string> m_categories;
  std::vector<std::string> m_keyless;  // stored texts without a key, sorted
};

// The key of a stored text under `crypto`: the plain bytes it decrypts to,
// when they are the bytes of a text and encrypt back to exactly it. The
// empty stored text has the empty key. Throws nothing but std::bad_alloc.
bool CipherKey(CColumnCrypto& crypto, std::string_view stored, std::string& key);

// The index of one Filter object: the newest one made, and the thread
// that makes the next when a check finds it missing or stale. A build
// starts no sooner than kSpacing times the last build's time after its
// end, so that a file that changes all the time costs a bounded share of
// one core; the checks meanwhile decide by their statements. Thread-safe.
class DecisionIndexKeeper {
 public:
  static constexpr int kSpacing = 4;

  // Builds on sessions of `source`, within `budget` bytes.
  DecisionIndexKeeper(Qub::OLEDB::OLEDBDataSource& source, size_t budget);
  // Stops a build that runs and joins the thread.
  ~DecisionIndexKeeper();
  DecisionIndexKeeper(const DecisionIndexKeeper&) = delete;
  DecisionIndexKeeper& operator=(const DecisionIndexKeeper&) = delete;

  // The index made under `stamp` into `held` (kept there between calls:
  // it is looked up again only when a newer index was made), or null, and
  // then a build is asked for. Throws nothing.
  const DecisionIndex* Current(const CacheStamp& stamp, std::shared_ptr<const DecisionIndex>& held,
                               std::uint64_t& heldVersion) noexcept;

  // Waits up to `timeout` for an index under `stamp`; for tests and the
  // bench. Asks for a build when there is none.
  bool WaitFor(const CacheStamp& stamp, std::chrono::milliseconds timeout);
  // Whether an index is held, of whatever stamp.
  bool Holds() const noexcept { return m_holding.load(std::memory_order_relaxed); }
  // How many builds ended, with or without an index.
  std::uint64_t Builds() const { return m_builds.load(); }

 private:
  void Ask() noexcept;
  void Run();
  // One build (DecisionIndex::Build) with keys of its own.
  std::shared_ptr<const DecisionIndex> BuildOnce(const std::shared_ptr<const DecisionIndex>& previous);

  Qub::OLEDB::OLEDBDataSource& m_source;
  const size_t m_budget;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_asked{false};
  std::atomic<std::uint64_t> m_version{0};
  std::atomic<std::uint64_t> m_builds{0};
  std::atomic<bool> m_holding{false};
  std::mutex m_lock;
  std::condition_variable m_wake;  // a build was asked for, or the keeper stops
  std::condition_variable m_made;  // a build ended
  std::shared_ptr<const DecisionIndex> m_current;  // guarded by m_lock
  std::thread m_thread;                            // started at the first ask, under m_lock
};

}  // namespace filter
