#include "filter/decision.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filter/check_statements.h"
#include "platform/com/unicode.h"

namespace filter {
namespace {

// Whether two texts hold the same units: compared as bytes, many at a time
// (the traits of char16_t compare one unit after another).
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

using Qub::OLEDB::CKeptCommand;
using Qub::OLEDB::CKeptRun;

// The user's group (first row, as the lists see it) under ?1, the SID.
#define KALVEX_GROUP_POLICY                                                                                         \
  u"(SELECT (CASE WHEN EXISTS(SELECT 1 FROM USysTable10,USysTable3 WHERE USysTable10.Field3=USysTable3.Field1 AND " \
  u"USysTable10.Field2=?1) THEN (SELECT USysTable3.Field2 FROM USysTable10,USysTable3 WHERE "                      \
  u"USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2=?1) ELSE Field1 END) FROM USysTable9)"
#define KALVEX_USER_GROUPS u" FROM USysTable10,USysTable3 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2=?1"

// The user: the policy the lists are matched with; whether a group
// policy exists and the least of them (NULL first, as an ORDER BY puts
// it); whether a default policy exists and the least of them.
constexpr const char16_t* kUserSql =
    u"SELECT " KALVEX_GROUP_POLICY u",EXISTS(SELECT 1" KALVEX_USER_GROUPS u"),(CASE WHEN EXISTS(SELECT 1"
    KALVEX_USER_GROUPS u" AND USysTable3.Field2 IS NULL) THEN NULL ELSE (SELECT min(USysTable3.Field2)"
    KALVEX_USER_GROUPS u") END),EXISTS(SELECT 1 FROM USysTable9),(CASE WHEN EXISTS(SELECT 1 FROM USysTable9 WHERE "
    u"Field1 IS NULL) THEN NULL ELSE (SELECT min(Field1) FROM USysTable9) END)";

#undef KALVEX_GROUP_POLICY
#undef KALVEX_USER_GROUPS

// One domain item (?1) against the cache, with the links of each cache row
// (a row of NULL links for a cache row without any), and against the list
// rows of the list policy (?2); the first column tells cache (1) from list
// (0). Each side is one index lookup.
// The category of each link comes along: its row id (NULL when no category
// row has it) and its encrypted number.
constexpr const char16_t* kItemSql =
    u"SELECT 1,USysTable15.Field1,USysTable15.Field4,USysTable16.rowid,USysTable16.Field2,USysTable7.Field1,"
    u"USysTable7.Field2 FROM USysTable15 LEFT JOIN USysTable16 ON USysTable16.Field1=USysTable15.Field1 LEFT JOIN "
    u"USysTable7 ON USysTable7.Field1=USysTable16.Field2 WHERE USysTable15.Field2=?1 UNION ALL SELECT "
    u"0,0,Field3,NULL,NULL,NULL,NULL FROM USysTable17 WHERE Field2=?1 AND Field6=?2";

// Of the policy row's policy (?1): whether its known-category action
// monitors (?2 the true text).
constexpr const char16_t* kMonitorSql =
    u"SELECT EXISTS(SELECT 1 FROM USysTable5 WHERE Field3=?2 AND Field1=(SELECT Field2 FROM USysTable4 WHERE "
    u"Field1=?1))";

// Of the list policy (?1, ?2 the true text): the codes for hosts not
// found and for hosts known without categories (NULL without the action
// row), whether its known-category action exists, and whether it
// monitors (NULL for a NULL flag).
constexpr const char16_t* kActionsSql =
    u"SELECT (SELECT (CASE WHEN Field2=?2 THEN (CASE WHEN Field3=?2 THEN 23 ELSE 24 END) ELSE (CASE WHEN Field3=?2 "
    u"THEN 21 ELSE 22 END) END) FROM USysTable5 WHERE Field1=(SELECT Field9 FROM USysTable4 WHERE Field1=?1)),(SELECT "
    u"(CASE WHEN Field2=?2 THEN (CASE WHEN Field3=?2 THEN 13 ELSE 14 END) ELSE (CASE WHEN Field3=?2 THEN 11 ELSE 12 "
    u"END) END) FROM USysTable5 WHERE Field1=(SELECT Field3 FROM USysTable4 WHERE Field1=?1)),EXISTS(SELECT 1 FROM "
    u"USysTable5 WHERE Field1=(SELECT Field2 FROM USysTable4 WHERE Field1=?1)),(SELECT Field3=?2 FROM USysTable5 "
    u"WHERE Field1=(SELECT Field2 FROM USysTable4 WHERE Field1=?1))";

// The categories the policy row's policy (?1) allows.
constexpr const char16_t* kAllowedSql = u"SELECT Field2 FROM USysTable6 WHERE Field1=?1";

// For a confidence entry (?2 its id): whether a category linked to it is
// one the policy (?1) does not allow. Rare; it keeps the statement's form.
constexpr const char16_t* kConfidenceSql =
    u"SELECT EXISTS(SELECT 1 FROM USysTable7 WHERE Field1 NOT IN (SELECT Field2 FROM USysTable6 WHERE Field1=?1) AND "
    u"Field1 IN (SELECT Field2 FROM USysTable16 WHERE Field1=?2))";

enum Slot : size_t { kUser, kItem, kMonitor, kActions, kAllowed, kConfidence };

SqlValue Integer(sqlite3_int64 value) {
  SqlValue made;
  made.type = SQLITE_INTEGER;
  made.integer = value;
  return made;
}

SqlValue Text(const CStringW& text) {
  SqlValue made;
  made.type = SQLITE_TEXT;
  made.bytes = platform::com::Utf16ToUtf8(std::u16string_view(text));
  return made;
}

SqlValue Text(const std::string& utf8) {
  SqlValue made;
  made.type = SQLITE_TEXT;
  made.bytes = utf8;
  return made;
}

// Whether `value` is the text whose UTF-8 is `utf8`.
bool IsText(const SqlValue& value, const std::string& utf8) {
  return value.type == SQLITE_TEXT && value.bytes == utf8;
}

// Runs `command` (bound by `bind`) to its one row and hands it to `read`.
template <class Bind, class Read>
void RunOne(CKeptCommand& command, Bind&& bind, Read&& read) {
  CKeptRun run(command);
  bind(command);
  if (command.Step()) read(command.Row());
}

// "NOT x IN (set)" as the engine answers it: true for an empty set;
// otherwise false for a NULL x, for an x in the set, and for a set with a
// NULL.
bool NotIn(const SqlValue& x, const std::vector<SqlValue>& set, bool setHasNull) {
  if (set.empty() && !setHasNull) return true;
  if (x.type == SQLITE_NULL) return false;
  for (const SqlValue& member : set) {
    if (CompareValues(x, member) == 0) return false;
  }
  return !setHasNull;
}

int StorageRank(int type) {
  switch (type) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int CompareValues(const SqlValue& a, const SqlValue& b) {
  const int ra = StorageRank(a.type), rb = StorageRank(b.type);
  if (ra != rb) return Order(ra, rb);
  switch (ra) {
    case 0:
      return 0;
    case 1:
      if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return Order(a.integer, b.integer);
      if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return Order(a.real, b.real);
      // An integer against a real, exactly (long double holds every
      // 64-bit integer here, as in the engine).
      return Order(a.type == SQLITE_INTEGER ? static_cast<long double>(a.integer) : static_cast<long double>(a.real),
                   b.type == SQLITE_INTEGER ? static_cast<long double>(b.integer) : static_cast<long double>(b.real));
    default: {
      const size_t n = std::min(a.bytes.size(), b.bytes.size());
      const int c = n == 0 ? 0 : std::memcmp(a.bytes.data(), b.bytes.data(), n);
      return c != 0 ? Order(c, 0) : Order(a.bytes.size(), b.bytes.size());
    }
  }
}

sqlite3_int64 IntegerOf(const SqlValue& value) {
  switch (value.type) {
    case SQLITE_INTEGER:
      return value.integer;
    case SQLITE_FLOAT:
      if (!(value.real > -9223372036854775808.0)) return value.real < 0 ? INT64_MIN : 0;
      if (value.real >= 9223372036854775808.0) return INT64_MAX;
      return static_cast<sqlite3_int64>(value.real);
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return std::strtoll(value.bytes.c_str(), nullptr, 10);
    default:
      return 0;
  }
}

bool DecideByLookups(CheckStatements& statements, const DecisionInput& input, DecisionRow& row) {
  const DecisionConstants& constants = *input.constants;
  const CStringW& trueText = constants.texts[kParamTrue - 1];
  DecisionMemo fresh;
  DecisionMemo& memo = input.stamp != nullptr ? statements.memo : fresh;
  // Before any statement runs: barred, none may.
  const auto statement = [&] {
    if (input.barred) throw StatementsNeeded{};
  };
  if (!memo.valid || input.stamp == nullptr || !(memo.stamp == *input.stamp) || !SameUnits(memo.sid, *input.sid)) {
    statement();
    memo = DecisionMemo();
    // The user's policies.
    RunOne(
        statements.Lookup(kUser, kUserSql), [&](CKeptCommand& c) { c.BindText(1, *input.sid); },
        [&](const platform::oledb::KeptStatement& r) {
          memo.listPolicy = r.Value(0);
          if (r.Int(1) != 0) {
            memo.source = Integer(0);
            memo.policy = r.Value(2);
            memo.found = true;
          } else if (r.Int(3) != 0) {
            memo.source = Integer(1);
            memo.policy = r.Value(4);
            memo.found = true;
          }
        });
    if (input.stamp != nullptr) {
      memo.valid = true;
      memo.stamp = *input.stamp;
      memo.sid = *input.sid;
    }
  }
  if (!memo.found) return false;
  row.source = memo.source;
  row.policy = memo.policy;
  row.categories.clear();
  const SqlValue& listPolicy = memo.listPolicy;

  // The entries of the domain items.
  const std::string& denyText = constants.utf8[kParamAllowNo - 1];
  bool deny = false, listed = false, cached = false;
  SqlValue listType, cacheId, cacheType;
  std::vector<SqlValue> linkValues;    // read by the statement
  std::vector<const SqlValue*> links;  // of either source
  if (input.index != nullptr) {
    const DecisionIndex& index = *input.index;
    std::string_view listHost;
    const SqlValue* bestList = nullptr;
    const DecisionIndex::CacheRow* bestCache = nullptr;
    for (const DecisionIndex::Entry* entry : input.entries) {
      if (entry == nullptr) continue;
      for (const DecisionIndex::CacheRow& cacheRow : index.CacheRows(*entry)) {
        const bool isDeny = IsText(index.ValueAt(cacheRow.type), denyText);
        deny = deny || isDeny;
        for (const DecisionIndex::Link& link : index.Links(cacheRow)) {
          links.push_back(&index.ValueAt(link.value));
          if (link.category >= 0) row.categories.push_back(index.Category(link.category));
        }
        if (!isDeny && (bestCache == nullptr || cacheRow.id < bestCache->id)) bestCache = &cacheRow;
      }
      for (const DecisionIndex::ListRow& listRow : index.ListRows(*entry)) {
        // The list policy as the statement binds it: NULL meets nothing.
        const SqlValue& policy = index.ValueAt(listRow.policy);
        if (policy.type == SQLITE_NULL || listPolicy.type == SQLITE_NULL || CompareValues(policy, listPolicy) != 0) {
          continue;
        }
        const SqlValue& type = index.ValueAt(listRow.type);
        const bool isDeny = IsText(type, denyText);
        deny = deny || isDeny;
        if (isDeny) continue;
        // Hosts compare as texts: their cipher texts, byte by byte.
        const std::string_view host = index.Cipher(*entry);
        const int byHost = bestList == nullptr ? -1 : host.compare(listHost);
        if (byHost < 0 || (byHost == 0 && CompareValues(type, *bestList) < 0)) {
          listHost = host;
          bestList = &type;
        }
      }
    }
    if (bestList != nullptr) {
      listed = true;
      listType = *bestList;
    }
    if (bestCache != nullptr) {
      cached = true;
      cacheId = Integer(bestCache->id);
      cacheType = index.ValueAt(bestCache->type);
    }
  } else {
    statement();
    SqlValue listHost;
    CKeptCommand& item = statements.Lookup(kItem, kItemSql);
    for (const CStringW* domain : input.domains) {
      CKeptRun run(item);
      item.BindText(1, *domain);
      item.BindValue(2, listPolicy);
      SqlValue host;
      while (item.Step()) {
        const platform::oledb::KeptStatement& r = item.Row();
        SqlValue type = r.Value(2);
        const bool isDeny = IsText(type, denyText);
        deny = deny || isDeny;
        if (r.Int(0) == 1) {
          if (!r.IsNull(3)) linkValues.push_back(r.Value(4));
          if (!r.IsNull(5)) row.categories.emplace_back(r.Text(6));
          if (isDeny) continue;
          SqlValue id = r.Value(1);
          if (!cached || CompareValues(id, cacheId) < 0) {
            cacheId = std::move(id);
            cacheType = std::move(type);
            cached = true;
          }
        } else if (!isDeny) {
          if (host.type == SQLITE_NULL) host = Text(*domain);
          const int byHost = listed ? CompareValues(host, listHost) : -1;
          if (byHost < 0 || (byHost == 0 && CompareValues(type, listType) < 0)) {
            listHost = host;
            listType = std::move(type);
            listed = true;
          }
        }
      }
    }
    for (const SqlValue& link : linkValues) links.push_back(&link);
  }
  SqlValue id;
  if (deny) {
    row.type = Text(denyText);
  } else if (listed) {
    id = Integer(0);
    row.type = std::move(listType);
  } else if (cached) {
    id = std::move(cacheId);
    row.type = std::move(cacheType);
  } else {
    id = Integer(-1);
    row.type = Text(constants.utf8[kParamUrlNotFound - 1]);
  }

  // The code.
  const auto monitors = [&] {
    if (!memo.monitors) {
      statement();
      bool yes = false;
      RunOne(
          statements.Lookup(kMonitor, kMonitorSql),
          [&](CKeptCommand& c) {
            c.BindValue(1, memo.policy);
            c.BindText(2, trueText);
          },
          [&](const platform::oledb::KeptStatement& r) { yes = r.Int(0) != 0; });
      memo.monitors = yes;
    }
    return *memo.monitors;
  };
  row.code = SqlValue();
  const auto isConstant = [&](unsigned parameter) { return IsText(row.type, constants.utf8[parameter - 1]); };
  if (deny) {
    row.code = Integer(monitors() ? 1 : 2);
  } else if (isConstant(kParamAllowYes)) {
    row.code = Integer(monitors() ? 3 : 4);
  } else if (isConstant(kParamConfidence)) {
    statement();
    bool blocked = false;
    RunOne(
        statements.Lookup(kConfidence, kConfidenceSql),
        [&](CKeptCommand& c) {
          c.BindValue(1, memo.policy);
          c.BindValue(2, id);
        },
        [&](const platform::oledb::KeptStatement& r) { blocked = r.Int(0) != 0; });
    const bool monitored = monitors();
    row.code = Integer(blocked ? (monitored ? 1 : 2) : (monitored ? 3 : 4));
  } else {
    if (!memo.hasActions) {
      statement();
      RunOne(
          statements.Lookup(kActions, kActionsSql),
          [&](CKeptCommand& c) {
            c.BindValue(1, listPolicy);
            c.BindText(2, trueText);
          },
          [&](const platform::oledb::KeptStatement& r) {
            memo.notFound = r.Value(0);
            memo.known = r.Value(1);
            memo.categoryAction = r.Int(2) != 0;
            memo.flag = r.Value(3);
          });
      memo.hasActions = true;
    }
    if (!links.empty()) {
      if (memo.categoryAction) {
        if (!memo.hasAllowed) {
          statement();
          CKeptCommand& command = statements.Lookup(kAllowed, kAllowedSql);
          CKeptRun run(command);
          command.BindValue(1, memo.policy);
          while (command.Step()) {
            SqlValue value = command.Row().Value(0);
            if (value.type == SQLITE_NULL) {
              memo.allowedNull = true;
            } else {
              memo.allowed.push_back(std::move(value));
            }
          }
          memo.hasAllowed = true;
        }
        bool blocked = false;
        for (const SqlValue* link : links) blocked = blocked || NotIn(*link, memo.allowed, memo.allowedNull);
        const bool monitored = memo.flag.type == SQLITE_INTEGER && memo.flag.integer != 0;
        row.code = Integer(blocked ? (monitored ? 1 : 2) : (monitored ? 3 : 4));
      }
    } else if (id.type == SQLITE_INTEGER && id.integer == -1) {
      row.code = memo.notFound;
    } else {
      row.code = memo.known;
    }
  }
  return true;
}

bool DecideByStatement(CheckStatements& statements, const DecisionInput& input, DecisionRow& row) {
  CKeptCommand& command = statements.Decision(input.domains.size());
  CKeptRun run(command);
  int ordinal = 1;
  for (const CStringW& constant : input.constants->texts) command.BindText(ordinal++, constant);
  command.BindText(kParamUserSid, *input.sid);
  ordinal = kParamFirstDomain;
  for (const CStringW* domain : input.domains) command.BindText(ordinal++, *domain);
  if (!command.Step()) return false;
  const platform::oledb::KeptStatement& r = command.Row();
  row = {r.Value(0), r.Value(1), r.Value(2), r.Value(3), {}};
  return true;
}

}  // namespace filter
