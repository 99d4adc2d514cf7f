// The pattern lookup gives what trying a policy's entries in list order
// gives: the first entry that matches the URL, or the first damaged entry
// met before any match.
#include "filter/pattern_lookup.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/com/unicode.h"

namespace {

constexpr const char16_t* kDamaged = u"!";  // an entry whose text did not decrypt

filter::PolicyPatterns Entries(const std::vector<std::u16string>& texts) {
  filter::PolicyPatterns entries;
  for (const std::u16string& text : texts) {
    filter::ListPattern entry;
    entry.damaged = text == kDamaged;
    if (!entry.damaged) entry.pattern = CStringW(text);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The index of the first entry, trying each in turn, or -1.
int InOrder(const filter::PolicyPatterns& entries, std::u16string_view url) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].damaged || filter::MatchesPattern(entries[i].pattern, url)) return static_cast<int>(i);
  }
  return -1;
}

int LookedUp(const filter::PatternLookup& lookup, std::u16string_view url) {
  const filter::ListPattern* first = lookup.First(url);
  return first == nullptr ? -1 : static_cast<int>(first - lookup.Entries().data());
}

TEST(PatternLookup, FirstInListOrder) {
  struct Case {
    const char* name;
    std::vector<std::u16string> entries;
    std::u16string url;
    int first;
  };
  const Case cases[] = {
      {"leading: the URL's end", {u"x*", u"*ab"}, u"zab", 1},
      {"the earlier of two ends", {u"*ab", u"*b"}, u"ab", 0},
      {"the earlier of two ends, shorter", {u"*b", u"*ab"}, u"ab", 0},
      {"duplicates: the first", {u"q*", u"*b", u"*b"}, u"b", 1},
      {"trailing before leading", {u"*z", u"ab*", u"*b"}, u"ab", 1},
      {"longer than the URL", {u"*abc", u"abc*", u"*abc*"}, u"bc", -1},
      {"a lone star, the empty URL", {u"a*", u"*"}, u"", 1},
      {"two stars", {u"*q", u"**", u"*b"}, u"b", 1},
      {"both ends behind a candidate", {u"*b", u"*a*"}, u"ab", 0},
      {"both ends ahead of a candidate", {u"*x*", u"*a*", u"*b"}, u"ab", 1},
      {"both ends at the URL's ends", {u"*ab*"}, u"ab", 0},
      {"letter case", {u"*B", u"A*", u"*A*"}, u"ab", -1},
      {"a star inside is a character", {u"*a*b", u"a*b*"}, u"xa*b", 0},
      {"a star inside, not there", {u"*a*b", u"a*b*"}, u"xaab", -1},
      {"trailing: not at the start", {u"b*"}, u"ab", -1},
      {"no star at an end", {u"ab", u"a*b", u""}, u"ab", -1},
      {"damaged before the match", {u"q*", kDamaged, u"*b"}, u"ab", 1},
      {"damaged after the match", {u"*b", kDamaged}, u"ab", 0},
      {"damaged, no match", {u"*q", kDamaged}, u"ab", 1},
      {"nothing", {}, u"ab", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const filter::PatternLookup lookup(Entries(c.entries));
    EXPECT_EQ(c.first, LookedUp(lookup, c.url));
    EXPECT_EQ(c.first, InOrder(lookup.Entries(), c.url));
  }
}

// Random lists and URLs over a small alphabet, so that entries overlap,
// repeat, are longer than the URL and stand at both ends.
TEST(PatternLookup, SameAsTryingEachInTurn) {
  std::mt19937 random(28);
  const std::u16string alphabet = u"ab*A";
  const auto text = [&](size_t longest) {
    std::u16string made(random() % (longest + 1), u' ');
    for (char16_t& c : made) c = alphabet[random() % alphabet.size()];
    return made;
  };
  for (int list = 0; list < 3000; ++list) {
    std::vector<std::u16string> texts(random() % 12);
    for (std::u16string& entry : texts) {
      entry = random() % 16 == 0 ? std::u16string(kDamaged) : text(5);
      if (entry != kDamaged && random() % 2 == 0) entry.insert(entry.begin(), u'*');
      if (entry != kDamaged && random() % 2 == 0) entry.push_back(u'*');
    }
    const filter::PatternLookup lookup(Entries(texts));
    for (int n = 0; n < 60; ++n) {
      const std::u16string url = text(7);
      const int expected = InOrder(lookup.Entries(), url);
      if (LookedUp(lookup, url) != expected) {
        std::string entries;
        for (const std::u16string& entry : texts) entries += " [" + platform::com::Utf16ToUtf8(entry) + "]";
        FAIL() << "URL [" << platform::com::Utf16ToUtf8(url) << "] entries" << entries << ": expected " << expected
               << ", got " << LookedUp(lookup, url);
      }
    }
  }
}

}  // namespace
