// The provider's objects: data-initialisation service, data source,
// session, command and rowset, over the SQLite connections of
// sqlite_connection.h.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/com/memory.h"
#include "platform/com/unicode.h"
#include "platform/oledb/oledb.h"
#include "platform/oledb/commit_watch.h"
#include "platform/oledb/kept_statement.h"
#include "platform/oledb/sqlite_connection.h"
#include "platform/oledb/values.h"

namespace platform::oledb {
namespace {

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

// Reference counting shared by the provider's objects.
class RefCounted {
 public:
  virtual ~RefCounted() = default;
  ULONG AddRefImpl() { return ++m_refs; }
  ULONG ReleaseImpl() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

#define KALVEX_REFCOUNT_METHODS                        \
  ULONG AddRef() override { return AddRefImpl(); }     \
  ULONG Release() override { return ReleaseImpl(); }

template <class I, class Object>
bool Offer(REFIID riid, Object* self, void** out) {
  if (riid != uuidof<I>()) return false;
  *out = static_cast<I*>(self);
  return true;
}

class SupportErrorInfo : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

HRESULT SqliteFailure(int rc, const std::string& text) { return SetProviderError(HResultFromSqlite(rc), text); }

// "@@IDENTITY" outside quotes and comments becomes the session's last
// inserted row id (NULL before the first insert).
std::string TranslateSql(std::string sql) {
  static constexpr char kToken[] = "@@IDENTITY";
  static constexpr char kReplacement[] = "NULLIF(last_insert_rowid(),0)";
  if (sql.find("@@") == std::string::npos) return sql;
  std::string out;
  out.reserve(sql.size() + 32);
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '[' || c == '`') {
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != close) ++j;
      j = j < sql.size() ? j + 1 : j;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string::npos ? sql.size() : j;
      out.append(sql, i, j - i);
      i = j;
    } else if (sql.size() - i >= 10 && strncasecmp(sql.c_str() + i, kToken, 10) == 0 &&
               (i + 10 == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[i + 10])) || sql[i + 10] == '_'))) {
      out += kReplacement;
      i += 10;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The SQLite form of a command text, kept by the connection so that a text
// that comes back is not converted and translated again.
std::shared_ptr<const std::string> CommandSql(SqliteConnection& connection, std::u16string_view text) {
  std::shared_ptr<const std::string> sql = connection.FindCommandText(text);
  if (sql) return sql;
  sql = std::make_shared<const std::string>(TranslateSql(Utf16ToUtf8(text)));
  connection.KeepCommandText(text, sql);
  return sql;
}

// ---- Session ---------------------------------------------------------------

class SessionObject final : public RefCounted,
                            public IOpenRowset,
                            public IDBCreateCommand,
                            public ITransactionLocal,
                            public SupportErrorInfo {
 public:
  SessionObject(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<SqliteConnection> connection)
      : m_pool(std::move(pool)), m_connection(std::move(connection)) {}
  ~SessionObject() override { m_pool->Give(std::move(m_connection)); }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || Offer<IOpenRowset>(riid, this, out)) {
      *out = static_cast<IOpenRowset*>(this);
    } else if (!Offer<IDBCreateCommand>(riid, this, out) && !Offer<ITransactionLocal>(riid, this, out) &&
               !Offer<ITransaction>(riid, this, out) && !Offer<ISupportErrorInfo>(riid, this, out)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  KALVEX_REFCOUNT_METHODS

  HRESULT CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command) override;

  HRESULT StartTransaction(ISOLEVEL, ULONG, ITransactionOptions*, ULONG* level) override {
    ClearProviderError();
    if (m_connection->InTransaction())
      return SetProviderError(XACT_E_XTIONEXISTS, std::u16string(u"A transaction is already open on the session"));
    // Taking the write lock at the start means two writers never both hold
    // a read snapshot and then wait on each other to write; the second one
    // waits here, within the busy time-out.
    std::string error;
    const int rc = m_connection->BeginImmediate(error);
    if (rc != SQLITE_OK) return SqliteFailure(rc, error);
    if (level != nullptr) *level = 1;
    return S_OK;
  }
  HRESULT Commit(BOOL, DWORD, DWORD) override {
    ClearProviderError();
    if (!m_connection->InTransaction())
      return SetProviderError(XACT_E_NOTRANSACTION, std::u16string(u"No transaction is open on the session"));
    std::string error;
    const int rc = m_connection->Exec("COMMIT", error);
    return rc == SQLITE_OK ? S_OK : SqliteFailure(rc, error);
  }
  HRESULT Abort(BOID*, BOOL, BOOL) override {
    ClearProviderError();
    if (!m_connection->InTransaction())
      return SetProviderError(XACT_E_NOTRANSACTION, std::u16string(u"No transaction is open on the session"));
    std::string error;
    const int rc = m_connection->Exec("ROLLBACK", error);
    return rc == SQLITE_OK ? S_OK : SqliteFailure(rc, error);
  }

  SqliteConnection& connection() { return *m_connection; }

 private:
  std::shared_ptr<ConnectionPool> m_pool;
  std::unique_ptr<SqliteConnection> m_connection;
};

// ---- Accessors -------------------------------------------------------------

// The accessors of one command or rowset; handles are 1-based indexes.
class AccessorTable {
 public:
  HRESULT Create(DBACCESSORFLAGS flags, DBACCESSORFLAGS wanted, DBCOUNTITEM count, const DBBINDING* bindings,
                 DBORDINAL columns, HACCESSOR* handle, DBBINDSTATUS* statuses) {
    if (handle == nullptr || (count > 0 && bindings == nullptr)) return E_INVALIDARG;
    *handle = DB_NULL_HACCESSOR;
    if ((flags & wanted) == 0) return DB_E_BADACCESSORHANDLE;
    bool bad = false;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
      DBBINDSTATUS s = DBBINDSTATUS_OK;
      if (bindings[i].iOrdinal == 0 || (columns != 0 && bindings[i].iOrdinal > columns)) s = DBBINDSTATUS_BADORDINAL;
      else if (!SupportedType(bindings[i].wType)) s = DBBINDSTATUS_UNSUPPORTEDCONVERSION;
      if (statuses != nullptr) statuses[i] = s;
      bad = bad || s != DBBINDSTATUS_OK;
    }
    if (bad) return SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"A binding names no column or an unsupported type"));
    m_accessors.emplace_back(bindings, bindings + count);
    *handle = m_accessors.size();
    return S_OK;
  }
  HRESULT Release(HACCESSOR handle) {
    if (Find(handle) == nullptr) return DB_E_BADACCESSORHANDLE;
    m_accessors[handle - 1].clear();
    m_released.resize(m_accessors.size());
    m_released[handle - 1] = true;
    return S_OK;
  }
  const std::vector<DBBINDING>* Find(HACCESSOR handle) const {
    if (handle == 0 || handle > m_accessors.size()) return nullptr;
    if (handle <= m_released.size() && m_released[handle - 1]) return nullptr;
    return &m_accessors[handle - 1];
  }

 private:
  std::vector<std::vector<DBBINDING>> m_accessors;
  std::vector<bool> m_released;
};

// ---- Rowset ----------------------------------------------------------------

struct RowsetData {
  std::vector<std::string> names;
  std::vector<int> declaredTypes;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or 0
  std::vector<std::vector<Value>> rows;
  // Updatable rowsets: the table every column comes from, the column names
  // in it, and the row id of each row.
  std::string table;
  std::vector<std::string> origins;
  std::vector<sqlite3_int64> rowIds;
};

std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

class RowsetObject final : public RefCounted,
                           public IRowset,
                           public IAccessor,
                           public IColumnsInfo,
                           public IRowsetChange,
                           public IRowsetUpdate,
                           public SupportErrorInfo {
 public:
  RowsetObject(SessionObject* session, RowsetData data, bool changeable, bool deferred)
      : m_session(session), m_data(std::move(data)), m_changeable(changeable), m_deferred(deferred) {}
  ~RowsetObject() override {
    if (m_insertStmt != nullptr) m_session->connection().Recycle(m_insertStmt);
  }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || Offer<IRowset>(riid, this, out)) {
      *out = static_cast<IRowset*>(this);
    } else if (Offer<IAccessor>(riid, this, out) || Offer<IColumnsInfo>(riid, this, out) ||
               Offer<ISupportErrorInfo>(riid, this, out) ||
               (m_changeable && Offer<IRowsetChange>(riid, this, out)) ||
               (m_deferred && Offer<IRowsetUpdate>(riid, this, out))) {
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  KALVEX_REFCOUNT_METHODS

  HRESULT GetNextRows(HCHAPTER, DBROWOFFSET skip, DBROWCOUNT cRows, DBCOUNTITEM* obtained, HROW** rows) override {
    ClearProviderError();
    if (obtained == nullptr || rows == nullptr) return E_INVALIDARG;
    *obtained = 0;
    if (skip < 0 || cRows < 0)
      return SetProviderError(DB_E_NOTSUPPORTED, std::u16string(u"The rowset fetches forward only"));
    m_next += static_cast<size_t>(skip);
    if (m_next >= m_data.rows.size()) {
      m_next = m_data.rows.size();
      return DB_S_ENDOFROWSET;
    }
    const size_t count = std::min<size_t>(static_cast<size_t>(cRows), m_data.rows.size() - m_next);
    if (count == 0) return S_OK;
    if (*rows == nullptr) {
      *rows = static_cast<HROW*>(CoTaskMemAlloc(count * sizeof(HROW)));
      if (*rows == nullptr) return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < count; ++i) (*rows)[i] = m_next + i + 1;
    m_next += count;
    *obtained = count;
    return count < static_cast<size_t>(cRows) ? DB_S_ENDOFROWSET : S_OK;
  }

  HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override {
    ClearProviderError();
    const std::vector<DBBINDING>* bindings = m_accessors.Find(accessor);
    if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
    if (row == 0 || row > m_data.rows.size()) return SetProviderError(E_INVALIDARG, std::u16string(u"Bad row handle"));
    if (data == nullptr && !bindings->empty()) return E_INVALIDARG;
    const std::vector<Value>& values = m_data.rows[row - 1];
    size_t failed = 0;
    for (const DBBINDING& b : *bindings) {
      if (ColumnFailed(WriteBinding(values[b.iOrdinal - 1], b, static_cast<BYTE*>(data)))) ++failed;
    }
    if (failed == 0) return S_OK;
    SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"A column value could not be converted to its bound type"));
    return failed == bindings->size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
  }

  HRESULT ReleaseRows(DBCOUNTITEM, const HROW[], DBROWOPTIONS[], DBREFCOUNT[], DBROWSTATUS[]) override { return S_OK; }

  HRESULT RestartPosition(HCHAPTER) override {
    m_next = 0;
    return S_OK;
  }

  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH,
                         HACCESSOR* handle, DBBINDSTATUS statuses[]) override {
    ClearProviderError();
    return m_accessors.Create(flags, DBACCESSOR_ROWDATA, count, bindings, m_data.names.size(), handle, statuses);
  }
  HRESULT ReleaseAccessor(HACCESSOR handle, DBREFCOUNT* refCount) override {
    if (refCount != nullptr) *refCount = 0;
    return m_accessors.Release(handle);
  }

  HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** info, OLECHAR** strings) override {
    if (pcColumns == nullptr || info == nullptr || strings == nullptr) return E_INVALIDARG;
    const size_t n = m_data.names.size();
    std::vector<std::u16string> names;
    size_t chars = 0;
    for (const std::string& name : m_data.names) {
      names.push_back(Utf8ToUtf16(name));
      chars += names.back().size() + 1;
    }
    *info = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(std::max<size_t>(n, 1) * sizeof(DBCOLUMNINFO)));
    *strings = static_cast<OLECHAR*>(CoTaskMemAlloc(std::max<size_t>(chars, 1) * sizeof(OLECHAR)));
    if (*info == nullptr || *strings == nullptr) {
      CoTaskMemFree(*info);
      CoTaskMemFree(*strings);
      *info = nullptr;
      *strings = nullptr;
      return E_OUTOFMEMORY;
    }
    OLECHAR* cursor = *strings;
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(cursor, names[i].c_str(), (names[i].size() + 1) * sizeof(OLECHAR));
      DBTYPE type = DBTYPE_VARIANT;
      if (m_data.declaredTypes[i] == SQLITE_INTEGER) type = DBTYPE_I8;
      else if (m_data.declaredTypes[i] == SQLITE_FLOAT) type = DBTYPE_R8;
      else if (m_data.declaredTypes[i] == SQLITE_TEXT) type = DBTYPE_WSTR;
      (*info)[i] = DBCOLUMNINFO{cursor, i + 1, type, type == DBTYPE_I8 || type == DBTYPE_R8 ? 8u : ~0u};
      cursor += names[i].size() + 1;
    }
    *pcColumns = n;
    return S_OK;
  }

  HRESULT SetData(HROW row, HACCESSOR accessor, void* data) override {
    ClearProviderError();
    if (row == 0 || row > m_data.rows.size()) return SetProviderError(E_INVALIDARG, std::u16string(u"Bad row handle"));
    Change change;
    HRESULT hr = Collect(accessor, data, change);
    if (FAILED(hr)) return hr;
    change.row = row;
    if (change.columns.empty()) return S_OK;
    if (m_deferred) {
      m_pending.push_back(std::move(change));
      return S_OK;
    }
    return Apply(change);
  }

  HRESULT InsertRow(HCHAPTER, HACCESSOR accessor, void* data, HROW* row) override {
    ClearProviderError();
    if (row != nullptr) *row = DB_NULL_HROW;
    Change change;
    HRESULT hr = Collect(accessor, data, change);
    if (FAILED(hr)) return hr;
    if (m_deferred) {
      m_pending.push_back(std::move(change));
      return S_OK;
    }
    return Apply(change);
  }

  HRESULT Update(HCHAPTER, DBCOUNTITEM cRows, const HROW[], DBCOUNTITEM* pcRows, HROW** prgRows,
                 DBROWSTATUS** prgRowStatus) override {
    ClearProviderError();
    if (pcRows != nullptr) *pcRows = 0;
    if (prgRows != nullptr) *prgRows = nullptr;
    if (prgRowStatus != nullptr) *prgRowStatus = nullptr;
    if (cRows != 0) return SetProviderError(DB_E_NOTSUPPORTED, std::u16string(u"Only all pending rows can be updated"));
    if (m_pending.empty()) return S_OK;
    SqliteConnection& connection = m_session->connection();
    std::string error;
    int rc = connection.Exec("SAVEPOINT kalvex_rowset_update", error);
    if (rc != SQLITE_OK) return SqliteFailure(rc, error);
    for (const Change& change : m_pending) {
      const HRESULT hr = Apply(change);
      if (FAILED(hr)) {
        std::string ignored;
        connection.Exec("ROLLBACK TO kalvex_rowset_update", ignored);
        connection.Exec("RELEASE kalvex_rowset_update", ignored);
        return hr;  // the pending changes stay pending
      }
    }
    rc = connection.Exec("RELEASE kalvex_rowset_update", error);
    if (rc != SQLITE_OK) {
      // Where the release cannot commit, nothing of it may stay open on the
      // session's connection to take in the statements that follow.
      std::string ignored;
      connection.Exec("ROLLBACK TO kalvex_rowset_update", ignored);
      connection.Exec("RELEASE kalvex_rowset_update", ignored);
      return SqliteFailure(rc, error);
    }
    if (pcRows != nullptr) *pcRows = m_pending.size();
    m_pending.clear();
    return S_OK;
  }

 private:
  struct Change {
    HROW row = DB_NULL_HROW;  // null for an insert
    std::vector<size_t> columns;  // 0-based
    std::vector<Value> values;
  };

  HRESULT Collect(HACCESSOR accessor, void* data, Change& change) {
    const std::vector<DBBINDING>* bindings = m_accessors.Find(accessor);
    if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
    if (m_data.table.empty())
      return SetProviderError(DB_E_NOTSUPPORTED, std::u16string(u"The rowset's columns do not come from one table"));
    change.columns.reserve(bindings->size());
    change.values.reserve(bindings->size());
    for (const DBBINDING& b : *bindings) {
      Value v;
      bool skip = false;
      if (ColumnFailed(ReadBinding(b, static_cast<const BYTE*>(data), v, skip)))
        return SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"A bound value or status is not valid"));
      if (skip) continue;
      change.columns.push_back(b.iOrdinal - 1);
      change.values.push_back(std::move(v));
    }
    return S_OK;
  }

  HRESULT Apply(const Change& change) {
    SqliteConnection& connection = m_session->connection();
    const bool insert = change.row == DB_NULL_HROW;
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    int rc = SQLITE_OK;
    if (insert && m_insertSql.has_value() && m_insertColumns == change.columns) {
      // A writer inserting row after row gives the same columns each time;
      // the rowset keeps their statement between rows.
      stmt = std::exchange(m_insertStmt, nullptr);
      if (stmt == nullptr) rc = connection.Prepare(*m_insertSql, &stmt, error);
    } else {
      std::string sql;
      if (insert) {
        sql = "INSERT INTO " + Quote(m_data.table);
        if (change.columns.empty()) {
          sql += " DEFAULT VALUES";
        } else {
          std::string names, marks;
          for (size_t i = 0; i < change.columns.size(); ++i) {
            names += (i ? "," : "") + Quote(m_data.origins[change.columns[i]]);
            marks += i ? ",?" : "?";
          }
          sql += " (" + names + ") VALUES (" + marks + ")";
        }
        if (m_insertStmt != nullptr) connection.Recycle(std::exchange(m_insertStmt, nullptr));
        m_insertColumns = change.columns;
        m_insertSql = sql;
      } else {
        sql = "UPDATE " + Quote(m_data.table) + " SET ";
        for (size_t i = 0; i < change.columns.size(); ++i)
          sql += (i ? "," : "") + Quote(m_data.origins[change.columns[i]]) + "=?";
        sql += " WHERE _rowid_=?";
      }
      rc = connection.Prepare(sql, &stmt, error);
    }
    if (rc != SQLITE_OK) return SqliteFailure(rc, error);
    int index = 1;
    // The values outlive the step: the statement is reset and its bindings
    // cleared before it goes back, so SQLite need not copy them.
    for (const Value& v : change.values) BindValue(stmt, index++, v, /*copy=*/false);
    if (!insert) sqlite3_bind_int64(stmt, index, m_data.rowIds[change.row - 1]);
    rc = connection.Step(stmt);
    const int changed = sqlite3_changes(connection.db());
    if (rc != SQLITE_DONE) {
      error = connection.LastError();
      connection.Recycle(stmt);
      return SqliteFailure(rc, error);
    }
    if (insert) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      m_insertStmt = stmt;
    } else {
      connection.Recycle(stmt);
    }
    if (change.row != DB_NULL_HROW) {
      if (changed == 0) return SetProviderError(DB_E_DELETEDROW, std::u16string(u"The row no longer exists"));
      std::vector<Value>& row = m_data.rows[change.row - 1];
      for (size_t i = 0; i < change.columns.size(); ++i) row[change.columns[i]] = change.values[i];
    }
    return S_OK;
  }

  CComPtr<SessionObject> m_session;
  RowsetData m_data;
  const bool m_changeable;
  const bool m_deferred;
  size_t m_next = 0;
  AccessorTable m_accessors;
  std::vector<Change> m_pending;
  // The INSERT of the last inserted column set, and its statement, kept
  // reset between inserts (handed back to the connection's cache with the
  // rowset).
  std::vector<size_t> m_insertColumns;
  std::optional<std::string> m_insertSql;
  sqlite3_stmt* m_insertStmt = nullptr;
};

// ---- Command ---------------------------------------------------------------

class CommandObject final : public RefCounted,
                            public ICommandText,
                            public ICommandProperties,
                            public IAccessor,
                            public SupportErrorInfo {
 public:
  explicit CommandObject(SessionObject* session) : m_session(session) {}
  ~CommandObject() override {
    for (DBPROP& p : m_properties) VariantClear(&p.vValue);
  }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || Offer<ICommand>(riid, this, out)) {
      *out = static_cast<ICommand*>(static_cast<ICommandText*>(this));
    } else if (!Offer<ICommandText>(riid, this, out) && !Offer<ICommandProperties>(riid, this, out) &&
               !Offer<IAccessor>(riid, this, out) && !Offer<ISupportErrorInfo>(riid, this, out)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  KALVEX_REFCOUNT_METHODS

  HRESULT SetCommandText(REFGUID, LPCOLESTR text) override {
    ClearProviderError();
    m_sql = CommandSql(m_session->connection(), text == nullptr ? u"" : text);
    return S_OK;
  }

  HRESULT SetProperties(ULONG cSets, DBPROPSET sets[]) override {
    ClearProviderError();
    if (cSets > 0 && sets == nullptr) return E_INVALIDARG;
    for (ULONG s = 0; s < cSets; ++s) {
      for (ULONG i = 0; i < sets[s].cProperties; ++i) {
        DBPROP& p = sets[s].rgProperties[i];
        if (sets[s].guidPropertySet != DBPROPSET_ROWSET) {
          p.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
          continue;
        }
        DBPROP copy{p.dwPropertyID, p.dwOptions, DBPROPSTATUS_OK, {}};
        VariantInit(&copy.vValue);
        VariantCopy(&copy.vValue, &p.vValue);
        for (DBPROP& old : m_properties) {
          if (old.dwPropertyID == copy.dwPropertyID) {
            VariantClear(&old.vValue);
            old = copy;
            copy.dwPropertyID = 0;
          }
        }
        if (copy.dwPropertyID != 0) m_properties.push_back(copy);
        p.dwStatus = DBPROPSTATUS_OK;
      }
    }
    return S_OK;
  }

  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH,
                         HACCESSOR* handle, DBBINDSTATUS statuses[]) override {
    ClearProviderError();
    return m_accessors.Create(flags, DBACCESSOR_PARAMETERDATA, count, bindings, 0, handle, statuses);
  }
  HRESULT ReleaseAccessor(HACCESSOR handle, DBREFCOUNT* refCount) override {
    if (refCount != nullptr) *refCount = 0;
    return m_accessors.Release(handle);
  }

  HRESULT Execute(IUnknown* outer, REFIID, DBPARAMS* params, DBROWCOUNT* rowsAffected, IUnknown** rowset) override;

 private:
  // Whether a rowset property is asked for; `required` tells how.
  bool Wanted(DBPROPID id, bool* required = nullptr) const {
    for (const DBPROP& p : m_properties) {
      if (p.dwPropertyID != id) continue;
      const bool on = (p.vValue.vt == VT_BOOL && p.vValue.boolVal != VARIANT_FALSE) ||
                      (p.vValue.vt == VT_I4 && p.vValue.lVal != 0);
      if (required != nullptr) *required = p.dwOptions == DBPROPOPTIONS_REQUIRED;
      return on;
    }
    return false;
  }
  HRESULT CheckProperties() const {
    for (const DBPROP& p : m_properties) {
      switch (p.dwPropertyID) {
        case DBPROP_CANFETCHBACKWARDS:
        case DBPROP_CANSCROLLBACKWARDS:
        case DBPROP_QUICKRESTART:
        case DBPROP_IRowsetChange:
        case DBPROP_IRowsetUpdate:
        case DBPROP_UPDATABILITY:
        case DBPROP_ISupportErrorInfo:
        case DBPROP_IColumnsInfo:
          break;
        default:
          if (p.dwOptions == DBPROPOPTIONS_REQUIRED && !(p.vValue.vt == VT_BOOL && p.vValue.boolVal == VARIANT_FALSE))
            return SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"A required rowset property is not supported"));
      }
    }
    return S_OK;
  }
  // Binds the parameters without copying them: `values` holds them until
  // the statement is reset and its bindings cleared.
  HRESULT BindParameters(sqlite3_stmt* stmt, DBPARAMS* params, std::vector<Value>& values);
  HRESULT Describe(sqlite3_stmt* stmt, bool changeable, int offset, RowsetData& data);

  CComPtr<SessionObject> m_session;
  std::shared_ptr<const std::string> m_sql;  // as kept by the connection
  std::vector<DBPROP> m_properties;
  AccessorTable m_accessors;
};

HRESULT CommandObject::BindParameters(sqlite3_stmt* stmt, DBPARAMS* params, std::vector<Value>& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::vector<bool> bound(static_cast<size_t>(count) + 1, false);
  if (params != nullptr && params->hAccessor != DB_NULL_HACCESSOR) {
    const std::vector<DBBINDING>* bindings = m_accessors.Find(params->hAccessor);
    if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
    if (!bindings->empty() && params->pData == nullptr) return E_INVALIDARG;
    // Reserved at once: the statement reads the values in place, so they
    // never move.
    values.reserve(bindings->size());
    for (const DBBINDING& b : *bindings) {
      // A statement with fewer markers than bindings ignores the rest.
      if (b.iOrdinal > static_cast<DBORDINAL>(count)) continue;
      Value& v = values.emplace_back();
      bool skip = false;
      if (ColumnFailed(ReadBinding(b, static_cast<const BYTE*>(params->pData), v, skip)))
        return SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"A parameter value or status is not valid"));
      if (skip) continue;
      BindValue(stmt, static_cast<int>(b.iOrdinal), v, /*copy=*/false);
      bound[b.iOrdinal] = true;
    }
  }
  for (int i = 1; i <= count; ++i) {
    if (!bound[static_cast<size_t>(i)])
      return SetProviderError(DB_E_PARAMNOTOPTIONAL, std::u16string(u"No value given for one or more required parameters"));
  }
  return S_OK;
}

HRESULT CommandObject::Describe(sqlite3_stmt* stmt, bool changeable, int offset, RowsetData& data) {
  const int n = sqlite3_column_count(stmt) - offset;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i + offset);
    data.names.emplace_back(name != nullptr ? name : "");
    const char* declared = sqlite3_column_decltype(stmt, i + offset);
    int type = 0;
    if (declared != nullptr) {
      std::string d = declared;
      for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (d.find("INT") != std::string::npos) type = SQLITE_INTEGER;
      else if (d.find("CHAR") != std::string::npos || d.find("TEXT") != std::string::npos) type = SQLITE_TEXT;
      else if (d.find("REAL") != std::string::npos || d.find("DOUB") != std::string::npos) type = SQLITE_FLOAT;
    }
    data.declaredTypes.push_back(type);
  }
  if (!changeable) return S_OK;
  // Every column must come from the one table whose row id leads the list.
  const char* table = sqlite3_column_table_name(stmt, 0);
  if (table == nullptr) return S_FALSE;
  for (int i = 0; i < n; ++i) {
    const char* t = sqlite3_column_table_name(stmt, i + offset);
    const char* origin = sqlite3_column_origin_name(stmt, i + offset);
    if (t == nullptr || origin == nullptr || std::strcmp(t, table) != 0) return S_FALSE;
    data.origins.emplace_back(origin);
  }
  data.table = table;
  return S_OK;
}

HRESULT CommandObject::Execute(IUnknown* outer, REFIID, DBPARAMS* params, DBROWCOUNT* rowsAffected, IUnknown** rowset) {
  ClearProviderError();
  if (rowset != nullptr) *rowset = nullptr;
  if (rowsAffected != nullptr) *rowsAffected = DB_COUNTUNAVAILABLE;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (!m_sql || m_sql->empty()) return SetProviderError(DB_E_NOCOMMAND, std::u16string(u"No command text was set"));
  HRESULT hr = CheckProperties();
  if (FAILED(hr)) return hr;
  bool changeRequired = false;
  const bool deferred = Wanted(DBPROP_IRowsetUpdate);
  const bool changeable = Wanted(DBPROP_IRowsetChange, &changeRequired) || deferred;

  SqliteConnection& connection = m_session->connection();
  std::string error;
  sqlite3_stmt* stmt = nullptr;
  int offset = 0;
  // An updatable rowset needs the row id of each row: the same select with
  // the row id in front, where the statement allows it.
  const std::string& sql = *m_sql;
  size_t start = 0;
  while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
  if (changeable && sql.size() > start + 7 && strncasecmp(sql.c_str() + start, "SELECT", 6) == 0 &&
      std::isspace(static_cast<unsigned char>(sql[start + 6]))) {
    std::string ignored;
    if (connection.Prepare("SELECT _rowid_," + sql.substr(start + 7), &stmt, ignored) == SQLITE_OK) {
      const char* origin = sqlite3_column_origin_name(stmt, 0);
      if (origin != nullptr && sqlite3_column_count(stmt) > 1) {
        offset = 1;
      } else {
        connection.Recycle(stmt);
        stmt = nullptr;
      }
    }
  }
  if (stmt == nullptr) {
    const int rc = connection.Prepare(sql, &stmt, error);
    if (rc != SQLITE_OK) return SqliteFailure(rc, error);
  }
  std::vector<Value> parameters;  // outlives the recycler, which clears the bindings
  struct Recycler {
    SqliteConnection& c;
    sqlite3_stmt* s;
    ~Recycler() { c.Recycle(s); }
  } recycler{connection, stmt};

  hr = BindParameters(stmt, params, parameters);
  if (FAILED(hr)) return hr;

  const int columns = sqlite3_column_count(stmt);
  if (columns == 0) {
    const int rc = connection.Step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteFailure(rc, connection.LastError());
    if (rowsAffected != nullptr) *rowsAffected = sqlite3_changes(connection.db());
    return S_OK;
  }

  RowsetData data;
  hr = Describe(stmt, changeable && offset == 1, offset, data);
  if (changeable && (offset == 0 || hr != S_OK) && changeRequired)
    return SetProviderError(DB_E_ERRORSOCCURRED, std::u16string(u"The statement's rows cannot be changed through the rowset"));
  for (;;) {
    const int rc = connection.Step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteFailure(rc, connection.LastError());
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(columns - offset));
    for (int i = offset; i < columns; ++i) row.push_back(ReadColumn(stmt, i));
    if (offset == 1) data.rowIds.push_back(sqlite3_column_int64(stmt, 0));
    data.rows.push_back(std::move(row));
  }
  if (rowset == nullptr) return S_OK;
  auto* object = new (std::nothrow) RowsetObject(m_session, std::move(data), changeable && offset == 1, deferred);
  if (object == nullptr) return E_OUTOFMEMORY;
  *rowset = static_cast<IRowset*>(object);
  return S_OK;
}

HRESULT SessionObject::CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command) {
  ClearProviderError();
  if (command == nullptr) return E_INVALIDARG;
  *command = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* object = new (std::nothrow) CommandObject(this);
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(command));
  object->Release();
  return hr;
}

// ---- Data source -----------------------------------------------------------

class DataSourceObject final : public RefCounted,
                               public IDBInitialize,
                               public IDBProperties,
                               public IDBCreateSession,
                               public SupportErrorInfo {
 public:
  explicit DataSourceObject(ConnectionOptions options) : m_options(std::move(options)) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || Offer<IDBInitialize>(riid, this, out)) {
      *out = static_cast<IDBInitialize*>(this);
    } else if (!Offer<IDBProperties>(riid, this, out) && !Offer<IDBCreateSession>(riid, this, out) &&
               !Offer<ISupportErrorInfo>(riid, this, out)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  KALVEX_REFCOUNT_METHODS

  HRESULT Initialize() override {
    ClearProviderError();
    if (m_pool) return SetProviderError(DB_E_ALREADYINITIALIZED, std::u16string(u"The data source is already initialised"));
    auto pool = std::make_shared<ConnectionPool>(m_options);
    std::unique_ptr<SqliteConnection> first;
    std::string error;
    const int rc = pool->Take(first, error);
    if (rc != SQLITE_OK) return SetProviderError(E_FAIL, error);
    pool->Give(std::move(first));
    m_pool = std::move(pool);
    return S_OK;
  }
  HRESULT Uninitialize() override {
    m_pool.reset();
    return S_OK;
  }

  HRESULT GetProperties(ULONG cSets, const DBPROPIDSET sets[], ULONG* pcSets, DBPROPSET** prgSets) override {
    ClearProviderError();
    if (pcSets == nullptr || prgSets == nullptr || cSets == 0 || sets == nullptr) return E_INVALIDARG;
    *pcSets = 0;
    *prgSets = nullptr;
    if (!m_pool) return SetProviderError(E_UNEXPECTED, std::u16string(u"The data source is not initialised"));
    auto* out = static_cast<DBPROPSET*>(CoTaskMemAlloc(cSets * sizeof(DBPROPSET)));
    if (out == nullptr) return E_OUTOFMEMORY;
    bool anyFailed = false;
    for (ULONG s = 0; s < cSets; ++s) {
      const ULONG n = sets[s].cPropertyIDs;
      out[s] = DBPROPSET{static_cast<DBPROP*>(CoTaskMemAlloc(std::max<ULONG>(n, 1) * sizeof(DBPROP))), n,
                         sets[s].guidPropertySet};
      for (ULONG i = 0; i < n && out[s].rgProperties != nullptr; ++i) {
        DBPROP& p = out[s].rgProperties[i];
        p = DBPROP{sets[s].rgPropertyIDs[i], DBPROPOPTIONS_REQUIRED, DBPROPSTATUS_OK, {}};
        VariantInit(&p.vValue);
        const char16_t* text = nullptr;
        std::u16string version;
        if (sets[s].guidPropertySet == DBPROPSET_DATASOURCEINFO) {
          if (p.dwPropertyID == DBPROP_DBMSNAME) text = u"SQLite";
          else if (p.dwPropertyID == DBPROP_USERNAME) text = u"";
          else if (p.dwPropertyID == DBPROP_DBMSVER) text = (version = Utf8ToUtf16(sqlite3_libversion())).c_str();
        }
        if (text == nullptr) {
          p.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
          anyFailed = true;
        } else {
          p.vValue.vt = VT_BSTR;
          p.vValue.bstrVal = SysAllocString(text);
        }
      }
      if (out[s].rgProperties == nullptr) out[s].cProperties = 0;
    }
    *pcSets = cSets;
    *prgSets = out;
    return anyFailed ? DB_S_ERRORSOCCURRED : S_OK;
  }

  HRESULT CreateSession(IUnknown* outer, REFIID riid, IUnknown** session) override {
    ClearProviderError();
    if (session == nullptr) return E_INVALIDARG;
    *session = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!m_pool) return SetProviderError(E_UNEXPECTED, std::u16string(u"The data source is not initialised"));
    std::unique_ptr<SqliteConnection> connection;
    std::string error;
    const int rc = m_pool->Take(connection, error);
    if (rc != SQLITE_OK) return SetProviderError(HResultFromSqlite(rc), error);
    auto* object = new (std::nothrow) SessionObject(m_pool, std::move(connection));
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(session));
    object->Release();
    return hr;
  }

 private:
  const ConnectionOptions m_options;
  std::shared_ptr<ConnectionPool> m_pool;
};

class DataInitializeObject final : public RefCounted, public IDataInitialize {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IDataInitialize) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDataInitialize*>(this);
    AddRefImpl();
    return S_OK;
  }
  KALVEX_REFCOUNT_METHODS

  HRESULT GetDataSource(IUnknown* outer, DWORD, LPCOLESTR initString, REFIID riid, IUnknown** dataSource) override {
    ClearProviderError();
    if (dataSource == nullptr) return E_INVALIDARG;
    *dataSource = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    std::optional<ConnectionOptions> options =
        ParseConnectionString(initString == nullptr ? std::u16string() : std::u16string(initString));
    if (!options)
      return SetProviderError(E_INVALIDARG, std::u16string(u"The connection string is malformed or names no database"));
    auto* object = new (std::nothrow) DataSourceObject(std::move(*options));
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(dataSource));
    object->Release();
    return hr;
  }
};

}  // namespace
}  // namespace platform::oledb

HRESULT CreateDataInitialize(IDataInitialize** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) platform::oledb::DataInitializeObject;
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// ---- Kept statements ---------------------------------------------------------

namespace platform::oledb {

HRESULT KeptStatement::Prepare(IUnknown* session, std::u16string_view text, KeptStatement*& out) {
  out = nullptr;
  auto* object = session != nullptr ? dynamic_cast<SessionObject*>(session) : nullptr;
  if (object == nullptr) return E_INVALIDARG;
  ClearProviderError();
  SqliteConnection& connection = object->connection();
  const std::shared_ptr<const std::string> sql = CommandSql(connection, text);
  sqlite3_stmt* stmt = nullptr;
  std::string error;
  const int rc = connection.Prepare(*sql, &stmt, error);
  if (rc != SQLITE_OK) return SqliteFailure(rc, error);
  out = new (std::nothrow) KeptStatement(session, connection, stmt);
  if (out == nullptr) {
    connection.Recycle(stmt);
    return E_OUTOFMEMORY;
  }
  session->AddRef();
  // Sized once: the statement reads the values in place, so they never move.
  out->m_values.resize(static_cast<size_t>(sqlite3_bind_parameter_count(stmt)));
  return S_OK;
}

KeptStatement::~KeptStatement() {
  m_connection.Recycle(m_stmt);
  m_session->Release();
}

HRESULT KeptStatement::BindText(int ordinal, std::u16string_view text) {
  if (ordinal < 1 || static_cast<size_t>(ordinal) > m_values.size()) {
    return SetProviderError(E_INVALIDARG, std::u16string(u"The statement has no parameter of that number"));
  }
  // A running statement may still read the value bound before.
  if (sqlite3_stmt_busy(m_stmt) != 0) {
    return SetProviderError(E_UNEXPECTED, std::u16string(u"The statement is running; reset it first"));
  }
  std::string& value = m_values[static_cast<size_t>(ordinal) - 1];
  value = Utf16ToUtf8(text);
  const int rc = sqlite3_bind_text(m_stmt, ordinal, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) return S_OK;
  // The value bound before is gone: the parameter must not point at it.
  const std::string error = m_connection.LastError();
  sqlite3_bind_null(m_stmt, ordinal);
  return SqliteFailure(rc, error);
}

HRESULT KeptStatement::BindValue(int ordinal, const SqlValue& value) {
  if (ordinal < 1 || static_cast<size_t>(ordinal) > m_values.size()) {
    return SetProviderError(E_INVALIDARG, std::u16string(u"The statement has no parameter of that number"));
  }
  if (sqlite3_stmt_busy(m_stmt) != 0) {
    return SetProviderError(E_UNEXPECTED, std::u16string(u"The statement is running; reset it first"));
  }
  std::string& kept = m_values[static_cast<size_t>(ordinal) - 1];
  int rc = SQLITE_OK;
  switch (value.type) {
    case SQLITE_INTEGER:
      rc = sqlite3_bind_int64(m_stmt, ordinal, value.integer);
      break;
    case SQLITE_FLOAT:
      rc = sqlite3_bind_double(m_stmt, ordinal, value.real);
      break;
    case SQLITE_TEXT:
      kept = value.bytes;
      rc = sqlite3_bind_text(m_stmt, ordinal, kept.data(), static_cast<int>(kept.size()), SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      kept = value.bytes;
      rc = sqlite3_bind_blob(m_stmt, ordinal, kept.data(), static_cast<int>(kept.size()), SQLITE_STATIC);
      break;
    default:
      rc = sqlite3_bind_null(m_stmt, ordinal);
  }
  if (rc == SQLITE_OK) return S_OK;
  const std::string error = m_connection.LastError();
  sqlite3_bind_null(m_stmt, ordinal);
  return SqliteFailure(rc, error);
}

HRESULT KeptStatement::Step() {
  const int rc = m_connection.Step(m_stmt);
  if (rc == SQLITE_ROW) return S_OK;
  if (rc == SQLITE_DONE) return S_FALSE;
  const std::string error = m_connection.LastError();
  Reset();
  return SqliteFailure(rc, error);
}

const char* KeptStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(m_stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

SqlValue KeptStatement::Value(int column) const { return ReadColumn(m_stmt, column); }

void KeptStatement::Reset() {
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
}

// ---- Commit watches ----------------------------------------------------------

HRESULT CommitWatch::Open(IUnknown* session, CommitWatch*& out) {
  out = nullptr;
  auto* object = session != nullptr ? dynamic_cast<SessionObject*>(session) : nullptr;
  if (object == nullptr) return E_INVALIDARG;
  out = new (std::nothrow) CommitWatch(session, object->connection());
  if (out == nullptr) return E_OUTOFMEMORY;
  session->AddRef();
  return S_OK;
}

CommitWatch::~CommitWatch() { m_session->Release(); }

bool CommitWatch::Read(CommitMark& mark) { return m_connection.ReadCommitMark(mark); }

}  // namespace platform::oledb
