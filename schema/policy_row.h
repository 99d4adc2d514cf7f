// Policy rows (USysTable4): the view of a whole row with its typed setters,
// the statements over rows (select by GUID, delete, copy from a base
// policy, insert, update of changed columns) and the lookup of a policy id
// by GUID. The default policy's id is the one row of USysTable9
// (CDefaultPolicyAccessor in schema/policy_accessors.h).
//
// Field1 to Field5 and Field9 are plain integers, every other column cipher
// text. A column's status says whether UpdateRow writes it:
// DBSTATUS_S_IGNORE leaves it, DBSTATUS_S_OK writes it. Nothing here opens
// a transaction or catches an error: database failures are thrown as
// Qub::OLEDB::ExceptionDB, cipher failures as Qub::ExceptionCrypto.
#pragma once

#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/record_set.h"

class CPolicyAccessor : public CCryptoViewAccessor<CPolicyAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,"
      u"Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM USysTable4";
  static constexpr size_t kMaxTextOnBlockPage = 2047;
  static constexpr size_t kMaxUrlRedirect = 511;
  CPolicyAccessor()
      : CCryptoViewAccessor(
            u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,"
            u"Field14,Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM USysTable4 WHERE Field1=?") {}

  // Typed setters: each encrypts its argument into its column with the
  // record set's cipher context, sets the column's length to the cipher
  // length and its status to DBSTATUS_S_OK, and returns the accessor.
  // Texts are cut: the block-page text to 2047, the redirect URL to 511
  // characters. Throw Qub::ExceptionCrypto when the cipher fails.
  CPolicyAccessor& SetGuid(const GUID& guid);
  CPolicyAccessor& SetBaseGuid(const GUID& guid);
  CPolicyAccessor& SetDenyBanner(LONG value);
  CPolicyAccessor& SetAllowCookies(LONG value);
  CPolicyAccessor& SetStandard(LONG value);
  CPolicyAccessor& SetViewHtmlInfo(LONG value);
  CPolicyAccessor& SetPostQuery(LONG value);
  CPolicyAccessor& SetProcessingURL(LONG value);
  CPolicyAccessor& SetDynamicFiltration(LONG value);
  CPolicyAccessor& SetContentFiltering(LONG value);
  CPolicyAccessor& SetStealthMode(LONG value);
  CPolicyAccessor& SetTextOnBlockPage(const CStringW& text);
  CPolicyAccessor& SetUrlRedirect(const CStringW& text);
  CPolicyAccessor& SetStandbyMode(SHORT value);
  CPolicyAccessor& SetStandbyTime(DATE value);

  // The statement that selects the whole row of the policy with `guid`.
  static CStringW GetSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto);

  // Deletes the policy row `id` (only that row; none when no row has it).
  void GetDeleteSql(LONG id);
  // Inserts a copy of the row of `baseGuid` under `newGuid`: its own name
  // and description strings (both "[indefinite]", new string ids in the
  // current locality), Standard 0, the base GUID in Field19, every other
  // setting from the base row. When no row has `baseGuid` nothing is
  // written, no string either, and ExceptionDB with E_INVALIDARG is thrown.
  void GetCopyFromBaseGuidSql(const GUID& newGuid, const GUID& baseGuid, Qub::OLEDB::OLEDBSession& session);
  // Inserts the record as a new row, every column whatever its status (an
  // unset text column as the empty text). Not the record table's rowset
  // insert. The new id is not returned.
  void InsertRow();
  // Writes the columns not marked DBSTATUS_S_IGNORE into the row `id` (the
  // argument, not the record's Field1). Not the record table's rowset
  // write. With no column marked the statement is rejected by the engine.
  void UpdateRow(LONG id);

  // The statements InsertRow and UpdateRow run. Throw Qub::ExceptionCrypto
  // when a column to be written holds no cipher text.
  CStringW GetInsertSql() const;
  CStringW GetUpdateSql(LONG id) const;

  // Declared in the order Field1, 2, 3, 9, 18, 19, 8, 6, 7, 4, 5, 10 to 17,
  // 20, 21.
  Qub::OLEDB::I4Column m_field1;   // policy id
  Qub::OLEDB::I4Column m_field2;   // action for known URLs
  Qub::OLEDB::I4Column m_field3;   // action for unknown URLs
  Qub::OLEDB::I4Column m_field9;   // action for URLs nobody knows
  Qub::OLEDB::StrColumn<199> m_field18;   // GUID
  Qub::OLEDB::StrColumn<199> m_field19;   // base GUID
  Qub::OLEDB::StrColumn<45> m_field8;     // Standard
  Qub::OLEDB::StrColumn<45> m_field6;     // DenyBanner
  Qub::OLEDB::StrColumn<45> m_field7;     // AllowCookies
  Qub::OLEDB::I4Column m_field4;          // string id of the name
  Qub::OLEDB::I4Column m_field5;          // string id of the description
  Qub::OLEDB::StrColumn<45> m_field10;    // ViewHtmlInfo
  Qub::OLEDB::StrColumn<45> m_field11;    // PostQuery
  Qub::OLEDB::StrColumn<45> m_field12;    // ProcessingURL
  Qub::OLEDB::StrColumn<45> m_field13;    // DynamicFiltration
  Qub::OLEDB::StrColumn<45> m_field14;    // ContentFiltering
  Qub::OLEDB::StrColumn<6593> m_field15;  // TextOnBlockPage
  Qub::OLEDB::StrColumn<1677> m_field16;  // UrlRedirect
  Qub::OLEDB::StrColumn<45> m_field17;    // StealthMode
  Qub::OLEDB::StrColumn<42> m_field20;    // StandbyMode
  Qub::OLEDB::StrColumn<52> m_field21;    // StandbyTime

  BEGIN_COLUMN_MAP(CPolicyAccessor)
    COLUMN_ENTRY(1, m_field1)
    COLUMN_ENTRY(2, m_field2)
    COLUMN_ENTRY(3, m_field3)
    COLUMN_ENTRY(4, m_field4)
    COLUMN_ENTRY(5, m_field5)
    COLUMN_ENTRY(6, m_field6)
    COLUMN_ENTRY(7, m_field7)
    COLUMN_ENTRY(8, m_field8)
    COLUMN_ENTRY(9, m_field9)
    COLUMN_ENTRY(10, m_field10)
    COLUMN_ENTRY(11, m_field11)
    COLUMN_ENTRY(12, m_field12)
    COLUMN_ENTRY(13, m_field13)
    COLUMN_ENTRY(14, m_field14)
    COLUMN_ENTRY(15, m_field15)
    COLUMN_ENTRY(16, m_field16)
    COLUMN_ENTRY(17, m_field17)
    COLUMN_ENTRY(18, m_field18)
    COLUMN_ENTRY(19, m_field19)
    COLUMN_ENTRY(20, m_field20)
    COLUMN_ENTRY(21, m_field21)
  END_COLUMN_MAP()
};

// The same as CPolicyIDAccessor::GetSelectByGuidSql
// (support/shared_record_sets.h).
CStringW GetPolicyIdSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto);

// The id of the policy with `guid`, 0 when there is none.
LONG GetPolicyIdByGuid(const GUID& guid, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// Makes `policy` the default policy: the one row of USysTable9 is updated,
// or inserted when the table is empty. Throws Qub::OLEDB::ExceptionDB.
void SetDefaultPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy);
