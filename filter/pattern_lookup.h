// The wildcard entries of one policy's lists, and the lookup that finds the
// first of them, in list order, that matches a URL without trying each in
// turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/atlstr.h"
#include "platform/com/types.h"

namespace filter {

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

// Whether `text` is a wildcard entry: it begins or ends with "*".
bool IsPattern(std::u16string_view text);

// Whether the wildcard entry `pattern` matches `url`. With "*" at both ends
// (a lone "*" too) the URL must contain the text between them (an empty
// one is in every URL); with "*" at the start only, end with the rest;
// with "*" at the end only, start with the rest. Case-sensitive; a "*"
// inside is an ordinary character. False for a text that is no pattern.
bool MatchesPattern(std::u16string_view pattern, std::u16string_view url);

// A policy's entries in list order, with tables that find the first entry
// that matches a URL or is damaged: the answer of trying each entry in turn
// with MatchesPattern and stopping at the first damaged one.
//
// Entries with "*" at the start only are found by the text the URL must end
// with, those with "*" at the end only by the text it must start with: a
// hash of (length, text), probed once for each length present, hashed as
// it grows from the URL's end (or start). Entries with "*" at both ends are
// tried in list order, only those ahead of every other candidate. A lookup
// thus costs a hash step per character of the URL's ends up to the longest
// such text, a probe per distinct length, and a search per both-ends entry
// before the first candidate.
//
// Immutable once made: any number of threads may look up at once.
class PatternLookup {
 public:
  // Throws std::bad_alloc.
  explicit PatternLookup(PolicyPatterns entries);
  // The tables point into the entries.
  PatternLookup(const PatternLookup&) = delete;
  PatternLookup& operator=(const PatternLookup&) = delete;

  // The first entry, in list order, that matches `url` or is damaged; null
  // when no entry is either.
  const ListPattern* First(std::u16string_view url) const;

  const PolicyPatterns& Entries() const { return m_entries; }

  // What the tables take of the heap, beside the entries themselves.
  size_t TableBytes() const;

 private:
  // The entries of one kind by the text they need at one end of the URL:
  // an open-addressing table of (hash, least entry index) over a power of
  // two of slots, and the distinct lengths of the texts, ascending.
  class EndTable {
   public:
    // `fromEnd`: the texts are the URL's last characters, hashed from the
    // last one backwards.
    explicit EndTable(bool fromEnd) : m_fromEnd(fromEnd) {}
    // Fills the table from `texts` (entry index, text), in list order.
    void Build(const std::vector<std::pair<std::uint32_t, std::u16string_view>>& texts);
    // The least entry index whose text lies at this end of `url`, or `none`.
    std::uint32_t Least(std::u16string_view url, std::uint32_t none) const;
    size_t Bytes() const;

   private:
    static constexpr std::uint32_t kFree = UINT32_MAX;
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t index = kFree;
      std::u16string_view text;  // in the entry of `index`
    };
    size_t SlotOf(std::uint64_t hash, std::u16string_view text) const;
    bool m_fromEnd;
    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_lengths;
  };

  static constexpr std::uint32_t kNone = UINT32_MAX;
  PolicyPatterns m_entries;
  EndTable m_suffixes{true};
  EndTable m_prefixes{false};
  // Entries with "*" at both ends, in list order, and the text between.
  std::vector<std::pair<std::uint32_t, std::u16string_view>> m_inners;
  std::uint32_t m_firstDamaged = kNone;
};

}  // namespace filter
