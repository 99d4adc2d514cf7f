// Record sets that serve every table: the one-integer views of the last
// inserted identity and of a user's policy, and the row count of a table.
#pragma once

#include <vector>

#include "support/record_set.h"

// One 32-bit integer at ordinal 1. Its default command "SELECT @@IDENTITY"
// yields the id of the row inserted last through the session (NULL, read
// as 0, before the first insert); other statements that yield one integer,
// such as "SELECT MAX(Field1) FROM USysTable4", run through it as well.
class CLastIdentityAccessor : public CVusViewAccessor<CLastIdentityAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT @@IDENTITY";

  Qub::OLEDB::I4Column m_id;

  BEGIN_COLUMN_MAP(CLastIdentityAccessor)
    COLUMN_ENTRY(1, m_id)
  END_COLUMN_MAP()
};

// The policy that applies to a user: the policy of the group of the user
// whose encrypted SID replaces "?USID", else the default policy.
class CPolicyIDAccessor : public CVusViewAccessor<CPolicyIDAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT (CASE WHEN EXISTS(SELECT USysTable3.Field2 FROM USysTable3,USysTable10 WHERE "
      u"USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') THEN (SELECT USysTable3.Field2 FROM "
      u"USysTable3,USysTable10 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') ELSE "
      u"(SELECT Field1 FROM USysTable9) END) FROM USysTable9";

  CPolicyIDAccessor() : CVusViewAccessor(kDefaultCommand) {}

  // "SELECT Field1 FROM USysTable4 WHERE Field18='cipher'", the cipher text
  // being that of the braced text of `guid`: the statement that yields the
  // id of the policy with that GUID through a record set over this
  // accessor. Throws Qub::ExceptionCrypto "Encrypt Error" when `crypto` is
  // null or the cipher fails.
  static CStringW GetSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto);

  Qub::OLEDB::I4Column m_id;

  BEGIN_COLUMN_MAP(CPolicyIDAccessor)
    COLUMN_ENTRY(1, m_id)
  END_COLUMN_MAP()
};

namespace Qub::OLEDB {

// A read-only record set whose record is whatever columns its statement
// returns, each read as a VARIANT.
class OLEDBDynamicRecordSet : public CRowset {
 public:
  // Runs `statement` at once; throws ExceptionDB on failure.
  OLEDBDynamicRecordSet(OLEDBSession& session, const char16_t* statement);
  ~OLEDBDynamicRecordSet() override;

  // Runs `statement` and binds every column it returns.
  void Open(const char16_t* statement);
  // The number of columns and the value of column `ordinal` (1-based) of the
  // current row; null when there is no such column.
  size_t GetColumnCount() const { return m_values.size(); }
  const VARIANT* GetValue(size_t ordinal) const;

 private:
  void* Record() override { return m_record.data(); }
  void ClearRecordMemory() override;

  OLEDBSession* m_session;
  std::vector<DBPROP> m_properties;
  CComPtr<ICommand> m_spCommand;
  std::vector<BYTE> m_record;  // one VARIANT, status and length per column
  std::vector<size_t> m_values;
  DBROWCOUNT m_rowsAffected = 0;
};

}  // namespace Qub::OLEDB

// The number of rows of `expression` ("USysTable5", or "USysTable2 WHERE
// Field2=" and an id), counted by "SELECT COUNT(*) AS LEN FROM " and the
// expression unchanged: callers pass fixed text and numbers only. A
// statement that yields no row gives 0; a database error is thrown as
// Qub::OLEDB::ExceptionDB, never counted as 0.
LONG GetRowCount(Qub::OLEDB::OLEDBSession& session, const CStringW& expression);
