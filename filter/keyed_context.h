// Cipher contexts keyed from the process-wide key material, kept for reuse
// by the calls of one Filter object, with what is deterministic under
// their keys (cipher texts of recent plain values).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/cache_budgets.h"
#include "filter/check_allow_sql.h"
#include "platform/com/atlstr.h"
#include "support/column_crypto.h"

namespace filter {

// The cipher texts (EncryptStr) of recently used plain texts under one
// context's keys, within a budget of `budget` bytes (what the entries take
// of the heap, estimated from their sizes); the least recently used goes
// first. Belongs to its context: one thread at a time.
class CipherTextCache {
 public:
  // What an entry takes besides its texts: its table and list nodes, its
  // bucket and the allocator's headers.
  static constexpr size_t kEntryOverhead = 256;

  explicit CipherTextCache(size_t budget) : m_budget(budget) {}
  // The cipher text of `plain` (empty for an empty text), made with
  // `crypto` when it is not kept yet; valid until the next call. An entry
  // that takes more than the whole budget is made, handed out and not
  // kept. Throws Qub::ExceptionCrypto as EncryptStr does, and
  // std::bad_alloc; nothing is kept then.
  const CStringW& Encrypt(const std::u16string& plain, CColumnCrypto& crypto);
  void Clear();
  // What the kept entries take, by the estimate the budget is held to.
  size_t Bytes() const { return m_bytes; }

 private:
  using Order = std::list<std::u16string>;
  struct Entry {
    CStringW text;
    Order::iterator position;
  };
  static size_t Cost(const std::u16string& plain, const CStringW& text);

  size_t m_budget;
  size_t m_bytes = 0;
  Order m_order;  // most recent first
  std::unordered_map<std::u16string, Entry> m_entries;
  CStringW m_unkept;  // the last text too large to keep
};

class CheckStatements;

// A context with the key generation its keys come from.
struct KeyedContext {
  KeyedContext();
  ~KeyedContext();

  static constexpr std::uint64_t kUnkeyed = ~std::uint64_t{0};

  CColumnCrypto crypto;
  std::uint64_t generation = kUnkeyed;
  CipherTextCache texts{CacheBudgetsFromEnvironment().texts};
  // The decision's constants under these keys, once made.
  DecisionConstants constants;
  bool hasConstants = false;
  // Decrypted integer texts (the few types a decision answers).
  std::unordered_map<std::string, LONG> integers;

  // The URL check's session and statements, once made; dropped after a
  // check that failed, so that nothing half-done is run again.
  std::unique_ptr<CheckStatements> check;

  // Forgets what was made under the keys before.
  void Forget();
  // The integer of the cipher text `text`. Throws Qub::ExceptionCrypto.
  LONG DecryptInt(const char* text);
  // The decision's constants. Throws Qub::ExceptionCrypto.
  const DecisionConstants& Constants();
};

// The keyed contexts of one object. Thread-safe. Each thread takes and
// gives back through a slot of its own (claimed at its first call, found
// again by its thread handle; one atomic exchange each way, no lock), so
// that a thread finds the context it used last, with its connection,
// statements and texts. A thread without a slot (all taken near its
// handle), or whose slot is empty, or full on the way back, shares the
// locked list of idle contexts.
class KeyedContextPool {
 public:
  KeyedContextPool() = default;
  ~KeyedContextPool();
  KeyedContextPool(const KeyedContextPool&) = delete;
  KeyedContextPool& operator=(const KeyedContextPool&) = delete;

  // A context keyed from the key material of the current key generation:
  // an idle one when there is one (re-keyed when the generation moved on),
  // else a new one. Throws Qub::ExceptionCrypto("Криптографическая ошибка
  // при установке пароля.", 0) when the keying fails; that context is not
  // kept.
  std::unique_ptr<KeyedContext> Take();
  // Takes a context back for the next call.
  void Give(std::unique_ptr<KeyedContext> context);

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kProbes = 8;
  struct alignas(64) Slot {
    std::atomic<std::uintptr_t> owner{0};  // the thread handle, 0 while free
    std::atomic<KeyedContext*> context{nullptr};
  };
  // The calling thread's slot, claimed at its first call; null when the
  // slots near its handle are all taken by other threads.
  Slot* SlotOfThisThread();
  std::array<Slot, kSlots> m_slots;
  std::mutex m_lock;
  std::vector<std::unique_ptr<KeyedContext>> m_idle;  // guarded by m_lock
};

// A context of `pool` for the length of one call.
class PooledContext {
 public:
  explicit PooledContext(KeyedContextPool& pool) : m_pool(pool), m_context(pool.Take()) {}
  ~PooledContext() { m_pool.Give(std::move(m_context)); }
  PooledContext(const PooledContext&) = delete;
  PooledContext& operator=(const PooledContext&) = delete;
  KeyedContext& operator*() { return *m_context; }
  KeyedContext* operator->() { return m_context.get(); }

 private:
  KeyedContextPool& m_pool;
  std::unique_ptr<KeyedContext> m_context;
};

// The message of a cipher context that cannot be keyed.
inline constexpr const char16_t* kSetPasswordError = u"Криптографическая ошибка при установке пароля.";

// Re-keys `crypto` from the process-wide key material and returns the key
// generation of that material. Throws Qub::ExceptionCrypto(kSetPasswordError,
// 0) when that fails.
std::uint64_t KeyFromSettings(CColumnCrypto& crypto);

}  // namespace filter
