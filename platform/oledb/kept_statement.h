// A statement prepared once on a session's connection and run again and
// again with new values, without a command or rowset object per run: for
// the few statements that a caller runs on every request. The provider's
// own interface beside OLE DB; it shares the session's connection, its
// statement cache and its transaction.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/oledb/values.h"

namespace platform::oledb {

class SqliteConnection;

// One value as the engine holds it: the provider's own value, its storage
// class and its content (the bytes of a text, in UTF-8, or of a blob).
using SqlValue = Value;

class KeptStatement {
 public:
  // Prepares `text` on the connection of `session`, a session object of
  // this provider (its IOpenRowset). Fails with E_INVALIDARG for any other
  // object; a text the engine refuses fails as a command's would, with the
  // provider's error object set.
  static HRESULT Prepare(IUnknown* session, std::u16string_view text, KeptStatement*& out);
  // Gives the statement back to its connection's cache.
  ~KeptStatement();
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  // Binds `text` at `ordinal` (1-based) for the next run; the statement
  // reads it in place until Reset.
  HRESULT BindText(int ordinal, std::u16string_view text);
  // Binds a copy of `value`, of its own storage class.
  HRESULT BindValue(int ordinal, const SqlValue& value);
  // The next row: S_OK on a row, S_FALSE after the last. A failure (a busy
  // database among them) comes with the provider's error object set; the
  // statement is reset then.
  HRESULT Step();
  // The columns (0-based) of the current row. NULL reads as 0 or "".
  bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
  sqlite3_int64 Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
  double Real(int column) const { return sqlite3_column_double(m_stmt, column); }
  // Valid until the next Step or Reset.
  const char* Text(int column) const;
  // The column with its storage class.
  SqlValue Value(int column) const;
  // Ends the run: resets the statement and clears its values.
  void Reset();

 private:
  KeptStatement(IUnknown* session, SqliteConnection& connection, sqlite3_stmt* stmt)
      : m_session(session), m_connection(connection), m_stmt(stmt) {}

  IUnknown* m_session;  // holds a reference: the connection lives as long
  SqliteConnection& m_connection;
  sqlite3_stmt* m_stmt;
  std::vector<std::string> m_values;  // by ordinal - 1
};

}  // namespace platform::oledb
