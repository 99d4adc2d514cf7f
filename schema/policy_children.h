// The routines of a policy's child tables and of the catalogues that policy
// links name: select by policy, copy from a base policy, delete, insert the
// record as a new row, and the typed setters of encrypted columns.
//
// The accessors of the Windows switches, file-type rules, link tables, file
// types, extensions, service ports and the filter schedule are declared in
// schema/policy_accessors.h and schema/directory_accessors.h; their
// routines are the static members of the *Table classes below. The process,
// device and work-time tables carry theirs as members (schema/
// policy_info_accessors.h, schema/engine_accessors.h).
//
// Every routine that runs a statement runs it through the record set it is
// given (Open without binding), so on that record set's session and inside
// the caller's transaction; it closes what the record set had open. Ids are
// pasted as decimal text; texts held by a record are bound as parameters.
// Database failures are thrown as Qub::OLEDB::ExceptionDB, cipher failures
// as Qub::ExceptionCrypto. No routine checks that an id exists. One thread
// at a time per record set and cipher context.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "schema/directory_accessors.h"
#include "schema/policy_accessors.h"
#include "support/record_set.h"

namespace Qub::Schema {

template <class T>
using RecordSet = Qub::OLEDB::IOLEDBRecordSet<T>;

// Windows restriction switches (USysTable33).
struct SystemPolicyTable {
  static CStringW GetSelectByPolicySql(LONG policy);
  // The switch row of the policy with `policyGuid` (all eight columns).
  static CStringW GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto);
  // The switch row of the policy that applies to the user `sid`: the policy
  // of the group that holds a user row with that SID, else the default
  // policy. No row without a default policy row (USysTable9).
  static CStringW GetSelectByUserSql(const CStringW& sid, CColumnCrypto* crypto);
  // Writes the record's columns that are not DBSTATUS_S_IGNORE (Field2 as
  // decimal, the switches as their cipher text) into every row of `policy`,
  // in one UPDATE run through the record set (which it closes). Throws
  // Qub::ExceptionCrypto when a column to be written holds no cipher text,
  // Qub::OLEDB::ExceptionDB when the statement fails (also when no column
  // is to be written).
  static void UpdateByPolicy(RecordSet<CSystemPolicyAccessor>& recordSet, LONG policy);
  // Gives `newPolicy` a copy of the switches of `basePolicy`.
  static void GetCopyFromBasePolicySql(RecordSet<CSystemPolicyAccessor>& recordSet, LONG newPolicy, LONG basePolicy);
  static void DeleteByPolicy(RecordSet<CSystemPolicyAccessor>& recordSet, LONG policy);
  // Inserts the record's policy id and six switches as a new row.
  static void InsertRow(RecordSet<CSystemPolicyAccessor>& recordSet);
  // Encrypt one switch into its column (status DBSTATUS_S_OK).
  static RecordSet<CSystemPolicyAccessor>& SetBlockTaskManager(RecordSet<CSystemPolicyAccessor>& recordSet, LONG value);
  static RecordSet<CSystemPolicyAccessor>& SetBlockRegistryEditor(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                  LONG value);
  static RecordSet<CSystemPolicyAccessor>& SetBlockControlPanel(RecordSet<CSystemPolicyAccessor>& recordSet, LONG value);
  static RecordSet<CSystemPolicyAccessor>& SetBlockRunProgram(RecordSet<CSystemPolicyAccessor>& recordSet, LONG value);
  static RecordSet<CSystemPolicyAccessor>& SetBlockStartSearch(RecordSet<CSystemPolicyAccessor>& recordSet, LONG value);
  static RecordSet<CSystemPolicyAccessor>& SetBlockNetwork(RecordSet<CSystemPolicyAccessor>& recordSet, LONG value);
  // Every switch off.
  static void SetDefaults(RecordSet<CSystemPolicyAccessor>& recordSet);
};

// File-type rules of the policies (USysTable31).
struct FileTypesInPolicyTable {
  static CStringW GetSelectByPolicyAndTypeSql(LONG policy, LONG fileType);
};

// Links policy to extension (USysTable21) and to service port (USysTable23).
// Mind the order of GetDeleteOneSql: the linked item's id first, then the
// policy id.
struct PolicyExtensionTable {
  static void GetCopyFromBasePolicySql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void GetDeleteByPolicySql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG policy);
  static void GetDeleteOneSql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG extension, LONG policy);
};
struct PolicyPortsTable {
  static void GetCopyFromBasePolicySql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG newPolicy, LONG basePolicy);
  static void GetDeleteByPolicySql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG policy);
  static void GetDeleteOneSql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG port, LONG policy);
};

// File extensions (USysTable20).
struct ExtensionTable {
  static constexpr int kMaxName = 64;
  static void DeleteById(RecordSet<CExtensionAccessor>& recordSet, LONG id);
  // Inserts the record's file type, extension and description id.
  static void InsertRow(RecordSet<CExtensionAccessor>& recordSet);
  // Stores the zero-terminated `name`, cut to its first 64 characters.
  static RecordSet<CExtensionAccessor>& SetName(RecordSet<CExtensionAccessor>& recordSet, const char16_t* name);
};

// File types (USysTable19).
struct FileTypesTable {
  static void DeleteById(RecordSet<CFileTypesAccessor>& recordSet, LONG id);
  static void InsertRow(RecordSet<CFileTypesAccessor>& recordSet);
  static RecordSet<CFileTypesAccessor>& SetContentType(RecordSet<CFileTypesAccessor>& recordSet, LONG value);
};

// Service ports (USysTable22).
struct ServicePortsTable {
  static void InsertRow(RecordSet<CServicePortsAccessor>& recordSet);
  static RecordSet<CServicePortsAccessor>& SetPort(RecordSet<CServicePortsAccessor>& recordSet, LONG port);
};

// The filter schedule (USysTable25): day, from, to in Field2 to Field4.
struct FilterTimesTable {
  static void InsertRow(RecordSet<CFilterTimesAccessor>& recordSet);
};

}  // namespace Qub::Schema
