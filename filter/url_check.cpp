#include "filter/url_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "categorisation/category_server.h"
#include "categorisation/dns_protocol.h"
#include "filter/answer_decision.h"
#include "filter/cache_writer.h"
#include "filter/change_counter.h"
#include "filter/check_allow_sql.h"
#include "filter/check_caches.h"
#include "filter/check_statements.h"
#include "filter/decision.h"
#include "filter/decision_index.h"
#include "filter/filter_call.h"
#include "filter/local_list.h"
#include "schema/host_in_list.h"

namespace filter {

namespace {

// Whether `c` ends the host of a URL: "\\", "/", "?", "&" or "%".
constexpr bool EndsHost(char16_t c) {
  constexpr std::uint64_t kBelow64 = (std::uint64_t{1} << u'%') | (std::uint64_t{1} << u'&') |
                                     (std::uint64_t{1} << u'/') | (std::uint64_t{1} << u'?');
  return c < 64 ? ((kBelow64 >> c) & 1) != 0 : c == u'\\';
}

// Eight UTF-16 units, compared lane by lane (SSE2 or NEON registers).
using Units = std::uint16_t __attribute__((vector_size(16)));

// Whether one of the eight units at `text` ends the host.
bool BlockEndsHost(const char16_t* text) {
  Units units;
  std::memcpy(&units, text, sizeof units);
  const Units ends = (units == u'/') | (units == u'?') | (units == u'&') | (units == u'%') | (units == u'\\');
  std::uint64_t lanes[2];
  std::memcpy(lanes, &ends, sizeof lanes);
  return (lanes[0] | lanes[1]) != 0;
}

// The dots of `text`, eight units at a time; for at most 65535 blocks
// (each lane counts the dots of its place in every block).
size_t CountDots(std::u16string_view text) {
  constexpr size_t kBlock = sizeof(Units) / sizeof(char16_t);
  const size_t n = text.size();
  Units lanes{};
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Units units;
    std::memcpy(&units, text.data() + i, sizeof units);
    lanes -= units == u'.';  // all ones, that is minus one, for a dot
  }
  size_t dots = 0;
  for (size_t lane = 0; lane < kBlock; ++lane) dots += lanes[lane];
  for (; i < n; ++i) dots += text[i] == u'.' ? 1 : 0;
  return dots;
}

// The first block of eight units at or after `end` that holds a unit
// ending the host, or the first position from which no whole block is left.
size_t SkipBlocksOfHost(const char16_t* text, size_t n, size_t end) {
  constexpr size_t kBlock = sizeof(Units) / sizeof(char16_t);
  while (end + kBlock <= n && !BlockEndsHost(text + end)) end += kBlock;
  return end;
}

#if defined(__x86_64__)
// Which of the 32 units at `at` end the host (bytes of all ones), with
// AVX2. Each unit is narrowed to a byte with unsigned saturation: a unit
// over 255 becomes 255 and one of 32768 or more becomes 0, and neither ends
// a host. A byte ends it when it equals the entry of a 16-byte table picked
// by its low half ("%" 0x25, "&" 0x26, "\\" 0x5C, "/" 0x2F; the others hold
// "%", which has another low half), or when it is "?" (0x3F, whose low
// half "/" holds). A byte with its top bit set picks 0, which it is not.
__attribute__((target("avx2"))) __m256i EndsHostAvx2(const char16_t* at) {
  const __m256i table = _mm256_setr_epi8(0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x26, 0x25, 0x25, 0x25, 0x25, 0x25, 0x5C,
                                         0x25, 0x25, 0x2F, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x26, 0x25, 0x25, 0x25,
                                         0x25, 0x25, 0x5C, 0x25, 0x25, 0x2F);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 16));
  const __m256i bytes = _mm256_packus_epi16(a, b);
  return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_shuffle_epi8(table, bytes)),
                         _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(0x3F)));
}

// The first step of 64 units at or after `end` that holds a unit ending
// the host, or the first position from which no whole step is left.
__attribute__((target("avx2"))) size_t SkipBlocksOfHostAvx2(const char16_t* text, size_t n, size_t end) {
  constexpr size_t kStep = 64;
  while (end + kStep <= n) {
    // The lines 2 KB ahead asked into the second-level cache: more of a long
    // host's lines are then on their way than the processor's own
    // prefetching keeps in flight. (A prefetch past the text's end reads
    // nothing and cannot fault.)
    const auto ahead = reinterpret_cast<std::uintptr_t>(text + end) + 2048;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T1);
    // The byte mask rather than vptest: vptest takes two operations of a
    // busy port on some processors and halves the speed of the loop.
    const __m256i found = _mm256_or_si256(EndsHostAvx2(text + end), EndsHostAvx2(text + end + 32));
    if (_mm256_movemask_epi8(found) != 0) return end;
    end += kStep;
  }
  return end;
}

// Whether this processor runs AVX2 code, asked once.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Where a port begins: the last ":" of `host` with only digits (or
// nothing) after it, found from the end over the digits alone; npos when
// there is none, or it is the first character.
size_t PortColon(std::u16string_view host) {
  size_t colon = host.size();
  while (colon > 0 && host[colon - 1] >= u'0' && host[colon - 1] <= u'9') --colon;
  return colon < 2 || host[colon - 1] != u':' ? std::u16string_view::npos : colon - 1;
}

}  // namespace

std::u16string_view CutHost(std::u16string_view url, bool& cut) {
  // Whole blocks are tested at once (a long host is scanned at the speed
  // of memory), then the end is found in its block.
  const char16_t* text = url.data();
  const size_t n = url.size();
  size_t end = 0;
#if defined(__x86_64__)
  if (HasAvx2()) end = SkipBlocksOfHostAvx2(text, n, end);
#endif
  end = SkipBlocksOfHost(text, n, end);
  while (end < n && !EndsHost(text[end])) ++end;
  cut = end != n;
  return url.substr(0, end);
}

bool IsNumericHost(std::u16string_view host) {
  return std::all_of(host.begin(), host.end(), [](char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
}

std::u16string_view WithoutNumericPort(std::u16string_view host) {
  const size_t colon = PortColon(host);
  if (colon == std::u16string_view::npos || colon + 1 == host.size()) return host;
  const std::u16string_view name = host.substr(0, colon);
  return IsNumericHost(name) ? name : host;
}

std::u16string_view BoundedHost(std::u16string_view host) {
  const size_t n = host.size();
  // A dot with more than 253 characters after it ends the search: only the
  // dots of the last 254 characters can begin the bounded host.
  const size_t from = n > kMaxHostLength ? n - kMaxHostLength - 1 : 0;
  const size_t dots = CountDots(host.substr(from));
  if (n <= kMaxHostLength && dots < kMaxHostLabels) return host;
  size_t begin = n;  // of the longest suffix within the bounds so far
  if (dots <= kMaxHostLabels) {
    // No dot there has 127 after it: the first one (not the last character)
    // begins the longest suffix within the bounds.
    const size_t dot = Qub::FindDot(host, from);
    if (dot != std::u16string_view::npos && dot + 1 < n) begin = dot + 1;
  } else {
    size_t labels = 1;  // of the text after the dot looked at
    for (size_t i = n; i-- > from;) {
      if (host[i] != u'.') continue;
      if (labels > kMaxHostLabels) break;
      if (i + 1 < n) begin = i + 1;
      ++labels;
    }
  }
  if (begin == n) return host.substr(n - kMaxHostLength);
  return host.substr(begin);
}

void DecidedHost(std::u16string_view url, bool& cut, bool& numeric, CStringW& host) {
  const std::u16string_view cutHost = WithoutNumericPort(CutHost(url, cut));
  numeric = IsNumericHost(cutHost);
  if (numeric) {
    CStringW name;
    ReverseLookupName(name, CStringW(cutHost));
    const std::u16string_view bounded = BoundedHost(name);
    host.assign(bounded.data(), bounded.size());
    return;
  }
  // Bounded first: case changes neither the length nor the dots, and only
  // the bounded host is copied.
  const std::u16string_view bounded = BoundedHost(cutHost);
  host.assign(bounded.data(), bounded.size());
  // Host names compare without regard to case, and list entries are stored
  // in lower case: the lists and the cache are looked up so.
  Qub::FoldAsciiCase(host.data(), host.size());
}

void DecisionDomains(const CStringW& host, std::vector<std::u16string_view>& items, std::deque<CStringW>& copies) {
  items.clear();
  size_t copied = 0;
  // By address: the item may lie in another buffer.
  const auto begin = reinterpret_cast<std::uintptr_t>(host.data());
  const std::uintptr_t end = begin + host.size() * sizeof(char16_t);
  const auto put = [&](std::u16string_view item) {
    const auto at = reinterpret_cast<std::uintptr_t>(item.data());
    if (at >= begin && at + item.size() * sizeof(char16_t) <= end) {
      items.push_back(item);
      return;
    }
    // An item of the canonical form lives only during the call that gives
    // it: copied (a deque's elements stay in place as it grows).
    if (copied == copies.size()) copies.emplace_back();
    CStringW& copy = copies[copied++];
    copy.assign(item.data(), item.size());
    items.push_back(copy);
  };
  Qub::ForEachDomainListHost(host, put);
  const size_t colon = PortColon(host);
  if (colon == std::u16string_view::npos) return;
  Qub::ForEachDomainListHost(std::u16string_view(host).substr(0, colon), [&](std::u16string_view item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) put(item);
  });
}

}  // namespace filter

namespace {

constexpr const char16_t* kNoPolicy = u"Ошибка получения политики для пользователя во время проверки ссылки <?>";

// What one call has encrypted: the user's SID and the domain items; or,
// with an index made under the call's stamp, the items' entries in it.
struct CheckTexts {
  const CStringW* sid;
  std::vector<const CStringW*> domains;
  const filter::DecisionIndex* index = nullptr;
  std::span<const filter::DecisionIndex::Entry* const> entries;
};

// The row of the decision: its code (-1 when missing: none of the table),
// the cipher text of the deciding entry's type and the policy id.
struct Decision {
  LONG code = -1;
  std::string type;
  LONG policy = 0;
  std::vector<std::string> categories;  // cipher texts, as DecisionRow has them
};

// Runs the decision (barred: without statements, see DecisionInput); false
// when it yields no row.
bool RunDecision(filter::CheckStatements& statements, filter::KeyedContext& context, const CheckTexts& texts,
                 const filter::CacheStamp* stamp, bool barred, Decision& decision) {
  const bool indexed = texts.index != nullptr && stamp != nullptr;
  const filter::DecisionInput input{&context.Constants(),
                                    texts.sid,
                                    texts.domains,
                                    stamp,
                                    indexed ? texts.index : nullptr,
                                    indexed ? std::span<const filter::DecisionIndex::Entry* const>(texts.entries)
                                            : std::span<const filter::DecisionIndex::Entry* const>(),
                                    barred};
  filter::DecisionRow row;
  if (!filter::DecideByLookups(statements, input, row)) return false;
  decision.code = row.code.type == SQLITE_NULL ? -1 : static_cast<LONG>(row.code.integer);
  decision.type = std::move(row.type.bytes);
  decision.policy = static_cast<LONG>(filter::IntegerOf(row.policy));
  decision.categories = std::move(row.categories);
  return true;
}

bool IsUnknown(LONG code) { return code >= 21 && code <= 24; }

void FlagsOf(LONG code, filter::CheckAnswer& answer) {
  switch (code) {
    case 3:
    case 13:
    case 23:
      answer.allowed = VARIANT_TRUE;
      answer.monitored = VARIANT_TRUE;
      break;
    case 4:
    case 14:
    case 24:
      answer.allowed = VARIANT_TRUE;
      answer.monitored = VARIANT_FALSE;
      break;
    case 2:
    case 12:
    case 22:
      answer.allowed = VARIANT_FALSE;
      answer.monitored = VARIANT_FALSE;
      break;
    default:
      answer.allowed = VARIANT_FALSE;
      answer.monitored = VARIANT_TRUE;
  }
}

// The distinct category numbers of the decision's domains, each in the
// place of its first row.
void CollectCategories(filter::KeyedContext& context, const Decision& decision, std::vector<LONG>& categories) {
  const size_t first = categories.size();
  for (const std::string& text : decision.categories) {
    const LONG category = context.DecryptInt(text.c_str());
    if (std::find(categories.begin() + static_cast<std::ptrdiff_t>(first), categories.end(), category) ==
        categories.end()) {
      categories.push_back(category);
    }
  }
}

// Writes the answer into the caller's record: flags, type and, processed,
// the categories up to the capacity.
void Apply(const filter::CheckAnswer& answer, bool processed, _CHECK_PARAMS& record) {
  record.bUrlIsProccess = processed ? VARIANT_TRUE : VARIANT_FALSE;
  record.typeDomain = answer.typeDomain;
  if (processed) {
    const ULONG n = std::min<ULONG>(static_cast<ULONG>(answer.categories.size()), record.maxCategories);
    record.nCategories = n;
    if (record.categories != nullptr && n != 0) std::copy_n(answer.categories.begin(), n, record.categories);
  }
  record.bCheckSuccess = answer.allowed;
  record.bMonitoring = answer.monitored;
}

// The check from its counter read on: with `snapshot` (open) its reads are
// made in it; without, `barred` says that no statement may run, and a check
// that would need one throws filter::StatementsNeeded before it has changed
// anything. The answer is kept under the key hash `keep`, when given.
void DecideFromStamp(CFilter& filter, filter::KeyedContext& context, filter::CheckStatements& statements,
                     const CStringW& usid, std::u16string_view url, bool stamped, const filter::ChangeCount& count,
                     filter::ReadSnapshot* snapshot, bool barred, const size_t* keep, _CHECK_PARAMS& record) {
  Qub::OLEDB::OLEDBSession& session = statements.session;
  filter::CheckCaches& caches = *filter.m_caches;
  filter::CheckAnswer answer;
  const filter::CacheStamp stamp{context.generation, count.all};
  bool cut = false;
  bool numeric = false;
  CStringW& host = statements.host;
  filter::DecidedHost(url, cut, numeric, host);

  filter::DecisionDomains(host, statements.domains, statements.domainCopies);
  const std::span<const std::u16string_view> domains(statements.domains);
  // The cache of texts may drop an entry while later ones are made: copies.
  statements.sidCipher = context.texts.Encrypt(usid, context.crypto);
  CheckTexts texts{&statements.sidCipher, {}, nullptr, {}};
  // With an index made under this stamp, the items are looked up there by
  // their plain texts; their cipher texts are made only when a statement
  // needs them.
  const filter::DecisionIndex* index =
      stamped && filter.m_index ? filter.m_index->Current(stamp, statements.index, statements.indexVersion) : nullptr;
  if (barred && index == nullptr) throw filter::StatementsNeeded{};
  std::vector<CStringW> domainCiphers;
  const auto encryptDomains = [&] {
    if (!domainCiphers.empty() || domains.empty()) return;
    domainCiphers.reserve(domains.size());
    CStringW plain;
    for (const std::u16string_view domain : domains) {
      plain.assign(domain.data(), domain.size());
      domainCiphers.push_back(context.texts.Encrypt(plain, context.crypto));
    }
    for (const CStringW& cipher : domainCiphers) texts.domains.push_back(&cipher);
  };
  if (index != nullptr) {
    texts.index = index;
    index->FindAll(domains, statements.entries, statements.keys);
    texts.entries = statements.entries;
  } else {
    encryptDomains();
  }

  Decision decision;
  if (!RunDecision(statements, context, texts, stamped ? &stamp : nullptr, barred, decision)) {
    filter.m_eventLog.Report(
        Qub::CEventLogRecord(kNoPolicy, CStringW(url), EVENTLOG_ERROR_TYPE, CFilter::SidOrProcessUser(usid)));
    throw Qub::OLEDB::ExceptionDB(DB_E_NOTFOUND);
  }
  const filter::CacheStamp listStamp{context.generation, count.lists};
  if (barred && cut && !numeric && !(stamped && caches.FindPatterns(listStamp, decision.policy))) {
    throw filter::StatementsNeeded{};
  }
  bool processed = true;
  if (IsUnknown(decision.code)) {
    processed = false;
    if (snapshot != nullptr) snapshot->End();
    std::vector<int> numbers;
    encryptDomains();
    if (LookupUrlCategories(host, numbers)) {
      // An answer that cannot be written (the writer's entry says why)
      // decides all the same, laid over the cache; the URL then stays
      // unprocessed.
      if (SUCCEEDED(CacheUrlCategories(filter, host, static_cast<int>(numbers.size()),
                                       numbers.empty() ? nullptr : numbers.data(), session, context.crypto))) {
        // The cache write changed the counter: nothing of before is reused.
        if (!RunDecision(statements, context, texts, nullptr, false, decision)) {
          throw Qub::OLEDB::ExceptionDB(DB_E_NOTFOUND);
        }
        processed = !IsUnknown(decision.code);
      } else if (!filter::DecideWithAnswer(session, context, *texts.sid, texts.domains, host, numbers, decision.code,
                                           decision.type, decision.policy)) {
        throw Qub::OLEDB::ExceptionDB(DB_E_NOTFOUND);
      }
    }
  }
  const LONG code = decision.code;
  FlagsOf(code, answer);
  answer.typeDomain = context.DecryptInt(decision.type.c_str());
  const LONG policy = decision.policy;

  if (processed) {
    // The decision answers 11 to 24 only when no category is linked to the
    // host or a parent domain: the category query would find none. (A
    // missing code may come with links: a missing action.)
    if (code < 11 || code > 24) CollectCategories(context, decision, answer.categories);
    LONG category = 0;
    if (filter::ListCategory(answer.typeDomain, category)) answer.categories.push_back(category);
  }

  if (cut && !numeric) {
    _CHECK_PARAMS scratch{};
    filter::PresetCheckParams(scratch);
    filter::PatternSource patterns;
    if (stamped) patterns = {&caches, listStamp};
    CheckUrlListByPolicy(policy, url, scratch, session, context.crypto, patterns, &statements, index);
    LONG listCategory = 0;
    if (filter::ListCategory(scratch.typeDomain, listCategory)) {
      answer.allowed = scratch.bCheckSuccess;
      answer.typeDomain = scratch.typeDomain;
    }
  }
  if (snapshot != nullptr) snapshot->End();
  Apply(answer, processed, record);
  if (stamped && processed && keep != nullptr) caches.KeepAnswer(stamp, usid, url, *keep, answer);
}

void CheckWithStatements(CFilter& filter, filter::KeyedContext& context, filter::CheckStatements& statements,
                         std::uint64_t ticket, const CStringW& usid, std::u16string_view url, _CHECK_PARAMS& record) {
  // The counter is read before anything it stamps: what is read later
  // is at least as new, so an answer kept under it is never older than the
  // data it names. A kept answer needs nothing else, and a check that finds
  // everything it needs in the object's index and its connection's memo
  // under the stamp needs no statement: for those a read that began after
  // this check began serves, shared with the checks that run beside it.
  // Otherwise the counter is read in the snapshot of the other reads, so
  // that one read transaction serves the whole check.
  filter::CheckCaches& caches = *filter.m_caches;
  filter::ChangeCount count;
  bool shared = false;
  filter::CheckAnswer kept;
  filter::CacheStamp keptStamp;
  // An answer is kept only for a URL asked before: most URLs are asked
  // once, and these cost the memo no entry. (The memo is looked up first,
  // so that a repeat costs nothing more.)
  const size_t answerHash = filter.m_counted ? caches.AnswerHash(usid, url) : 0;
  const bool found = filter.m_counted && caches.FindKeptAnswer(usid, url, answerHash, keptStamp, kept);
  if (found) {
    shared = filter.m_counterReads.Read(ticket, statements.counter, count);
    if (shared && keptStamp == filter::CacheStamp{context.generation, count.all}) {
      Apply(kept, true, record);
      return;
    }
  } else if (filter.m_counted && filter.m_index && filter.m_index->Holds()) {
    shared = filter.m_counterReads.Read(ticket, statements.counter, count);
  }
  const bool asked = filter.m_counted && caches.AskedBefore(usid, url, answerHash);
  const size_t* keep = asked ? &answerHash : nullptr;
  if (shared) {
    try {
      DecideFromStamp(filter, context, statements, usid, url, true, count, nullptr, true, keep, record);
      return;
    } catch (const filter::StatementsNeeded&) {
      // Decided in a read transaction below.
    }
  }
  filter::ReadSnapshot snapshot(statements);
  const bool stamped = filter.m_counted && statements.counter.Read(count);
  DecideFromStamp(filter, context, statements, usid, url, stamped, count, &snapshot, false, keep, record);
}

}  // namespace

void CheckUrlCore(CFilter& filter, const CStringW& usid, std::u16string_view url, _CHECK_PARAMS& record) {
  const std::uint64_t ticket = filter.m_counterReads.Ticket();
  filter::PooledContext context(filter.m_contexts);
  // The check's session and statements, made on first use.
  if (!context->check) context->check = std::make_unique<filter::CheckStatements>(filter.m_dataSource);
  try {
    CheckWithStatements(filter, *context, *context->check, ticket, usid, url, record);
  } catch (...) {
    context->check.reset();
    throw;
  }
}

HRESULT CFilter::CheckURL(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) {
  return filter::GuardedCheck(*this, usid, url, pVal, [&](const CStringW& sid, std::u16string_view text, _CHECK_PARAMS& record) {
    CheckUrlCore(*this, sid, text, record);
  });
}
