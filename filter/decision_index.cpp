#include "filter/decision_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "filter/check_statements.h"
#include "filter/keyed_context.h"
#include "support/exceptions.h"

namespace filter {
namespace {

using Value = platform::oledb::Value;

// The scans, each in row id order as the item statements meet equal keys.
constexpr const char16_t* kCategoriesSql = u"SELECT Field1,Field2 FROM USysTable7";
constexpr const char16_t* kLinksSql = u"SELECT Field1,Field2 FROM USysTable16 ORDER BY rowid";
constexpr const char16_t* kCacheSql =
    u"SELECT Field1,Field2,Field4 FROM USysTable15 WHERE typeof(Field2)='text' ORDER BY rowid";
constexpr const char16_t* kListSql =
    u"SELECT Field2,Field3,Field6 FROM USysTable17 WHERE typeof(Field2)='text' ORDER BY rowid";

// How often a scan looks whether it is to stop.
constexpr size_t kStopEvery = 4096;

// The integer a value equals as the engine compares numbers (an integer,
// or a real of exactly an integer's value): what a row id can equal.
bool RowIdOf(const Value& value, sqlite3_int64& id) {
  if (value.type == SQLITE_INTEGER) {
    id = value.integer;
    return true;
  }
  if (value.type != SQLITE_FLOAT || !(value.real >= -9223372036854775808.0 && value.real < 9223372036854775808.0)) {
    return false;
  }
  if (std::trunc(value.real) != value.real) return false;
  id = static_cast<sqlite3_int64>(value.real);
  return true;
}

// The text of a column as sqlite3_column_text gives it to a C string.
std::string ColumnText(const Value& value) {
  switch (value.type) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(value.integer);
    case SQLITE_FLOAT: {
      char text[32];
      sqlite3_snprintf(sizeof text, text, "%!.15g", value.real);
      return text;
    }
    default:
      return std::string(value.bytes.c_str());
  }
}

struct ValueHash {
  size_t operator()(const Value& value) const noexcept {
    size_t h = std::hash<std::string>{}(value.bytes) ^ static_cast<size_t>(value.type) * 0x9E3779B97F4A7C15ull;
    return h ^ std::hash<sqlite3_int64>{}(value.integer) ^ std::hash<double>{}(value.real);
  }
};

// Distinct values, each kept once: by storage class and content.
class Values {
 public:
  explicit Values(std::vector<Value>& values) : m_values(values) {}
  std::uint32_t Of(Value&& value) {
    auto [it, fresh] = m_index.try_emplace(value, static_cast<std::uint32_t>(m_values.size()));
    if (fresh) m_values.push_back(std::move(value));
    return it->second;
  }

 private:
  std::vector<Value>& m_values;
  std::unordered_map<Value, std::uint32_t, ValueHash> m_index;
};

// Runs `sql` on `statements`' session to its end, handing each row to
// `read`; false when `stop` became true.
template <class Read>
bool Scan(CheckStatements& statements, const char16_t* sql, const std::atomic<bool>& stop, Read&& read) {
  Qub::OLEDB::CKeptCommand command(statements.session, sql);
  Qub::OLEDB::CKeptRun run(command);
  for (size_t n = 1; command.Step(); ++n) {
    read(command.Row());
    if (n % kStopEvery == 0 && stop.load(std::memory_order_relaxed)) return false;
  }
  return true;
}

// The part of a key's hash a slot holds beside its entry.
constexpr std::uint64_t kTagMask = ~std::uint64_t{0} << 32;

}  // namespace

size_t DecisionIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void IndexKey(std::u16string_view text, std::string& key) {
  key.clear();
  if (text.empty()) return;
  key.resize((text.size() + 1) * sizeof(char16_t));
  std::memcpy(key.data(), text.data(), text.size() * sizeof(char16_t));
}

bool CipherKey(CColumnCrypto& crypto, std::string_view stored, std::string& key) {
  key.clear();
  if (stored.empty()) return true;
  std::string work(stored.size() + 8, '\0');
  const int size = crypto.DecryptBytes(stored.data(), static_cast<DWORD>(stored.size()),
                                       reinterpret_cast<BYTE*>(work.data()));
  // The plain bytes of a text are its code units and a zero unit.
  if (size < 2 || size % 2 != 0 || work[static_cast<size_t>(size) - 1] != 0 ||
      work[static_cast<size_t>(size) - 2] != 0) {
    return false;
  }
  work.resize(static_cast<size_t>(size));
  std::string again(CColumnCrypto::TextWidth(work.size()), '\0');
  try {
    const int length = crypto.EncryptBytes(work.data(), again.data(), static_cast<DWORD>(work.size()),
                                           static_cast<DWORD>(again.size()));
    if (length < 1 || std::string_view(again.data(), static_cast<size_t>(length)) != stored) return false;
  } catch (const Qub::ExceptionCrypto&) {
    return false;
  }
  key = std::move(work);
  return true;
}

const DecisionIndex::Entry* DecisionIndex::Find(std::string_view key) const { return Probe(key, Hash(key)); }

void DecisionIndex::FindAll(std::span<const std::u16string_view> texts, std::vector<const Entry*>& entries,
                            std::string& buffer) const {
  // The keys side by side in one buffer, each hashed and its slot asked
  // for before the first is probed. A text whose key would be longer than
  // any the index holds has no entry: it is neither copied nor hashed.
  constexpr size_t kAtOnce = 8;
  size_t ends[kAtOnce + 1], hashes[kAtOnce];
  bool held[kAtOnce];
  entries.clear();
  for (size_t first = 0; first < texts.size(); first += kAtOnce) {
    const size_t n = std::min(kAtOnce, texts.size() - first);
    buffer.clear();
    ends[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      // IndexKey's bytes, written in place.
      const std::u16string_view text = texts[first + i];
      held[i] = text.empty() || (text.size() + 1) * sizeof(char16_t) <= m_longestKey;
      if (!text.empty() && held[i]) {
        const size_t at = buffer.size();
        buffer.resize(at + (text.size() + 1) * sizeof(char16_t));
        std::memcpy(buffer.data() + at, text.data(), text.size() * sizeof(char16_t));
      }
      ends[i + 1] = buffer.size();
    }
    for (size_t i = 0; i < n; ++i) {
      if (!held[i]) continue;
      hashes[i] = Hash(std::string_view(buffer).substr(ends[i], ends[i + 1] - ends[i]));
      if (!m_slots.empty()) __builtin_prefetch(&m_slots[hashes[i] & (m_slots.size() - 1)]);
    }
    // Then the records the home slots name when their tags agree, so that
    // the record misses overlap too before the first key is compared: the
    // first three lines, which hold the head, the key and the rows of most.
    for (size_t i = 0; i < n; ++i) {
      if (!held[i] || m_slots.empty()) continue;
      const std::uint64_t slot = m_slots[hashes[i] & (m_slots.size() - 1)];
      if (slot != 0 && (slot & kTagMask) == (hashes[i] & kTagMask)) {
        // By address: the lines may lie past the end of the table, which a
        // prefetch may name but a pointer may not.
        const auto record = reinterpret_cast<std::uintptr_t>(EntryAt(slot));
        for (std::uintptr_t line = 0; line < 3 * 64; line += 64) {
          __builtin_prefetch(reinterpret_cast<const void*>(record + line));
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      entries.push_back(held[i] ? Probe(std::string_view(buffer).substr(ends[i], ends[i + 1] - ends[i]), hashes[i])
                                : nullptr);
    }
  }
}

const DecisionIndex::Entry* DecisionIndex::Probe(std::string_view key, size_t hash) const {
  if (m_slots.empty()) return nullptr;
  const size_t mask = m_slots.size() - 1;
  const std::uint64_t tag = hash & kTagMask;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = m_slots[i];
    if (slot == 0) return nullptr;
    if ((slot & kTagMask) != tag) continue;
    const Entry& entry = *EntryAt(slot);
    if (Key(entry) == key) return &entry;
  }
}

std::shared_ptr<const DecisionIndex> DecisionIndex::Build(CheckStatements& statements, std::uint64_t generation,
                                                          const KeyOf& keyOf,
                                                          std::shared_ptr<const DecisionIndex> previous,
                                                          size_t budget, const std::atomic<bool>& stop) {
  try {
    return Make(statements, generation, keyOf, std::move(previous), budget, stop);
  } catch (const std::length_error&) {
    // Over the budget, or stopped, on the way.
    return nullptr;
  }
}

std::shared_ptr<const DecisionIndex> DecisionIndex::Make(CheckStatements& statements, std::uint64_t generation,
                                                         const KeyOf& keyOf,
                                                         std::shared_ptr<const DecisionIndex> previous,
                                                         size_t budget, const std::atomic<bool>& stop) {
  auto index = std::make_shared<DecisionIndex>();
  std::vector<Value>& values = index->m_values;
  Values distinct(values);

  // What the file holds, read in one snapshot.
  struct Link {
    sqlite3_int64 owner;
    DecisionIndex::Link link;
  };
  struct Row {
    std::string text;
    sqlite3_int64 id;
    std::uint32_t type, policy;
  };
  std::vector<Link> links;
  std::vector<Row> cache, lists;
  size_t readBytes = 0;
  {
    ReadSnapshot transaction(statements);
    ChangeCount count;
    if (!statements.counter.Read(count)) return nullptr;
    index->m_stamp = {generation, count.all};
    if (previous && previous->m_stamp == index->m_stamp) return previous;

    std::unordered_map<sqlite3_int64, std::int32_t> categories;
    std::unordered_map<std::string, std::int32_t> categoryTexts;
    bool whole = Scan(statements, kCategoriesSql, stop, [&](const platform::oledb::KeptStatement& r) {
      std::string text = ColumnText(r.Value(1));
      auto [it, fresh] = categoryTexts.try_emplace(text, static_cast<std::int32_t>(index->m_categories.size()));
      if (fresh) index->m_categories.push_back(std::move(text));
      categories[r.Int(0)] = it->second;
    });
    whole = whole && Scan(statements, kLinksSql, stop, [&](const platform::oledb::KeptStatement& r) {
      sqlite3_int64 owner = 0, category = 0;
      // A link whose cache number is no integer joins no cache row; one
      // whose category number is no integer names no category row.
      if (!RowIdOf(r.Value(0), owner)) return;
      Value number = r.Value(1);
      std::int32_t named = -1;
      if (RowIdOf(number, category)) {
        auto it = categories.find(category);
        if (it != categories.end()) named = it->second;
      }
      links.push_back({owner, {distinct.Of(std::move(number)), named}});
    });
    whole = whole && Scan(statements, kCacheSql, stop, [&](const platform::oledb::KeptStatement& r) {
      cache.push_back({r.Value(1).bytes, r.Int(0), distinct.Of(r.Value(2)), 0});
      readBytes += sizeof(Row) + cache.back().text.capacity();
      if (readBytes > budget) throw std::length_error("over budget");
    });
    whole = whole && Scan(statements, kListSql, stop, [&](const platform::oledb::KeptStatement& r) {
      lists.push_back({r.Value(0).bytes, 0, distinct.Of(r.Value(1)), distinct.Of(r.Value(2))});
      readBytes += sizeof(Row) + lists.back().text.capacity();
      if (readBytes > budget) throw std::length_error("over budget");
    });
    if (!whole) return nullptr;
    transaction.End();
  }
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.owner < b.owner; });

  // The keys, those of the previous index taken from it.
  std::unordered_map<std::string_view, const Entry*> known;
  if (previous && previous->m_stamp.generation == generation) {
    known.reserve(previous->m_slots.size() / 2);
    for (const std::uint64_t slot : previous->m_slots) {
      if (slot == 0) continue;
      const Entry* entry = previous->EntryAt(slot);
      known.emplace(previous->Cipher(*entry), entry);
    }
  }
  std::unordered_map<std::string_view, std::uint32_t> entryOf;  // by stored text
  std::vector<std::string> keys;
  std::vector<std::uint32_t> cacheEntry(cache.size()), listEntry(lists.size());
  std::string key;
  size_t asked = 0;
  const auto entryFor = [&](const std::string& text) -> std::uint32_t {
    auto found = entryOf.find(text);
    if (found != entryOf.end()) return found->second;
    bool keyed = false;
    auto old = known.find(text);
    if (old != known.end()) {
      key.assign(previous->Key(*old->second));
      keyed = true;
    } else if (previous && previous->m_stamp.generation == generation &&
               std::binary_search(previous->m_keyless.begin(), previous->m_keyless.end(), text)) {
      keyed = false;
    } else {
      keyed = keyOf(text, key);
      if (++asked % kStopEvery == 0 && stop.load(std::memory_order_relaxed)) throw std::length_error("stopped");
    }
    std::uint32_t made = UINT32_MAX;
    if (keyed) {
      made = static_cast<std::uint32_t>(keys.size());
      keys.push_back(key);
    } else {
      index->m_keyless.push_back(text);
    }
    entryOf.emplace(text, made);
    return made;
  };
  for (size_t i = 0; i < cache.size(); ++i) cacheEntry[i] = entryFor(cache[i].text);
  for (size_t i = 0; i < lists.size(); ++i) listEntry[i] = entryFor(lists[i].text);
  std::sort(index->m_keyless.begin(), index->m_keyless.end());
  known.clear();
  const size_t n = keys.size();
  std::vector<std::string_view> ciphers(n);
  for (const auto& [text, e] : entryOf) {
    if (e != UINT32_MAX) ciphers[e] = text;
  }

  // The links of each cache row, a run of the sorted links.
  struct Run {
    std::uint32_t first, count;
  };
  std::vector<Run> linksOf(cache.size());
  // What each record holds, counted, then where its parts go.
  struct Layout {
    std::uint32_t caches = 0, links = 0, lists = 0;
    size_t at = 0;  // of the record in the table
    std::uint32_t cacheAt = 0, linkAt = 0, listAt = 0;  // the next row of each part to write
  };
  std::vector<Layout> layouts(n);
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cacheEntry[i] == UINT32_MAX) continue;
    const auto [first, last] = std::equal_range(
        links.begin(), links.end(), Link{cache[i].id, {}},
        [](const Link& a, const Link& b) { return a.owner < b.owner; });
    linksOf[i] = {static_cast<std::uint32_t>(first - links.begin()), static_cast<std::uint32_t>(last - first)};
    Layout& layout = layouts[cacheEntry[i]];
    ++layout.caches;
    layout.links += linksOf[i].count;
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    if (listEntry[i] != UINT32_MAX) ++layouts[listEntry[i]].lists;
  }
  const auto padded = [](size_t bytes) { return (bytes + 7) & ~size_t{7}; };
  size_t total = 0;
  for (size_t e = 0; e < n; ++e) {
    if (keys[e].size() > UINT32_MAX / 2 || ciphers[e].size() > UINT32_MAX / 2) return nullptr;
    Layout& layout = layouts[e];
    layout.at = total;
    layout.cacheAt = CacheRowsAt(static_cast<std::uint32_t>(keys[e].size()));
    const size_t linkAt = layout.cacheAt + size_t{layout.caches} * sizeof(CacheRow);
    const size_t listAt = linkAt + size_t{layout.links} * sizeof(DecisionIndex::Link);
    const size_t cipherAt = listAt + size_t{layout.lists} * sizeof(ListRow);
    const size_t size = padded(cipherAt + ciphers[e].size());
    if (size > UINT32_MAX) return nullptr;
    layout.linkAt = static_cast<std::uint32_t>(linkAt);
    layout.listAt = static_cast<std::uint32_t>(listAt);
    total += size;
    if (total > budget) return nullptr;
  }
  // A slot holds a record's offset / 8 in 32 bits, a link its byte offset.
  if (total > UINT32_MAX) return nullptr;

  index->m_records.resize(total);
  std::byte* const table = index->m_records.data();
  for (size_t e = 0; e < n; ++e) {
    Layout& layout = layouts[e];
    std::byte* const record = table + layout.at;
    new (record) Entry{static_cast<std::uint32_t>(keys[e].size()), static_cast<std::uint32_t>(ciphers[e].size()),
                       layout.caches, layout.lists, layout.listAt,
                       layout.listAt + layout.lists * static_cast<std::uint32_t>(sizeof(ListRow))};
    std::memcpy(record + sizeof(Entry), keys[e].data(), keys[e].size());
    std::memcpy(record + layout.listAt + layout.lists * sizeof(ListRow), ciphers[e].data(), ciphers[e].size());
    index->m_longestKey = std::max(index->m_longestKey, keys[e].size());
  }
  keys = {};
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cacheEntry[i] == UINT32_MAX) continue;
    Layout& layout = layouts[cacheEntry[i]];
    std::byte* const record = table + layout.at;
    const std::uint32_t linksAt = static_cast<std::uint32_t>(layout.at) + layout.linkAt;
    for (std::uint32_t k = 0; k < linksOf[i].count; ++k) {
      new (record + layout.linkAt) DecisionIndex::Link(links[linksOf[i].first + k].link);
      layout.linkAt += sizeof(DecisionIndex::Link);
    }
    new (record + layout.cacheAt) CacheRow{cache[i].id, cache[i].type, linksAt, linksOf[i].count};
    layout.cacheAt += sizeof(CacheRow);
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    if (listEntry[i] == UINT32_MAX) continue;
    Layout& layout = layouts[listEntry[i]];
    new (table + layout.at + layout.listAt) ListRow{lists[i].policy, lists[i].type};
    layout.listAt += sizeof(ListRow);
  }
  for (const std::uint32_t e : cacheEntry) index->m_rows += e != UINT32_MAX;
  for (const std::uint32_t e : listEntry) index->m_rows += e != UINT32_MAX;

  // The table of the keys: at most half full.
  index->m_slots.assign(std::max<size_t>(16, std::bit_ceil(2 * n)), 0);
  const size_t mask = index->m_slots.size() - 1;
  for (size_t e = 0; e < n; ++e) {
    const std::uint64_t slot = layouts[e].at / 8 + 1;
    const size_t hash = Hash(index->Key(*index->EntryAt(slot)));
    size_t i = hash & mask;
    while (index->m_slots[i] != 0) i = (i + 1) & mask;
    index->m_slots[i] = (hash & kTagMask) | slot;
  }

  size_t bytes = sizeof(DecisionIndex) + ArrayBytes(index->m_records.capacity()) +
                 ArrayBytes(index->m_slots.capacity() * sizeof(std::uint64_t));
  for (const Value& value : values) bytes += sizeof(Value) + value.bytes.capacity();
  for (const std::string& text : index->m_categories) bytes += sizeof(std::string) + text.capacity();
  for (const std::string& text : index->m_keyless) bytes += sizeof(std::string) + text.capacity();
  if (bytes > budget) return nullptr;
  index->m_bytes = bytes;
  return index;
}

DecisionIndexKeeper::DecisionIndexKeeper(Qub::OLEDB::OLEDBDataSource& source, size_t budget)
    : m_source(source), m_budget(budget) {}

DecisionIndexKeeper::~DecisionIndexKeeper() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

const DecisionIndex* DecisionIndexKeeper::Current(const CacheStamp& stamp, std::shared_ptr<const DecisionIndex>& held,
                                                  std::uint64_t& heldVersion) noexcept {
  const std::uint64_t version = m_version.load(std::memory_order_acquire);
  if (heldVersion != version) {
    std::lock_guard<std::mutex> guard(m_lock);
    held = m_current;
    heldVersion = m_version.load(std::memory_order_relaxed);
  }
  if (held && held->Stamp() == stamp) return held.get();
  Ask();
  return nullptr;
}

void DecisionIndexKeeper::Ask() noexcept {
  // Looked at before it is exchanged: while a build is asked for, the
  // checks that find the index stale only read the flag's line.
  if (m_budget == 0 || m_asked.load(std::memory_order_relaxed) || m_asked.exchange(true)) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stop) return;
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread: the checks stay on their statements; asked again later.
      m_asked = false;
      return;
    }
  }
  m_wake.notify_one();
}

bool DecisionIndexKeeper::WaitFor(const CacheStamp& stamp, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      if (m_current && m_current->Stamp() == stamp) return true;
    }
    Ask();
    std::unique_lock<std::mutex> lock(m_lock);
    const std::uint64_t builds = m_builds.load();
    if (!m_made.wait_until(lock, deadline, [&] { return m_builds.load() != builds; })) return false;
  }
}

std::shared_ptr<const DecisionIndex> DecisionIndexKeeper::BuildOnce(
    const std::shared_ptr<const DecisionIndex>& previous) {
  CColumnCrypto crypto;
  const std::uint64_t generation = KeyFromSettings(crypto);
  CheckStatements statements(m_source);
  const DecisionIndex::KeyOf keyOf = [&](std::string_view stored, std::string& key) {
    return CipherKey(crypto, stored, key);
  };
  return DecisionIndex::Build(statements, generation, keyOf, previous, m_budget, m_stop);
}

void DecisionIndexKeeper::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  std::chrono::steady_clock::time_point notBefore{};
  while (!m_stop) {
    m_wake.wait(lock, [&] { return m_stop || m_asked; });
    if (m_stop) break;
    if (std::chrono::steady_clock::now() < notBefore) {
      m_wake.wait_until(lock, notBefore, [&] { return m_stop.load(); });
      continue;
    }
    m_asked = false;
    std::shared_ptr<const DecisionIndex> previous = m_current;
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const DecisionIndex> made;
    bool failed = false;
    try {
      made = BuildOnce(previous);
    } catch (...) {
      // Over its budget on the way, a busy or failed read, keys that
      // cannot be made: the checks stay on their statements.
      failed = true;
    }
    previous.reset();
    const auto end = std::chrono::steady_clock::now();
    lock.lock();
    // A null index without a failure is one over the budget: the last one
    // goes too.
    if (!m_stop && !failed && made != m_current) {
      m_current = std::move(made);
      m_holding = m_current != nullptr;
      m_version.fetch_add(1, std::memory_order_release);
    }
    made.reset();
    m_builds.fetch_add(1);
    m_made.notify_all();
    notBefore = end + kSpacing * (end - start);
  }
}

}  // namespace filter
