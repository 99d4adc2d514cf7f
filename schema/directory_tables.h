// The routines of the directory tables: user groups, users, actions,
// categories with their policy links, and search terms. The accessors are
// declared in schema/directory_accessors.h and schema/policy_accessors.h;
// their routines are the static members of the *Table classes below.
//
// Every routine that runs a statement runs it through the record set it is
// given (Open without binding), so on that record set's session and inside
// the caller's transaction; it closes what the record set had open. Ids are
// pasted as decimal text, fresh cipher text of the record set's context
// between quotes; texts held by a record are bound as parameters. Database
// failures are thrown as Qub::OLEDB::ExceptionDB, cipher failures as
// Qub::ExceptionCrypto. No routine checks that an id exists. One thread at
// a time per record set and cipher context.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "schema/directory_accessors.h"
#include "schema/policy_accessors.h"
#include "support/record_set.h"

namespace Qub::Schema {

template <class T>
using DirectoryRecordSet = Qub::OLEDB::IOLEDBRecordSet<T>;

// User groups (USysTable3).
struct GroupTable {
  static constexpr int kMaxName = 1023;
  // Moves every group of `removedPolicy` to `defaultPolicy`.
  static void GetReassignPolicySql(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG removedPolicy,
                                   LONG defaultPolicy);
  static void GetDeleteSql(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG group);
  // Inserts the record's policy id and name as a new group.
  static void InsertRow(DirectoryRecordSet<CGroupAccessor>& recordSet);
  // Writes the columns of the record not marked DBSTATUS_S_IGNORE (policy
  // id, name) into the group `group`. With neither marked the statement has
  // an empty SET list, which the database rejects (ExceptionDB).
  static void UpdateRow(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG group);
  // Stores `name`, cut to its first 1023 characters.
  static DirectoryRecordSet<CGroupAccessor>& SetName(DirectoryRecordSet<CGroupAccessor>& recordSet,
                                                     const CStringW& name);
};

// Users (USysTable10), found by the cipher text of their SID.
struct UserTable {
  static constexpr int kMaxSid = 99;
  static constexpr int kMaxName = 255;
  // The selection of the user rows whose SID is `sid`, character for
  // character.
  static CStringW GetSelectBySidSql(const CStringW& sid, CColumnCrypto* crypto);
  static CStringW GetSelectByGroupSql(LONG group);
  // The selection of every user row of every group bound to the policy
  // with `policyGuid`, in the order of the join.
  static CStringW GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto);
  static void GetDeleteSql(DirectoryRecordSet<CUserAccessor>& recordSet, LONG user);
  static void GetDeleteByGroupSql(DirectoryRecordSet<CUserAccessor>& recordSet, LONG group);
  // Inserts the record's SID, group id and name as a new user.
  static void InsertRow(DirectoryRecordSet<CUserAccessor>& recordSet);
  // Stores `sid` whole. A SID text of more than 99 characters does not fit
  // the column: it is refused with _com_error(E_INVALIDARG) and the record
  // is left as it was, since a cut SID would never be found again by the
  // full text (and the same user could be added a second time).
  static DirectoryRecordSet<CUserAccessor>& SetSid(DirectoryRecordSet<CUserAccessor>& recordSet, const CStringW& sid);
  // Stores `name`, cut to its first 255 characters.
  static DirectoryRecordSet<CUserAccessor>& SetName(DirectoryRecordSet<CUserAccessor>& recordSet,
                                                    const CStringW& name);
};

// Filtering actions (USysTable5).
struct ActionTable {
  static LONG CountRows(Qub::OLEDB::OLEDBSession& session);
  // Inserts the record's allow and monitoring flags and both descriptions.
  static void InsertRow(DirectoryRecordSet<CActionAccessor>& recordSet);
  static DirectoryRecordSet<CActionAccessor>& SetAllow(DirectoryRecordSet<CActionAccessor>& recordSet, LONG value);
  static DirectoryRecordSet<CActionAccessor>& SetMonitoring(DirectoryRecordSet<CActionAccessor>& recordSet, LONG value);
};

// Categories (USysTable7).
struct CategoryTable {
  // Inserts the record's encrypted category number and name string id.
  static void InsertRow(DirectoryRecordSet<CCategoryAccessor>& recordSet);
};

// Links policy to category (USysTable6). Mind the order of
// GetDeleteOneSql: the category id first, then the policy id.
struct PolicyCategoryTable {
  static void GetCopyFromBasePolicySql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void GetDeleteByPolicySql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG policy);
  static void GetDeleteOneSql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG category, LONG policy);
  // Deletes every policy link of the category whose number is `cuid`.
  static void GetDeleteByCuidSql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG cuid,
                                 CColumnCrypto* crypto);
};

// Search terms (USysTable8).
struct TermsTable {
  static void GetDeleteByCategorySql(DirectoryRecordSet<CTermsAccessor>& recordSet, LONG category);
  // Inserts the record's term and category id.
  static void InsertRow(DirectoryRecordSet<CTermsAccessor>& recordSet);
};

}  // namespace Qub::Schema
