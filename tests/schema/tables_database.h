// A database of the shipped schema for the table-routine tests, with a
// session and a cipher context on it and writers that fill it through the
// project's own accessors. Rows for which the project has no writer (the
// category links of the URL cache, the action flag the system never
// writes) are set directly through SQLite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/com/unicode.h"
#include "schema/directory_tables.h"
#include "schema/encrypted_columns.h"
#include "schema/engine_accessors.h"
#include "schema/policy_children.h"
#include "schema/policy_info_accessors.h"
#include "schema/policy_row.h"
#include "schema/settings_row.h"
#include "schema/strings.h"
#include "support/shared_record_sets.h"
#include "tests/schema/cipher_database.h"

namespace kalvex::test {

using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;

// The Add writers insert one row and then return the greatest key of the table as the new one.
// This holds while keys grow and nothing else inserts between the two steps. The returned keys
// feed the next writer: a policy goes into a group, a group into a user, a category into cache
// links.
class TablesDatabase : public CipherDatabase {
 protected:
  // The greatest key of `table`, read through the shared one-integer view.
  LONG MaxId(const std::string& table) {
    // The table name is pasted in because SQL cannot bind a table name as a parameter.
    const CStringW sql = platform::com::Utf8ToUtf16("SELECT MAX(Field1) FROM " + table);
    OLEDBRecordSet<CLastIdentityAccessor> recordSet(m_session, sql.c_str());
    return recordSet.MoveFirst() ? recordSet.m_id.value : 0;
  }

  void InsertSettingsRow(LONG locality = 2) {
    OLEDBCryptoRecordTable<CManagerVrelAccessor> table(m_session, &m_crypto);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetDefaults(1, Stop, locality, false, WindowsIdentification);
    // The qualified name selects the accessor's own InsertRow, even where the record table has a
    // method of that name.
    table.CManagerVrelAccessor::InsertRow();
  }

  // An action; `field7` is the flag the system reads but never writes.
  LONG AddAction(LONG allow, LONG monitor, LONG field7 = 0, const CStringW& description = u"known",
                 const CStringW& localized = u"известный") {
    OLEDBCryptoRecordTable<CActionAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    Qub::Schema::ActionTable::SetAllow(table, allow);
    Qub::Schema::ActionTable::SetMonitoring(table, monitor);
    Qub::SetEncryptedStringTruncated<1023>(&m_crypto, description, table.m_description);
    Qub::SetEncryptedStringTruncated<1023>(&m_crypto, localized, table.m_descriptionLocalized);
    Qub::Schema::ActionTable::InsertRow(table);
    const LONG id = MaxId("USysTable5");
    // Has to follow the insert, since the WHERE clause needs the new key. It runs for the default
    // too, so the column then holds an encrypted 0.
    Exec("UPDATE USysTable5 SET Field7='" + EncInt(field7) + "' WHERE Field1=" + std::to_string(id));
    return id;
  }

  // The parameters are not in field order: nameString comes last but goes to m_field4, and
  // notFound goes to m_field9.
  LONG AddPolicy(LONG known, LONG unknown, LONG notFound = 0, LONG allowCookies = 1, LONG nameString = 0) {
    OLEDBCryptoRecordTable<CPolicyAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_field2.value = known;
    table.m_field3.value = unknown;
    table.m_field4.value = nameString;
    table.m_field9.value = notFound;
    table.SetAllowCookies(allowCookies).SetDenyBanner(0);
    table.CPolicyAccessor::InsertRow();
    return MaxId("USysTable4");
  }

  // Adds a row and does not replace an earlier one, so a test should call it once.
  void SetDefaultPolicy(LONG policy) {
    OLEDBCryptoRecordTable<CDefaultPolicyAccessor> table(m_session, &m_crypto);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_id.value = policy;
    // SetAllStatus has just marked the column as ignored; without this line the insert would leave
    // the policy out.
    table.m_id.status = DBSTATUS_S_OK;
    table.InsertRow();
  }

  LONG AddGroup(LONG policy, const CStringW& name = u"group") {
    OLEDBCryptoRecordTable<CGroupAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy.value = policy;
    Qub::Schema::GroupTable::SetName(table, name);
    Qub::Schema::GroupTable::InsertRow(table);
    return MaxId("USysTable3");
  }

  // A group of 0 means that the user is in no group; the lookups then use the default policy.
  LONG AddUser(const CStringW& sid, LONG group, const CStringW& name = u"user") {
    OLEDBCryptoRecordTable<CUserAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idGroup.value = group;
    Qub::Schema::UserTable::SetSid(table, sid);
    Qub::Schema::UserTable::SetName(table, name);
    Qub::Schema::UserTable::InsertRow(table);
    return MaxId("USysTable10");
  }

  // Returns the key of the row, not the category number: links refer to the key, and the number is
  // stored only as cipher text.
  LONG AddCategory(LONG number, LONG nameString = 0) {
    OLEDBCryptoRecordTable<CCategoryAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // EncryptInt writes into the column's buffer and returns the length, which must be stored
    // along with it.
    table.m_number.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&number, table.m_number.value, 45));
    table.m_idString.value = nameString;
    Qub::Schema::CategoryTable::InsertRow(table);
    return MaxId("USysTable7");
  }

  void AllowCategory(LONG policy, LONG category) {
    OLEDBRecordTable<CPolicyCategoryAccessor> table(m_session);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // Replaces the whole column, so the value and the OK status are set together after the ignore
    // above. The links are plain integers, which is why this table needs no cipher context.
    table.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
    table.m_idLinked = {category, DBSTATUS_S_OK, 0};
    table.InsertRow();
  }

  // A URL-cache entry written through the cache's record table, with its
  // category links.
  LONG AddCacheEntry(const CStringW& host, LONG type, std::initializer_list<LONG> categories = {},
                     double written = 46000.5) {
    OLEDBCryptoRecordTable<CCacheUrlAccessor> table(m_session, &m_crypto);
    table.OpenCommand(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable15");
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    Qub::SetEncryptedString<1677>(&m_crypto, host, table.m_url);
    table.m_time.length = static_cast<DBLENGTH>(m_crypto.EncryptDouble(&written, table.m_time.value, 52));
    // Encrypting into the buffer does not touch the status, and the insert skips a column still
    // marked as ignored. Field1 stays ignored on purpose, so that the database assigns the key.
    table.m_time.status = DBSTATUS_S_OK;
    table.m_type.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&type, table.m_type.value, 45));
    table.m_type.status = DBSTATUS_S_OK;
    table.InsertRow();
    const LONG id = MaxId("USysTable15");
    // The links carry the key of the entry and can be written only once it is known.
    for (LONG category : categories) {
      Exec("INSERT INTO USysTable16 (Field1,Field2) VALUES(" + std::to_string(id) + "," + std::to_string(category) +
           ")");
    }
    return id;
  }

  LONG AddListEntry(const CStringW& url, LONG type, LONG policy, double start = 0.0, double stop = 0.0) {
    OLEDBCryptoRecordTable<CListUrlAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    CListUrlAccessor::SetUrl(table, url);
    // Only value and length are set from here on: CListUrlAccessor::InsertRow writes these columns
    // although their status is still ignore, unlike the plain InsertRow used for the cache. A
    // start or stop of 0.0 is stored as an encrypted zero and means that no such limit is set.
    table.m_type.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&type, table.m_type.value, 45));
    table.m_start.length = static_cast<DBLENGTH>(m_crypto.EncryptDouble(&start, table.m_start.value, 52));
    table.m_stop.length = static_cast<DBLENGTH>(m_crypto.EncryptDouble(&stop, table.m_stop.value, 52));
    table.m_idPolicy.value = policy;
    CListUrlAccessor::InsertRow(table);
    return MaxId("USysTable17");
  }
};

}  // namespace kalvex::test
