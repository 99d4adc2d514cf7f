// The record-set templates on which every table accessor is built.
//
// An accessor class describes one view of a table: its record (one
// DbColumn per bound column: value, status, length), its column map, its
// default command and, for views, an integer parameter and a stored command.
// It derives from exactly one of CCryptoViewAccessor<T>, CVusViewAccessor<T>
// and CCryptoAccessor<T>:
//
//   class CServerAccessor : public CVusViewAccessor<CServerAccessor> {
//    public:
//     static constexpr const char16_t* kDefaultCommand =
//         u"SELECT Field1,Field2 FROM USysTable14";
//     CServerAccessor() : CVusViewAccessor(u"SELECT Field1,Field2 FROM USysTable14 WHERE Field1=?") {}
//
//     Qub::OLEDB::I4Column m_id;
//     Qub::OLEDB::WStrColumn<1024> m_address;   // WSTR of 1024 bytes
//
//     BEGIN_COLUMN_MAP(CServerAccessor)
//       COLUMN_ENTRY(1, m_id)
//       COLUMN_ENTRY(2, m_address)
//     END_COLUMN_MAP()
//   };
//
// The type of each binding follows from the member (I2Column, I4Column,
// R8Column, StrColumn<bytes>, WStrColumn<bytes>), and every column is bound
// by ordinal with its value, length and status. SetAllStatus and the
// clearing of the record come from the column map; an accessor may still
// override SetAllStatus. Record sets over it are
// Qub::OLEDB::OLEDBRecordSet<T> (read-only, opened by its constructor),
// Qub::OLEDB::OLEDBRecordTable<T> (updatable, opened by its user), and
// OLEDBCryptoRecordSet<T> / OLEDBCryptoRecordTable<T>, which also hand the
// accessor the caller's cipher context.
//
// A record set belongs to one thread at a time and runs its commands on the
// session it is given, which must outlive it. Database failures are thrown
// as Qub::OLEDB::ExceptionDB; an empty result is no failure.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/oledb/oledb.h"
#include "support/data_source.h"
#include "support/exceptions.h"

class CColumnCrypto;

namespace Qub::OLEDB {

// One bound column of a record. A new record has every column ignored.
template <class V>
struct DbColumn {
  V value{};
  DBSTATUS status = DBSTATUS_S_IGNORE;
  DBLENGTH length = 0;
};

using I2Column = DbColumn<SHORT>;
using I4Column = DbColumn<LONG>;
using R8Column = DbColumn<double>;
// 8-bit text (the cipher text of the column cipher) in a buffer of `Bytes`.
template <size_t Bytes>
using StrColumn = DbColumn<char[Bytes]>;
// UTF-16 text in a buffer of `Bytes` (an even number), terminator included.
template <size_t Bytes>
using WStrColumn = DbColumn<char16_t[Bytes / 2]>;

namespace internal {

template <class V>
struct ColumnType;
template <>
struct ColumnType<SHORT> : std::integral_constant<DBTYPE, DBTYPE_I2> {};
template <>
struct ColumnType<LONG> : std::integral_constant<DBTYPE, DBTYPE_I4> {};
template <>
struct ColumnType<double> : std::integral_constant<DBTYPE, DBTYPE_R8> {};
template <size_t N>
struct ColumnType<char[N]> : std::integral_constant<DBTYPE, DBTYPE_STR> {};
template <size_t N>
struct ColumnType<char16_t[N]> : std::integral_constant<DBTYPE, DBTYPE_WSTR> {};

// The row bindings of an accessor, relative to the accessor's address.
template <class T>
std::vector<DBBINDING> CollectBindings(T& record) {
  std::vector<DBBINDING> bindings;
  const auto* base = reinterpret_cast<const BYTE*>(&record);
  record.ForEachColumn([&](ULONG ordinal, auto& column) {
    using V = std::remove_reference_t<decltype(column.value)>;
    DBBINDING b;
    b.iOrdinal = ordinal;
    b.obValue = static_cast<DBBYTEOFFSET>(reinterpret_cast<const BYTE*>(&column.value) - base);
    b.obLength = static_cast<DBBYTEOFFSET>(reinterpret_cast<const BYTE*>(&column.length) - base);
    b.obStatus = static_cast<DBBYTEOFFSET>(reinterpret_cast<const BYTE*>(&column.status) - base);
    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b.cbMaxLen = sizeof(V);
    b.wType = ColumnType<V>::value;
    bindings.push_back(b);
  });
  return bindings;
}

// The two operations that every record set of an accessor shares: slot 0
// is the accessor's, slot 1 the record set's.
template <class T>
class AccessorOperations {
 public:
  virtual ~AccessorOperations() = default;
  // Sets the status of every column to `status` and its length to 0; the
  // values stay. Returns the accessor.
  virtual T& SetAllStatus(DBSTATUS status) {
    static_cast<T*>(this)->ForEachColumn([status](ULONG, auto& column) {
      column.status = status;
      column.length = 0;
    });
    return static_cast<T&>(*this);
  }
  // Runs `command` (the default command when null); binds the record to its
  // rows when `bind` is true. Throws ExceptionDB on failure.
  virtual HRESULT Open(const char16_t* command = nullptr, bool bind = true) = 0;

  // Sets every value buffer of the record to zero.
  void ClearRecord() {
    static_cast<T*>(this)->ForEachColumn([](ULONG, auto& column) { std::memset(&column.value, 0, sizeof column.value); });
  }
};

}  // namespace internal

// The view base: the integer parameter of the stored command (bound as the
// one DBTYPE_I4 input at ordinal 1) and the stored command that Requery
// runs.
template <class T>
class CViewAccessor {
 public:
  explicit CViewAccessor(const char16_t* storedCommand = u"") : m_storedCommand(storedCommand) {}

  LONG m_param = 0;
  CStringW m_storedCommand;
};

}  // namespace Qub::OLEDB

// Declares the column map of an accessor: one COLUMN_ENTRY(ordinal, member)
// per bound column, each member a Qub::OLEDB::DbColumn.
#define BEGIN_COLUMN_MAP(accessor)                                                  \
 public:                                                                            \
  template <class KalvexColumn_>                                                    \
  void ForEachColumn(KalvexColumn_&& kalvexColumn_) {                               \
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(*this)>, accessor>,   \
                  "BEGIN_COLUMN_MAP names another class");
#define COLUMN_ENTRY(ordinal, member) kalvexColumn_(static_cast<ULONG>(ordinal), member);
#define END_COLUMN_MAP() }

// Base of the accessors with encrypted columns: the cipher context of the
// record set (not owned; null in the plain record sets).
template <class T>
class CCryptoAccessor : public Qub::OLEDB::internal::AccessorOperations<T> {
 public:
  CColumnCrypto* m_pCrypto = nullptr;
};

// Encrypted columns and a parameter.
template <class T>
class CCryptoViewAccessor : public CCryptoAccessor<T>, public Qub::OLEDB::CViewAccessor<T> {
 public:
  explicit CCryptoViewAccessor(const char16_t* storedCommand = u"") : Qub::OLEDB::CViewAccessor<T>(storedCommand) {}
};

// Plain columns and a parameter.
template <class T>
class CVusViewAccessor : public Qub::OLEDB::internal::AccessorOperations<T>, public Qub::OLEDB::CViewAccessor<T> {
 public:
  explicit CVusViewAccessor(const char16_t* storedCommand = u"") : Qub::OLEDB::CViewAccessor<T>(storedCommand) {}
};

namespace Qub::OLEDB {

// The rowset of a record set: its IRowset, its IRowsetChange when it has
// one, the current row and the row accessor over the record.
class CRowset {
 public:
  CRowset() = default;
  CRowset(const CRowset&) = delete;
  CRowset& operator=(const CRowset&) = delete;
  virtual ~CRowset() = default;

  // Clears the record, releases the current row, restarts and fetches the
  // first row. S_OK with the row in the record, DB_S_ENDOFROWSET when there
  // is none, the failing HRESULT otherwise (E_UNEXPECTED without a rowset).
  HRESULT MoveFirst();
  // Clears the record and fetches the next row into it: S_OK,
  // DB_S_ENDOFROWSET after the last row, or the failing HRESULT. A column
  // that is NULL in the new row is left zero, never holding the value of
  // the row before.
  HRESULT MoveNext();
  // Releases the row accessor, the current row and the rowset; clears the record.
  void Close();

  CComPtr<IRowset> m_spRowset;
  CComPtr<IRowsetChange> m_spRowsetChange;
  HROW m_hRow = DB_NULL_HROW;
  HACCESSOR m_hAccessor = DB_NULL_HACCESSOR;

 protected:
  virtual void* Record() = 0;
  virtual void ClearRecordMemory() = 0;
  void ReleaseCurrentRow();

 private:
  // Releases the current row and fetches the next one into the record.
  HRESULT FetchNext();
};

// Moves `rows` to its next row: true on a row, false after the last. Any
// other result is thrown as ExceptionDB, so that a row that could not be
// read never ends a list as if it were the last.
inline bool NextRowOrThrow(CRowset& rows) {
  const HRESULT hr = rows.MoveNext();
  if (hr == S_OK) return true;
  if (hr == DB_S_ENDOFROWSET) return false;
  throw ExceptionDB(FAILED(hr) ? hr : DB_E_ERRORSOCCURRED, rows.m_spRowset, IID_IRowset);
}

// Which rowset properties a record set asks for.
enum class RecordSetKind { kSet, kTable, kDeferredTable };

namespace internal {
// The rowset property set of a kind of record set.
std::vector<DBPROP> RowsetProperties(RecordSetKind kind);
void ClearProperties(std::vector<DBPROP>& properties);
// Creates and runs one command on `session`; see IOLEDBRecordSet::Open.
struct CommandRun {
  OLEDBSession* session;
  const char16_t* text;
  std::vector<DBPROP>* properties;
  const LONG* intParameter;  // null when the accessor has no parameter map
  const std::vector<std::pair<ULONG, std::u16string>>* textParameters;
  const std::vector<DBBINDING>* rowBindings;  // null: do not bind
  bool reuseCommand = false;  // execute the given command again: its text and properties stay
};
// On success fills `command`, `rowset`, `change` and `accessor`; on failure
// throws ExceptionDB(hr) with the text of the thread's error object.
HRESULT RunCommand(const CommandRun& run, CComPtr<ICommand>& command, CComPtr<IRowset>& rowset,
                   CComPtr<IRowsetChange>& change, HACCESSOR& accessor, DBROWCOUNT& rowsAffected);
}  // namespace internal

// The command and rowset machinery over an accessor T.
template <class T>
class IOLEDBRecordSet : public T, public CRowset {
 public:
  static constexpr bool kIsView = std::is_base_of_v<CViewAccessor<T>, T>;

  IOLEDBRecordSet(OLEDBSession& session, RecordSetKind kind)
      : m_session(&session), m_properties(internal::RowsetProperties(kind)) {}
  IOLEDBRecordSet(const IOLEDBRecordSet&) = delete;
  IOLEDBRecordSet& operator=(const IOLEDBRecordSet&) = delete;
  ~IOLEDBRecordSet() override {
    Close();
    internal::ClearProperties(m_properties);
  }

  // Closes what is open, then runs `command` or the default command; binds
  // the record to the rows when `bind` is true (a statement that returns no
  // rows then fails with E_FAIL). Returns the execution's success code.
  HRESULT Open(const char16_t* command = nullptr, bool bind = true) override {
    Close();
    return Run(command != nullptr ? command : T::kDefaultCommand, bind);
  }
  // Runs `command` (the default command when null) with binding.
  void OpenCommand(const char16_t* command) { Open(command, true); }
  // Runs the default command.
  void OpenDefault(bool bind = true) { Open(nullptr, bind); }

  // Runs `command` (the default command when null) with binding and moves
  // to its first row, as OpenCommand and MoveFirst do. When the last run was
  // a RunAgain of the same text, its command object is executed again
  // instead of being built anew: for a statement that a writer runs once per
  // row.
  bool RunAgain(const char16_t* command = nullptr) {
    const char16_t* text = command != nullptr ? command : T::kDefaultCommand;
    if (!m_spCommand || m_commandText != text) {
      Open(text, true);
      m_commandText = text;
    } else {
      CRowset::Close();
      Run(text, true, /*reuse=*/true);
    }
    return MoveFirst();
  }

  // Closes, stores `param` and reruns the stored command; then MoveFirst.
  bool Requery(LONG param) requires kIsView {
    Close();
    this->m_param = param;
    Run(this->m_storedCommand.c_str(), true);
    return MoveFirst();
  }

  // True when the first row is now in the record, false when there is none
  // (or nothing is open). A database error is thrown, never taken for "no
  // row"; a row whose columns could only partly be read is thrown as
  // DB_E_ERRORSOCCURRED, so that the error never passes for success.
  bool MoveFirst() {
    if (!m_spRowset) return false;
    const HRESULT hr = CRowset::MoveFirst();
    if (hr == S_OK) return true;
    if (hr == DB_S_ENDOFROWSET) return false;
    throw ExceptionDB(FAILED(hr) ? hr : DB_E_ERRORSOCCURRED, m_spRowset, IID_IRowset);
  }

  // Binds `text` as the input parameter `ordinal` of every later execution
  // (in place of the integer parameter when the ordinal is 1). Outside text
  // enters statements this way, never by splicing.
  void SetParameterText(ULONG ordinal, std::u16string_view text) {
    for (auto& [o, t] : m_textParameters) {
      if (o == ordinal) {
        t = text;
        return;
      }
    }
    m_textParameters.emplace_back(ordinal, std::u16string(text));
  }
  void ClearParameterTexts() { m_textParameters.clear(); }

  // Releases the command (and its parameter accessor).
  void ReleaseCommand() { m_spCommand.Release(); }
  // Closes the rowset (see CRowset::Close) and releases the command. The
  // stored command, the parameter and the properties stay for a new Open.
  void Close() {
    CRowset::Close();
    ReleaseCommand();
  }

  // The changed-row count of the last statement that returned no rows.
  DBROWCOUNT RowsAffected() const { return m_rowsAffected; }

  OLEDBSession* m_session;

 protected:
  // Writes the record into the current row; a record table's member.
  void UpdateRowImpl() {
    if (!m_spRowset) {
      platform::oledb::SetProviderError(E_NOINTERFACE, std::u16string(u"The table is not open"));
      throw ExceptionDB(E_NOINTERFACE, nullptr, IID_IRowset);
    }
    if (m_hAccessor == DB_NULL_HACCESSOR) {
      platform::oledb::SetProviderError(DB_E_BADACCESSORHANDLE,
                                        std::u16string(u"The table was opened without binding its record"));
      throw ExceptionDB(DB_E_BADACCESSORHANDLE, m_spRowset, IID_IRowset);
    }
    if (!m_spRowsetChange) ThrowUnchangeable();
    const HRESULT hr = m_spRowsetChange->SetData(m_hRow, m_hAccessor, Record());
    if (hr != S_OK) throw ExceptionDB(hr, m_spRowset, IID_IRowset);
  }
  void InsertRowImpl() {
    if (!m_spRowsetChange) ThrowUnchangeable();
    const HRESULT hr = m_spRowsetChange->InsertRow(DB_NULL_HCHAPTER, m_hAccessor, Record(), nullptr);
    if (hr != S_OK) throw ExceptionDB(hr, m_spRowset, IID_IRowset);
  }

 private:
  [[noreturn]] void ThrowUnchangeable() {
    platform::oledb::SetProviderError(E_NOINTERFACE, std::u16string(m_spRowset ? u"The rowset does not allow changes"
                                                                               : u"The table is not open"));
    throw ExceptionDB(E_NOINTERFACE, m_spRowset, IID_IRowset);
  }
  void* Record() override { return static_cast<T*>(this); }
  void ClearRecordMemory() override { this->ClearRecord(); }

  static const std::vector<DBBINDING>& RowBindings(T& record) {
    // Offsets are relative to the accessor, the same in every object of T.
    static const std::vector<DBBINDING> bindings = internal::CollectBindings(record);
    return bindings;
  }

  HRESULT Run(const char16_t* text, bool bind, bool reuse = false) {
    const LONG* param = nullptr;
    if constexpr (kIsView) param = &this->m_param;
    internal::CommandRun run{m_session, text, &m_properties, param, &m_textParameters,
                             bind ? &RowBindings(*this) : nullptr, reuse};
    // Only RunAgain names the text of the command it keeps: other runs do
    // not copy theirs (statement texts run to kilobytes).
    if (!reuse) m_commandText.clear();
    try {
      return internal::RunCommand(run, m_spCommand, m_spRowset, m_spRowsetChange, m_hAccessor, m_rowsAffected);
    } catch (...) {
      // A command that failed half-way is never run again.
      ReleaseCommand();
      throw;
    }
  }

  std::vector<DBPROP> m_properties;
  CComPtr<ICommand> m_spCommand;
  std::u16string m_commandText;  // the text of m_spCommand when RunAgain made it
  std::vector<std::pair<ULONG, std::u16string>> m_textParameters;
  DBROWCOUNT m_rowsAffected = 0;
};

// Read-only record set.
template <class T>
class OLEDBRecordSet : public IOLEDBRecordSet<T> {
 public:
  // Runs the default command at once when `open` is true.
  explicit OLEDBRecordSet(OLEDBSession& session, bool open = true) : IOLEDBRecordSet<T>(session, RecordSetKind::kSet) {
    if (open) this->OpenDefault();
  }
  // Runs `statement` at once (the default command when null). For a view, a
  // non-null statement also becomes the stored command that Requery reruns.
  OLEDBRecordSet(OLEDBSession& session, const char16_t* statement) : IOLEDBRecordSet<T>(session, RecordSetKind::kSet) {
    if constexpr (IOLEDBRecordSet<T>::kIsView) {
      if (statement != nullptr) this->m_storedCommand = statement;
    }
    this->OpenCommand(statement);
  }
};

// Updatable record table, opened by its user. A deferred table keeps
// inserted and changed rows pending until the rowset's IRowsetUpdate::Update.
template <class T>
class OLEDBRecordTable : public IOLEDBRecordSet<T> {
 public:
  explicit OLEDBRecordTable(OLEDBSession& session, bool deferred = false)
      : IOLEDBRecordSet<T>(session, deferred ? RecordSetKind::kDeferredTable : RecordSetKind::kTable) {}

  // Inserts the record's columns that are not DBSTATUS_S_IGNORE as a new row
  // (not made current). Throws ExceptionDB on any result but S_OK.
  void InsertRow() { this->InsertRowImpl(); }
  // Writes the record's columns that are not DBSTATUS_S_IGNORE into the
  // current row. Throws ExceptionDB when the table has no rowset, was opened
  // without binding, has no current row, or the write fails.
  void UpdateRow() { this->UpdateRowImpl(); }

  // An accessor's own SQL writers of the same names (such as UpdateRow(id))
  // stay callable with their arguments. One without arguments is reached by
  // its qualified name: table.CSomeAccessor::InsertRow().
  template <class... A>
    requires(sizeof...(A) > 0) && requires(T& t, A&&... a) { t.InsertRow(std::forward<A>(a)...); }
  decltype(auto) InsertRow(A&&... a) {
    return T::InsertRow(std::forward<A>(a)...);
  }
  template <class... A>
    requires(sizeof...(A) > 0) && requires(T& t, A&&... a) { t.UpdateRow(std::forward<A>(a)...); }
  decltype(auto) UpdateRow(A&&... a) {
    return T::UpdateRow(std::forward<A>(a)...);
  }
};

}  // namespace Qub::OLEDB

// The record sets with the caller's cipher context (not owned), which the
// accessor's CCryptoAccessor part holds.
template <class T>
class OLEDBCryptoRecordSet : public Qub::OLEDB::OLEDBRecordSet<T> {
 public:
  OLEDBCryptoRecordSet(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, bool open = true)
      : Qub::OLEDB::OLEDBRecordSet<T>(session, open) {
    this->m_pCrypto = crypto;
  }
  OLEDBCryptoRecordSet(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, const char16_t* statement)
      : Qub::OLEDB::OLEDBRecordSet<T>(session, statement) {
    this->m_pCrypto = crypto;
  }
};

template <class T>
class OLEDBCryptoRecordTable : public Qub::OLEDB::OLEDBRecordTable<T> {
 public:
  OLEDBCryptoRecordTable(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, bool deferred = false)
      : Qub::OLEDB::OLEDBRecordTable<T>(session, deferred) {
    this->m_pCrypto = crypto;
  }
};
