#include "filter/local_list.h"

#include <memory>
#include <optional>

#include "filter/bound_statement.h"
#include "filter/check_statements.h"
#include "filter/decision_index.h"
#include "filter/filter_call.h"
#include "filter/keyed_context.h"
#include "schema/engine_accessors.h"

namespace {

constexpr const char16_t* kListColumns = u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 WHERE ";
// The exact step of one policy: ?1 the policy, ?2 the URL's cipher text.
constexpr const char16_t* kExactSql =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 WHERE (Field2=?2 AND Field6=?1)";
// The room of the record set's type column (CListUrlAccessor::m_type),
// terminator included.
constexpr size_t kTypeRoom = sizeof(CListUrlAccessor::m_type.value);

// The user-policy subquery with the encrypted SID bound as ?`n`.
CStringW UserPolicy(const char16_t* n) {
  CStringW text(
      u"(SELECT (CASE WHEN EXISTS(SELECT USysTable3.Field2 FROM USysTable3,USysTable10 WHERE "
      u"USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2=?N) THEN (SELECT USysTable3.Field2 FROM "
      u"USysTable3,USysTable10 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2=?N) ELSE (SELECT "
      u"Field1 FROM USysTable9) END) FROM USysTable9)");
  text.Replace(u"?N", n);
  return text;
}

// Writes the record for a hit of the list type `type`: `deny` and `allow`
// are the types of the hit's kind.
void WriteHit(_CHECK_PARAMS& record, LONG type, LONG deny, LONG allow) {
  record.typeDomain = type;
  if (type == -1) {
    record.typeDomain = deny;
    record.bCheckSuccess = VARIANT_FALSE;
  } else if (type == 0) {
    record.typeDomain = allow;
    record.bCheckSuccess = VARIANT_TRUE;
  }
}

LONG DecryptType(const char* text, CColumnCrypto& crypto) {
  LONG type = 0;
  return crypto.Decrypt(text, type);
}

using ListRows = OLEDBCryptoRecordSet<CListUrlAccessor>;

// The exact step; true on a hit.
bool ExactHit(ListRows& rows, _CHECK_PARAMS& record, CColumnCrypto& crypto) {
  if (!rows.MoveFirst()) return false;
  WriteHit(record, DecryptType(rows.m_type.value, crypto), 12, 13);
  return true;
}

// The entries of `rows` that are patterns, in their order.
std::shared_ptr<const filter::PatternLookup> ReadPatterns(ListRows& rows, CColumnCrypto& crypto) {
  filter::PolicyPatterns patterns;
  for (bool row = rows.MoveFirst(); row; row = Qub::OLEDB::NextRowOrThrow(rows)) {
    filter::ListPattern entry;
    try {
      crypto.DecryptStr(entry.pattern, rows.m_url.value);
    } catch (const Qub::ExceptionCrypto& e) {
      entry.damaged = true;
      entry.errorMessage = e.m_message;
      entry.errorCode = e.m_code;
      patterns.push_back(std::move(entry));
      continue;
    }
    if (!filter::IsPattern(entry.pattern)) continue;
    entry.typeCipher = rows.m_type.value;
    patterns.push_back(std::move(entry));
  }
  return std::make_shared<const filter::PatternLookup>(std::move(patterns));
}

enum class ExactStep { kHit, kMiss, kAsk };

// The exact step on the statement kept in `statements`. The first row's
// type is read as the record set reads it (its text cut to the column's
// room); a type stored as anything but text is left to the record set
// (kAsk), which converts it.
ExactStep KeptExactStep(filter::CheckStatements& statements, LONG policy, const CStringW& urlCipher,
                        _CHECK_PARAMS& record, CColumnCrypto& crypto) {
  Qub::OLEDB::CKeptCommand& exact = statements.Lookup(filter::CheckStatements::kListEntrySlot, kExactSql);
  Qub::OLEDB::CKeptRun run(exact);
  platform::oledb::SqlValue id;
  id.type = SQLITE_INTEGER;
  id.integer = policy;
  exact.BindValue(1, id);
  exact.BindText(2, urlCipher);
  if (!exact.Step()) return ExactStep::kMiss;
  const platform::oledb::SqlValue type = exact.Row().Value(2);
  if (type.type != SQLITE_TEXT) return ExactStep::kAsk;
  const std::string text = type.bytes.substr(0, kTypeRoom - 1);
  WriteHit(record, DecryptType(text.c_str(), crypto), 12, 13);
  return ExactStep::kHit;
}

// The exact step on the index: the first list row of the URL's text whose
// policy is `policy`, read as KeptExactStep reads it.
ExactStep IndexedExactStep(const filter::DecisionIndex& index, LONG policy, const CStringW& url,
                           _CHECK_PARAMS& record, CColumnCrypto& crypto) {
  std::string key;
  filter::IndexKey(url, key);
  const filter::DecisionIndex::Entry* entry = index.Find(key);
  if (entry == nullptr) return ExactStep::kMiss;
  platform::oledb::SqlValue id;
  id.type = SQLITE_INTEGER;
  id.integer = policy;
  for (const filter::DecisionIndex::ListRow& row : index.ListRows(*entry)) {
    if (filter::CompareValues(index.ValueAt(row.policy), id) != 0) continue;
    const platform::oledb::SqlValue& type = index.ValueAt(row.type);
    if (type.type != SQLITE_TEXT) return ExactStep::kAsk;
    const std::string text = type.bytes.substr(0, kTypeRoom - 1);
    WriteHit(record, DecryptType(text.c_str(), crypto), 12, 13);
    return ExactStep::kHit;
  }
  return ExactStep::kMiss;
}

}  // namespace

bool MatchUrlPattern(std::u16string_view url, _CHECK_PARAMS& record, CListUrlAccessor& row) {
  CStringW pattern;
  row.m_pCrypto->DecryptStr(pattern, row.m_url.value);
  if (!filter::MatchesPattern(pattern, url)) return false;
  WriteHit(record, DecryptType(row.m_type.value, *row.m_pCrypto), 18, 19);
  return true;
}

void CheckUrlListByUser(const CStringW& usid, std::u16string_view url, _CHECK_PARAMS& record,
                        Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  CStringW sidCipher;
  crypto.EncryptStr(usid, sidCipher);
  ListRows rows(session, &crypto, false);
  // As by policy: a URL longer than any entry equals none of them.
  if (url.size() <= CListUrlAccessor::kMaxUrl) {
    CStringW urlCipher;
    crypto.EncryptStr(url, urlCipher);
    const CStringW exact = kListColumns + CStringW(u"(Field2=?1) AND Field6 IN ") + UserPolicy(u"?2");
    filter::RunBound(rows, exact.c_str(), {urlCipher, sidCipher}, true);
    if (ExactHit(rows, record, crypto)) return;
  }
  const CStringW all = kListColumns + CStringW(u"Field6 IN ") + UserPolicy(u"?1");
  filter::RunBound(rows, all.c_str(), {sidCipher}, true);
  for (bool row = rows.MoveFirst(); row; row = Qub::OLEDB::NextRowOrThrow(rows)) {
    if (MatchUrlPattern(url, record, rows)) return;
  }
}

void CheckUrlListByPolicy(LONG policy, std::u16string_view url, _CHECK_PARAMS& record, Qub::OLEDB::OLEDBSession& session,
                          CColumnCrypto& crypto, const filter::PatternSource& source,
                          filter::CheckStatements* statements, const filter::DecisionIndex* index) {
  // Made only when a step reads the file.
  std::optional<ListRows> made;
  const auto rowsOf = [&]() -> ListRows& {
    if (!made) {
      made.emplace(session, &crypto, false);
      // The policy is the view's integer parameter ?1.
      made->m_param = policy;
    }
    return *made;
  };
  // Entries are stored with at most kMaxUrl characters: a longer URL
  // equals none of them, and is not encrypted to find that out.
  if (url.size() <= CListUrlAccessor::kMaxUrl) {
    ExactStep step = ExactStep::kAsk;
    CStringW urlCipher;
    if (index != nullptr) {
      step = IndexedExactStep(*index, policy, url, record, crypto);
    } else {
      crypto.EncryptStr(url, urlCipher);
      if (statements != nullptr) step = KeptExactStep(*statements, policy, urlCipher, record, crypto);
    }
    if (step == ExactStep::kHit) return;
    if (step == ExactStep::kAsk) {
      if (index != nullptr) crypto.EncryptStr(url, urlCipher);
      ListRows& rows = rowsOf();
      rows.ClearParameterTexts();
      rows.SetParameterText(2, urlCipher);
      rows.Open(kExactSql, true);
      if (ExactHit(rows, record, crypto)) return;
    }
  }

  std::shared_ptr<const filter::PatternLookup> patterns;
  if (source.caches != nullptr) patterns = source.caches->FindPatterns(source.stamp, policy);
  if (!patterns) {
    ListRows& rows = rowsOf();
    rows.ClearParameterTexts();
    rows.Open((kListColumns + CStringW(u"(Field6=?1)")).c_str(), true);
    if (source.caches == nullptr) {
      for (bool row = rows.MoveFirst(); row; row = Qub::OLEDB::NextRowOrThrow(rows)) {
        if (MatchUrlPattern(url, record, rows)) return;
      }
      return;
    }
    patterns = ReadPatterns(rows, crypto);
    source.caches->KeepPatterns(source.stamp, policy, patterns);
  }
  const filter::ListPattern* first = patterns->First(url);
  if (first == nullptr) return;
  if (first->damaged) throw Qub::ExceptionCrypto(first->errorMessage, first->errorCode);
  WriteHit(record, DecryptType(first->typeCipher.c_str(), crypto), 18, 19);
}

namespace filter {

CStringW FromBstr(BSTR text) { return CStringW(BstrView(text)); }

std::u16string_view BstrView(BSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

void PresetCheckParams(_CHECK_PARAMS& record) {
  record.bCheckSuccess = VARIANT_TRUE;
  record.bMonitoring = VARIANT_TRUE;
  record.bUrlIsProccess = VARIANT_TRUE;
  record.typeDomain = 5;
}

bool ListCategory(LONG typeDomain, LONG& category) {
  switch (typeDomain) {
    case -1:
    case 12:
    case 18:
      category = -1;
      return true;
    case 0:
    case 13:
    case 19:
      category = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace filter

HRESULT CFilter::CheckLocalList(BSTR usid, BSTR url, _CHECK_PARAMS* pVal) {
  return filter::GuardedCheck(*this, usid, url, pVal, [&](const CStringW& sid, std::u16string_view text, _CHECK_PARAMS& record) {
    filter::FilterCall call(*this);
    CheckUrlListByUser(sid, text, record, call.Session(), call.Crypto());
    LONG category = 0;
    if (!filter::ListCategory(record.typeDomain, category)) return;
    record.nCategories = record.maxCategories == 0 ? 0 : 1;
    if (record.nCategories == 1 && record.categories != nullptr) record.categories[0] = category;
  });
}
