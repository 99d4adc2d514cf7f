// The settings row (the one row of USysTable1): the view of its data
// columns that every reader and writer uses, the view of the whole row that
// database initialisation writes, and the readers of single settings.
//
// Every column but Field1 and Field9 holds cipher text. In the data view a
// column's status says whether a write carries it: DBSTATUS_S_IGNORE leaves
// the stored value, DBSTATUS_S_OK writes the record's value. Nothing here
// opens a transaction: statements run on the caller's session.
#pragma once

#include "module/enums.h"
#include "platform/com/types.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"
#include "support/record_set.h"

// The data columns of the settings row. Declared Field9 first, bound in
// the order of the default command.
class CManagerVrel_Data_Accessor : public CCryptoAccessor<CManagerVrel_Data_Accessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field3,Field4,Field5,Field6,Field9,Field13,Field14,Field15,Field16,Field17,Field19,Field20,Field21,"
      u"Field22 FROM USysTable1";

  // The UPDATE of the columns not marked DBSTATUS_S_IGNORE, in column
  // order; it has no WHERE clause, the table holding the one row. With no
  // column marked the text ends after "SET ", which the engine rejects.
  // Throws Qub::ExceptionCrypto when a marked column holds no cipher text.
  CStringW GetUpdateSql() const;
  // Runs GetUpdateSql through the record set's Open without binding. Not the
  // record table's own rowset write of the same name. Throws
  // Qub::OLEDB::ExceptionDB when the statement fails.
  void UpdateRow();

  Qub::OLEDB::I4Column m_field9;  // current categorisation server, plain
  Qub::OLEDB::StrColumn<679> m_field3;
  Qub::OLEDB::StrColumn<45> m_field4;
  Qub::OLEDB::StrColumn<45> m_field5;
  Qub::OLEDB::StrColumn<45> m_field6;
  Qub::OLEDB::StrColumn<45> m_field13;
  Qub::OLEDB::StrColumn<52> m_field14;
  Qub::OLEDB::StrColumn<52> m_field15;
  Qub::OLEDB::StrColumn<45> m_field16;
  Qub::OLEDB::StrColumn<42> m_field17;
  Qub::OLEDB::StrColumn<1677> m_field19;
  Qub::OLEDB::StrColumn<45> m_field20;
  Qub::OLEDB::StrColumn<1677> m_field21;
  Qub::OLEDB::StrColumn<45> m_field22;

  BEGIN_COLUMN_MAP(CManagerVrel_Data_Accessor)
    COLUMN_ENTRY(1, m_field3)
    COLUMN_ENTRY(2, m_field4)
    COLUMN_ENTRY(3, m_field5)
    COLUMN_ENTRY(4, m_field6)
    COLUMN_ENTRY(5, m_field9)
    COLUMN_ENTRY(6, m_field13)
    COLUMN_ENTRY(7, m_field14)
    COLUMN_ENTRY(8, m_field15)
    COLUMN_ENTRY(9, m_field16)
    COLUMN_ENTRY(10, m_field17)
    COLUMN_ENTRY(11, m_field19)
    COLUMN_ENTRY(12, m_field20)
    COLUMN_ENTRY(13, m_field21)
    COLUMN_ENTRY(14, m_field22)
  END_COLUMN_MAP()
};

// The whole settings row, Field1 first. Declared Field1 and Field9 first,
// then the cipher columns in column order.
class CManagerVrelAccessor : public CCryptoAccessor<CManagerVrelAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field3,Field4,Field5,Field6,Field9,Field13,Field14,Field15,Field16,Field17,Field19,Field20,"
      u"Field21,Field22 FROM USysTable1";

  // Fills the record with the row of a new database: empty service ports
  // and proxy hosts, debug log off, client type 0x2000003, the given
  // locality, server and filter status, no period, the current local time
  // as the time the status was set, the safe-search switch and the
  // identification mode; proxy ports 0. Every column is marked
  // DBSTATUS_S_OK. Needs the cipher context of a crypto record table;
  // throws Qub::ExceptionCrypto when the cipher fails.
  void SetDefaults(LONG serverId, LONG filterStatus, LONG locality, bool safeSearchRedirect,
                   SHORT identificationMode);
  // The INSERT of every column of the record but Field1, whatever its
  // status. Throws Qub::ExceptionCrypto when a column holds no cipher text.
  CStringW GetInsertSql() const;
  // Runs GetInsertSql through the record set's Open without binding. Not
  // the record table's own rowset insert. Throws Qub::OLEDB::ExceptionDB.
  void InsertRow();

  Qub::OLEDB::I4Column m_field1;
  Qub::OLEDB::I4Column m_field9;
  Qub::OLEDB::StrColumn<679> m_field3;
  Qub::OLEDB::StrColumn<45> m_field4;
  Qub::OLEDB::StrColumn<45> m_field5;
  Qub::OLEDB::StrColumn<45> m_field6;
  Qub::OLEDB::StrColumn<45> m_field13;
  Qub::OLEDB::StrColumn<52> m_field14;
  Qub::OLEDB::StrColumn<52> m_field15;
  Qub::OLEDB::StrColumn<45> m_field16;
  Qub::OLEDB::StrColumn<42> m_field17;
  Qub::OLEDB::StrColumn<1677> m_field19;
  Qub::OLEDB::StrColumn<45> m_field20;
  Qub::OLEDB::StrColumn<1677> m_field21;
  Qub::OLEDB::StrColumn<45> m_field22;

  BEGIN_COLUMN_MAP(CManagerVrelAccessor)
    COLUMN_ENTRY(1, m_field1)
    COLUMN_ENTRY(2, m_field3)
    COLUMN_ENTRY(3, m_field4)
    COLUMN_ENTRY(4, m_field5)
    COLUMN_ENTRY(5, m_field6)
    COLUMN_ENTRY(6, m_field9)
    COLUMN_ENTRY(7, m_field13)
    COLUMN_ENTRY(8, m_field14)
    COLUMN_ENTRY(9, m_field15)
    COLUMN_ENTRY(10, m_field16)
    COLUMN_ENTRY(11, m_field17)
    COLUMN_ENTRY(12, m_field19)
    COLUMN_ENTRY(13, m_field20)
    COLUMN_ENTRY(14, m_field21)
    COLUMN_ENTRY(15, m_field22)
  END_COLUMN_MAP()
};

// Readers of single settings. Each reads the row on `session` with
// `crypto` and catches the server's three error families itself: a
// database or COM error returns its HRESULT, a cipher error E_FAIL, each
// after one error entry through `log` (unforced; `log` may be null). On
// every failure the out values are left as the caller set them. A null
// out pointer gives E_POINTER with nothing read.

// DebugLog (Field4): VARIANT_TRUE when the stored integer is above 0. With no
// settings row (a database not yet initialised) the value is VARIANT_FALSE
// and the result S_FALSE, without an entry.
HRESULT ReadSettingsDebugLog(VARIANT_BOOL* value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                             Qub::CEventLog* log);
// The filter status (Field13) and the minutes left of its period (Field14
// less the whole minutes since Field15, at least 0; a stored period of 0
// or less is returned as stored). With no settings row: E_FAIL and one
// entry, never a status that reads as Disable.
HRESULT ReadSettingsStatusFilter(StatusFilter* status, double* period, Qub::OLEDB::OLEDBSession& session,
                                 CColumnCrypto* crypto, Qub::CEventLog* log);
// The identification mode (Field17, a 16-bit value, sign-extended). With no
// settings row: E_FAIL and one entry.
HRESULT ReadSettingsIdentificationMode(UserIdentificationModes* mode, Qub::OLEDB::OLEDBSession& session,
                                       CColumnCrypto* crypto, Qub::CEventLog* log);
// SafeSearchRedirect (Field16): VARIANT_TRUE when above 0. With no settings
// row: E_FAIL and one entry.
HRESULT ReadSettingsSafeSearchRedirect(VARIANT_BOOL* value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                                       Qub::CEventLog* log);

namespace Qub::Schema {

// The minutes left of a filter-status period of `period` minutes set at
// `setTime` when it is `now` (both OLE DATEs): the whole minutes elapsed,
// rounded half a second away from zero, are taken off; a negative result is
// 0. Dates before 1899-12-30 are taken to the continuous scale first.
double RemainingPeriod(double period, DATE setTime, DATE now);

// The current local time as a DATE, in whole seconds.
DATE LocalNowInSeconds();

}  // namespace Qub::Schema
