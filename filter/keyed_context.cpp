#include "filter/keyed_context.h"

#include <pthread.h>

#include <cstdint>

#include "filter/check_statements.h"
#include "support/database_settings.h"
#include "support/exceptions.h"

namespace filter {
namespace {

// Keys `crypto` from `settings`; false when that fails.
bool Key(CColumnCrypto& crypto, const Qub::DatabaseSettings& settings) {
  const BYTE* key = settings.m_adminKey ? settings.m_adminKey->data() : nullptr;
  return crypto.SetPassword(settings.m_settingsText.c_str(), key, key != nullptr ? settings.m_adminKeySize : 0) == 1;
}

}  // namespace

size_t CipherTextCache::Cost(const std::u16string& plain, const CStringW& text) {
  // The plain text is held twice: as the table's key and in the order.
  return kEntryOverhead + (2 * plain.size() + text.size()) * sizeof(char16_t);
}

const CStringW& CipherTextCache::Encrypt(const std::u16string& plain, CColumnCrypto& crypto) {
  auto it = m_entries.find(plain);
  if (it != m_entries.end()) {
    m_order.splice(m_order.begin(), m_order, it->second.position);
    return it->second.text;
  }
  CStringW text;
  crypto.EncryptStr(plain, text);
  const size_t cost = Cost(plain, text);
  if (cost > m_budget) {
    m_unkept = std::move(text);
    return m_unkept;
  }
  while (m_bytes + cost > m_budget) {
    auto last = m_entries.find(m_order.back());
    m_bytes -= Cost(last->first, last->second.text);
    m_entries.erase(last);
    m_order.pop_back();
  }
  m_order.push_front(plain);
  try {
    Entry& entry = m_entries[plain];
    entry.text = std::move(text);
    entry.position = m_order.begin();
    m_bytes += cost;
    return entry.text;
  } catch (...) {
    m_order.pop_front();
    throw;
  }
}

void CipherTextCache::Clear() {
  m_entries.clear();
  m_order.clear();
  m_bytes = 0;
}

KeyedContext::KeyedContext() = default;
KeyedContext::~KeyedContext() = default;

void KeyedContext::Forget() {
  texts.Clear();
  hasConstants = false;
  integers.clear();
}

LONG KeyedContext::DecryptInt(const char* text) {
  auto it = integers.find(text);
  if (it != integers.end()) return it->second;
  LONG value = 0;
  crypto.Decrypt(text, value);
  if (integers.size() >= 64) integers.clear();
  integers.emplace(text, value);
  return value;
}

const DecisionConstants& KeyedContext::Constants() {
  if (!hasConstants) {
    MakeDecisionConstants(crypto, constants);
    hasConstants = true;
  }
  return constants;
}

std::uint64_t KeyFromSettings(CColumnCrypto& crypto) {
  const Qub::DatabaseSettings settings = Qub::GetDatabaseSettings();
  if (!Key(crypto, settings)) throw Qub::ExceptionCrypto(kSetPasswordError, 0);
  return settings.m_keyGeneration;
}

namespace {

// The calling thread's handle, never 0. (No thread_local: the module can be
// unloaded while its threads live on.)
std::uintptr_t ThisThread() { return static_cast<std::uintptr_t>(pthread_self()) | 1; }

}  // namespace

KeyedContextPool::Slot* KeyedContextPool::SlotOfThisThread() {
  const std::uintptr_t self = ThisThread();
  const size_t start = static_cast<size_t>((static_cast<std::uint64_t>(self) * 0x9E3779B97F4A7C15ull) >> 40);
  for (size_t probe = 0; probe < kProbes; ++probe) {
    Slot& slot = m_slots[(start + probe) % kSlots];
    std::uintptr_t owner = slot.owner.load(std::memory_order_relaxed);
    if (owner == self) return &slot;
    if (owner == 0 && slot.owner.compare_exchange_strong(owner, self, std::memory_order_relaxed)) return &slot;
  }
  return nullptr;
}

KeyedContextPool::~KeyedContextPool() {
  for (Slot& slot : m_slots) delete slot.context.exchange(nullptr);
}

std::unique_ptr<KeyedContext> KeyedContextPool::Take() {
  Slot* slot = SlotOfThisThread();
  std::unique_ptr<KeyedContext> context(slot != nullptr ? slot->context.exchange(nullptr, std::memory_order_acquire)
                                                        : nullptr);
  if (!context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_idle.empty()) {
      context = std::move(m_idle.back());
      m_idle.pop_back();
    }
  }
  if (context && context->generation == Qub::DatabaseSettingsGeneration()) return context;
  if (!context) context = std::make_unique<KeyedContext>();
  const Qub::DatabaseSettings settings = Qub::GetDatabaseSettings();
  context->Forget();
  context->generation = KeyedContext::kUnkeyed;
  if (!Key(context->crypto, settings)) throw Qub::ExceptionCrypto(kSetPasswordError, 0);
  context->generation = settings.m_keyGeneration;
  return context;
}

void KeyedContextPool::Give(std::unique_ptr<KeyedContext> context) {
  if (!context) return;
  KeyedContext* expected = nullptr;
  Slot* slot = SlotOfThisThread();
  if (slot != nullptr && slot->context.compare_exchange_strong(expected, context.get(), std::memory_order_release,
                                                              std::memory_order_relaxed)) {
    context.release();
    return;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_idle.push_back(std::move(context));
}

}  // namespace filter
