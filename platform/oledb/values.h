// Values as the provider holds them between SQLite and the consumer's
// bound buffers, and the conversions both ways.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/oledb/oledb.h"

namespace platform::oledb {

struct Value {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT (UTF-8), SQLITE_BLOB or SQLITE_NULL
  sqlite3_int64 integer = 0;
  double real = 0;
  std::string bytes;
  // Same storage class and content (a real compared only as a real).
  bool operator==(const Value& other) const {
    return type == other.type && integer == other.integer && (type != SQLITE_FLOAT || real == other.real) &&
           bytes == other.bytes;
  }
};

// Column `i` of the current row of `stmt`.
Value ReadColumn(sqlite3_stmt* stmt, int i);
// Binds `value` to parameter `index` (1-based) of `stmt`. Returns the SQLite
// code. With `copy` false SQLite keeps pointers into `value`'s bytes, which
// must then outlive every step until the bindings are cleared.
int BindValue(sqlite3_stmt* stmt, int index, const Value& value, bool copy = true);

// True when a binding of this type can be served.
bool SupportedType(DBTYPE type);

// Writes `value` into the consumer's buffer as `binding` says (value, length
// and status parts). Returns the column status; one that is not S_OK,
// S_ISNULL or S_TRUNCATED is an error of that column.
DBSTATUS WriteBinding(const Value& value, const DBBINDING& binding, BYTE* data);

// Reads the consumer's bound value. `skip` is set when its status is
// DBSTATUS_S_IGNORE. Returns DBSTATUS_S_OK, or the error status of the column.
DBSTATUS ReadBinding(const DBBINDING& binding, const BYTE* data, Value& out, bool& skip);

inline bool ColumnFailed(DBSTATUS status) {
  return status != DBSTATUS_S_OK && status != DBSTATUS_S_ISNULL && status != DBSTATUS_S_TRUNCATED;
}

}  // namespace platform::oledb
