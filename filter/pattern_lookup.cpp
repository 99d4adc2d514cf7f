#include "filter/pattern_lookup.h"

#include <algorithm>
#include <utility>

namespace filter {

namespace {

// A 64-bit FNV-1a over UTF-16 units, so that the hash of a URL's end grows
// one character at a time; the length is mixed in at the end.
constexpr std::uint64_t kSeed = 0xcbf29ce484222325ull;

std::uint64_t Step(std::uint64_t hash, char16_t c) { return (hash ^ c) * 0x100000001b3ull; }

std::uint64_t Final(std::uint64_t hash, size_t length) {
  hash ^= static_cast<std::uint64_t>(length) * 0x9e3779b97f4a7c15ull;
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

// The hash of `text` as EndTable::Least makes it of the URL's end: from
// the last character backwards when `fromEnd`, else from the first.
std::uint64_t HashOf(std::u16string_view text, bool fromEnd) {
  std::uint64_t hash = kSeed;
  if (fromEnd) {
    for (auto c = text.rbegin(); c != text.rend(); ++c) hash = Step(hash, *c);
  } else {
    for (char16_t c : text) hash = Step(hash, c);
  }
  return Final(hash, text.size());
}

// The text between the two "*" of a pattern that begins and ends with one
// (empty for "*" and "**").
std::u16string_view Inner(std::u16string_view pattern) {
  return pattern.size() <= 2 ? std::u16string_view() : pattern.substr(1, pattern.size() - 2);
}

}  // namespace

bool IsPattern(std::u16string_view text) { return !text.empty() && (text.front() == u'*' || text.back() == u'*'); }

bool MatchesPattern(std::u16string_view pattern, std::u16string_view url) {
  if (!IsPattern(pattern)) return false;
  const bool leading = pattern.front() == u'*';
  const bool trailing = pattern.back() == u'*';
  if (leading && trailing) return url.find(Inner(pattern)) != std::u16string_view::npos;
  if (leading) return url.ends_with(pattern.substr(1));
  return url.starts_with(pattern.substr(0, pattern.size() - 1));
}

PatternLookup::PatternLookup(PolicyPatterns entries) : m_entries(std::move(entries)) {
  std::vector<std::pair<std::uint32_t, std::u16string_view>> suffixes, prefixes;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    const ListPattern& entry = m_entries[i];
    // Nothing after the first damaged entry can be the first.
    if (entry.damaged) {
      m_firstDamaged = index;
      break;
    }
    const std::u16string_view p(entry.pattern);
    if (!IsPattern(p)) continue;
    const bool leading = p.front() == u'*';
    const bool trailing = p.back() == u'*';
    if (leading && trailing) {
      const std::u16string_view inner = Inner(p);
      m_inners.emplace_back(index, inner);
      // Nor after one that matches every URL.
      if (inner.empty()) break;
    } else if (leading) {
      // A text of one character at least: the pattern does not end in "*".
      suffixes.emplace_back(index, p.substr(1));
    } else {
      prefixes.emplace_back(index, p.substr(0, p.size() - 1));
    }
  }
  m_suffixes.Build(suffixes);
  m_prefixes.Build(prefixes);
  m_inners.shrink_to_fit();
}

const ListPattern* PatternLookup::First(std::u16string_view url) const {
  std::uint32_t first = std::min({m_suffixes.Least(url, kNone), m_prefixes.Least(url, kNone), m_firstDamaged});
  // Searched last, and only ahead of the candidates: each costs a search
  // of the whole URL.
  for (const auto& [index, inner] : m_inners) {
    if (index >= first) break;
    if (url.find(inner) != std::u16string_view::npos) {
      first = index;
      break;
    }
  }
  return first == kNone ? nullptr : &m_entries[first];
}

size_t PatternLookup::TableBytes() const {
  return m_suffixes.Bytes() + m_prefixes.Bytes() + m_inners.capacity() * sizeof(m_inners[0]);
}

void PatternLookup::EndTable::Build(const std::vector<std::pair<std::uint32_t, std::u16string_view>>& texts) {
  if (texts.empty()) return;
  // At most half the slots used: a free one ends every probe.
  size_t size = 2;
  while (size < 2 * texts.size()) size *= 2;
  m_slots.assign(size, Slot{});
  for (const auto& [index, text] : texts) {
    const std::uint64_t hash = HashOf(text, m_fromEnd);
    Slot& slot = m_slots[SlotOf(hash, text)];
    // A later entry of the same text is never the first.
    if (slot.index != kFree) continue;
    slot = Slot{hash, index, text};
    m_lengths.push_back(static_cast<std::uint32_t>(text.size()));
  }
  std::sort(m_lengths.begin(), m_lengths.end());
  m_lengths.erase(std::unique(m_lengths.begin(), m_lengths.end()), m_lengths.end());
  m_lengths.shrink_to_fit();
}

size_t PatternLookup::EndTable::SlotOf(std::uint64_t hash, std::u16string_view text) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.index == kFree || (slot.hash == hash && slot.text == text)) return i;
  }
}

std::uint32_t PatternLookup::EndTable::Least(std::u16string_view url, std::uint32_t none) const {
  std::uint32_t least = none;
  if (m_lengths.empty()) return least;
  const size_t n = url.size();
  const size_t longest = std::min<size_t>(n, m_lengths.back());
  auto next = m_lengths.begin();
  std::uint64_t hash = kSeed;
  for (size_t length = 1; length <= longest; ++length) {
    hash = Step(hash, m_fromEnd ? url[n - length] : url[length - 1]);
    if (length != *next) continue;
    ++next;
    const std::u16string_view end = m_fromEnd ? url.substr(n - length) : url.substr(0, length);
    const Slot& slot = m_slots[SlotOf(Final(hash, length), end)];
    // A free slot's index is kFree, above every entry's.
    least = std::min(least, slot.index);
  }
  return least;
}

size_t PatternLookup::EndTable::Bytes() const {
  return m_slots.capacity() * sizeof(Slot) + m_lengths.capacity() * sizeof(std::uint32_t);
}

}  // namespace filter
