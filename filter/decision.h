// The URL decision by point lookups: the user's policy, then for each
// domain item its cache rows with their category links and its list rows,
// each found through an index, and the few per-policy values the answer
// needs. It answers the row the one decision statement (BoundCheckAllowSql)
// answers on every database, value and storage class alike, without the
// temporary tables that statement needs for its IN lists, UNIONs and
// ORDER BY ... LIMIT 1.
//
// How the statement's row is found (as SQLite 3.40 runs it):
// - The policy row is the least (source, policy id) of the user's group
//   policies (source 0) and the default policies (source 1); without
//   either there is no row.
// - The list rows are matched against the user-policy subquery, which
//   takes the first group row (or the first default row), not the least.
// - The deciding entry is the least (rank, id, host, type): deny rows of
//   lists or cache rank first (their type is the deny text), then list rows
//   (id 0, the least host and type), then cache rows (the least id), then
//   the not-found row (id -1).
// - Values compare as the engine compares them: NULL, numbers, texts,
//   blobs, texts and blobs byte by byte.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filter/check_allow_sql.h"
#include "filter/check_caches.h"
#include "filter/decision_index.h"
#include "platform/com/atlstr.h"
#include "platform/oledb/kept_statement.h"

namespace filter {

class CheckStatements;
using platform::oledb::SqlValue;

// The decision's row: its code, the deciding entry's type, the policy's
// source and id. The lookups also give the cipher texts of the category
// numbers linked to the cache rows of the domain items, domain by domain in
// the order of their rows, as the category query reads them.
struct DecisionRow {
  SqlValue code, type, source, policy;
  std::vector<std::string> categories;
};

// What the decision is given: the constants, the user's SID and the
// domain items, all as cipher texts; and, when the change counter was read
// at the start of the call, its stamp (key generation and counter). With
// an index made under that stamp, the items are its entries (null for an
// item it holds no row of), in their order, and `domains` is not read.
// With `barred`, a decision that would run a statement (what it needs is
// not in the memo and the index) throws StatementsNeeded instead, having
// changed nothing.
struct DecisionInput {
  const DecisionConstants* constants;
  const CStringW* sid;
  std::vector<const CStringW*> domains;
  const CacheStamp* stamp = nullptr;
  const DecisionIndex* index = nullptr;
  std::span<const DecisionIndex::Entry* const> entries;
  bool barred = false;
};

struct StatementsNeeded {};

// What the decision found for one user under one stamp, kept by a
// connection's statements for the next decision of that user under that
// stamp: the user's policies and, once asked for, the policy values.
struct DecisionMemo {
  bool valid = false;
  CacheStamp stamp;
  CStringW sid;
  bool found = false;
  SqlValue listPolicy, source, policy;
  std::optional<bool> monitors;
  bool hasActions = false;
  SqlValue notFound, known, flag;
  bool categoryAction = false;
  bool hasAllowed = false;
  std::vector<SqlValue> allowed;
  bool allowedNull = false;
};

// The decision by point lookups on `statements`' session, in the caller's
// transaction. False when the user has no policy (the statement's "no
// row"). With a stamp, the user's policies and policy values are taken
// from `statements.memo` when it holds them for the same user and stamp
// (nothing they are read from has changed then), and kept there
// otherwise. Throws Qub::OLEDB::ExceptionDB.
bool DecideByLookups(CheckStatements& statements, const DecisionInput& input, DecisionRow& row);

// The same by the decision statement itself (the reference the lookups
// are held to). Throws Qub::OLEDB::ExceptionDB.
bool DecideByStatement(CheckStatements& statements, const DecisionInput& input, DecisionRow& row);

// The value read as an integer, as the engine reads a column as one (0
// for NULL, a real cut towards zero, a text by its leading digits).
sqlite3_int64 IntegerOf(const SqlValue& value);

// -1, 0 or 1 as the engine orders `a` and `b` (binary collation).
int CompareValues(const SqlValue& a, const SqlValue& b);

}  // namespace filter
