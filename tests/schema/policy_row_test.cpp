/*
 * Follows a policy row in USysTable4 through insert, lookup by GUID, update, copy from a base
 * policy and delete. InsertBasePolicy writes a fully set row; the tests then act through
 * CPolicyAccessor and read the raw columns with SQL, decrypting where needed. A column's status
 * decides whether an update lists it, while an insert writes all columns. Name and description
 * live in USysTable32 and the policy row keeps only their ids, so the copy tests count strings as
 * well as policies.
 */
#include "schema/policy_row.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/unicode.h"
#include "schema/policy_accessors.h"
#include "schema/strings.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"
#include "tests/schema/settings_database.h"

namespace {

using kalvex::test::SettingsDatabase;
using platform::com::Utf8ToUtf16;
using PolicyTable = OLEDBCryptoRecordTable<CPolicyAccessor>;

// Lower case here, but stored as upper case in braces, which is the form the tests expect after
// decryption.
constexpr GUID kBase = MakeGuid("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
constexpr GUID kCopy = MakeGuid("11111111-2222-4333-8444-555555555555");
// No test gives this GUID to a row, so a lookup or copy by it has to miss.
constexpr GUID kUnknown = MakeGuid("99999999-2222-4333-8444-555555555555");

// Sets a plain integer column and marks it as present. The status is what brings the column into
// the text of GetUpdateSql, so this must follow SetAllStatus, not precede it.
void SetInteger(Qub::OLEDB::I4Column& column, LONG value) {
  column.value = value;
  column.length = 0;
  column.status = DBSTATUS_S_OK;
}

class PolicyRow : public SettingsDatabase {
 protected:
  void SetUp() override {
    SettingsDatabase::SetUp();
    // The argument is the current locality: strings made by a policy copy carry this 2, encrypted,
    // in their Field3.
    InsertSettingsRow(2);
  }

  // A standard policy with every column set, as initialisation writes one.
  LONG InsertBasePolicy() {
    // The strings come first because the policy row needs their ids for Field4 and Field5.
    const LONG name = AddString(u"Стандартная", m_session, &m_crypto);
    const LONG description = AddString(u"Описание", m_session, &m_crypto);
    PolicyTable table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    SetInteger(table.m_field2, 3);
    SetInteger(table.m_field3, 4);
    SetInteger(table.m_field4, name);
    SetInteger(table.m_field5, description);
    SetInteger(table.m_field9, 5);
    // Neighbouring flags get different values where possible, such as 1, 0, 1, so an exchange
    // between adjacent columns shows up. GUID_NULL is stored as the encrypted all-zero GUID text,
    // not as an empty column.
    table.SetGuid(kBase).SetBaseGuid(GUID_NULL).SetDenyBanner(1).SetAllowCookies(0).SetStandard(1);
    table.SetViewHtmlInfo(1).SetPostQuery(0).SetProcessingURL(1).SetDynamicFiltration(7).SetContentFiltering(1);
    table.SetTextOnBlockPage(u"Доступ закрыт").SetUrlRedirect(u"http://example.com/blocked").SetStealthMode(1);
    table.SetStandbyMode(2).SetStandbyTime(45000.25);
    // The qualified name selects the accessor's own InsertRow and bypasses any member of the same
    // name in the record table class.
    table.CPolicyAccessor::InsertRow();
    // Ids grow with each insert, so the maximum is the row just written. Another insert before
    // this query would give the wrong id.
    return std::stol(Query("SELECT MAX(Field1) FROM USysTable4"));
  }

  // Returns the column as stored, which is cipher text for the encrypted ones. Callers decrypt it
  // or compare it directly with another stored value.
  std::string Column(LONG id, const std::string& name) {
    return Query("SELECT " + name + " FROM USysTable4 WHERE Field1=" + std::to_string(id));
  }
  std::u16string StringText(const std::string& id) {
    return DecText(Query("SELECT Field4 FROM USysTable32 WHERE Field2=" + id));
  }
};

TEST_F(PolicyRow, InsertedRowHoldsEveryValueAndIsFoundByGuid) {
  const LONG id = InsertBasePolicy();
  EXPECT_EQ(id, GetPolicyIdByGuid(kBase, m_session, &m_crypto));
  // A missing policy is reported as id 0, not by an exception.
  EXPECT_EQ(0, GetPolicyIdByGuid(kUnknown, m_session, &m_crypto));

  // The statement the lookup runs, through the accessor's own entry point
  // and the older free function alike.
  const CStringW byGuid = CPolicyIDAccessor::GetSelectByGuidSql(kBase, &m_crypto);
  // The lookup compares cipher text inside the database, so it works only while the same GUID text
  // and key give the same cipher text.
  const std::string cipher = EncText(Qub::GuidToString(kBase));
  EXPECT_EQ(u"SELECT Field1 FROM USysTable4 WHERE Field18='" + std::u16string(cipher.begin(), cipher.end()) + u"'",
            std::u16string(byGuid));
  EXPECT_EQ(byGuid, GetPolicyIdSelectByGuidSql(kBase, &m_crypto));
  Qub::OLEDB::OLEDBRecordSet<CPolicyIDAccessor> found(m_session, byGuid.c_str());
  ASSERT_TRUE(found.MoveFirst());
  EXPECT_EQ(id, found.m_id.value);
  // Without a crypto object the builder throws and does not fall back to a search for the plain
  // GUID.
  EXPECT_THROW(CPolicyIDAccessor::GetSelectByGuidSql(kBase, nullptr), Qub::ExceptionCrypto);

  OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto,
                                            CPolicyAccessor::GetSelectByGuidSql(kBase, &m_crypto).c_str());
  ASSERT_TRUE(row.MoveFirst());
  EXPECT_EQ(id, row.m_field1.value);
  EXPECT_EQ(3, row.m_field2.value);
  EXPECT_EQ(4, row.m_field3.value);
  EXPECT_EQ(5, row.m_field9.value);
  EXPECT_EQ(u"Стандартная", StringText(std::to_string(row.m_field4.value)));
  EXPECT_EQ(u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}", DecText(row.m_field18.value));
  EXPECT_EQ(u"{00000000-0000-0000-0000-000000000000}", DecText(row.m_field19.value));
  // The cipher pointers look into the buffers of the current record, so the row must not move
  // while this table is in use.
  struct Flag {
    const char* column;
    const char* cipher;
    LONG expected;
  };
  const Flag kFlags[] = {
      {"Field6", row.m_field6.value, 1},   {"Field7", row.m_field7.value, 0},   {"Field8", row.m_field8.value, 1},
      {"Field10", row.m_field10.value, 1}, {"Field11", row.m_field11.value, 0}, {"Field12", row.m_field12.value, 1},
      {"Field13", row.m_field13.value, 7}, {"Field14", row.m_field14.value, 1}, {"Field17", row.m_field17.value, 1},
  };
  for (const Flag& f : kFlags) {
    SCOPED_TRACE(f.column);
    EXPECT_EQ(f.expected, Dec<LONG>(f.cipher));
    EXPECT_EQ(f.cipher, Column(id, f.column));
  }
  EXPECT_EQ(u"Доступ закрыт", DecText(row.m_field15.value));
  EXPECT_EQ(u"http://example.com/blocked", DecText(row.m_field16.value));
  // The standby mode is encrypted as a SHORT, while the flags above are LONG values; each has to
  // be decrypted at the width it was written.
  EXPECT_EQ(2, Dec<SHORT>(row.m_field20.value));
  // Exact comparison is fine because 45000.25 has an exact binary form.
  EXPECT_EQ(45000.25, Dec<double>(row.m_field21.value));
}

// Only the GUID is set, yet the insert stores 0 for untouched integers and empty text for
// untouched encrypted columns. A single NULL would turn the whole joined result into NULL, so the
// text also shows that none of these columns is NULL.
TEST_F(PolicyRow, InsertWritesEveryColumnMarkedOrNot) {
  PolicyTable table(m_session, &m_crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.SetGuid(kCopy);
  table.CPolicyAccessor::InsertRow();
  EXPECT_EQ("0|0|0|0|0|||||integer", Query("SELECT Field2||'|'||Field3||'|'||Field4||'|'||Field5||'|'||Field9||'|'||"
                                           "Field6||'|'||Field15||'|'||Field21||'|'||Field19||'|'||typeof(Field2) "
                                           "FROM USysTable4"));
}

TEST_F(PolicyRow, UpdateTextListsMarkedColumnsForTheGivenId) {
  PolicyTable table(m_session, &m_crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // Field1 is marked with 99 but must not appear: the row comes from the argument, and an update
  // never rewrites the id.
  SetInteger(table.m_field1, 99);
  SetInteger(table.m_field9, 8);
  EXPECT_EQ(u"UPDATE USysTable4 SET Field9=8 WHERE Field1=5", table.GetUpdateSql(5));

  // Marks stay on the record until they are cleared, so without this Field9 from the first case
  // would show up here as well.
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  SetInteger(table.m_field2, 3);
  table.SetDenyBanner(1);
  EXPECT_EQ(u"UPDATE USysTable4 SET Field2=3,Field6='" + Utf8ToUtf16(EncInt(1)) + u"' WHERE Field1=5",
            table.GetUpdateSql(5));

  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // The setters run in the reverse of column order, and the text still lists Field16 before
  // Field20. The empty redirect is written as an empty column, not encrypted.
  table.SetStandbyMode(1).SetUrlRedirect(u"");
  EXPECT_EQ(u"UPDATE USysTable4 SET Field16='',Field20='" + Utf8ToUtf16(EncShort(1)) + u"' WHERE Field1=5",
            table.GetUpdateSql(5));

  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // With nothing marked the SET list is empty and the database rejects the statement. A caller has
  // to mark at least one column before UpdateRow.
  EXPECT_EQ(u"UPDATE USysTable4 SET  WHERE Field1=5", table.GetUpdateSql(5));
  EXPECT_THROW(table.CPolicyAccessor::UpdateRow(5), Qub::OLEDB::ExceptionDB);
}

TEST_F(PolicyRow, UpdateChangesOnlyMarkedColumnsOfThatRow) {
  const LONG id = InsertBasePolicy();
  const std::string before = Query("SELECT Field2||Field6||Field7||Field15||Field17 FROM USysTable4");
  PolicyTable table(m_session, &m_crypto);
  ASSERT_TRUE(table.Requery(id));
  // Requery loaded the whole row; clearing the marks afterwards leaves just the column set next
  // for the update, so the loaded values are not written back.
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.SetAllowCookies(1);
  table.CPolicyAccessor::UpdateRow(id);
  EXPECT_EQ(1, Dec<LONG>(Column(id, "Field7")));
  // The base row had cookies set to 0. Putting that old cipher text in place of Field7 must
  // rebuild the earlier text, which proves that the other four columns are unchanged.
  EXPECT_EQ(before, Query("SELECT Field2||Field6||'" + EncInt(0) + "'||Field15||Field17 FROM USysTable4"));
}

TEST_F(PolicyRow, TextSettersCutToTheirColumns) {
  struct Case {
    const char* name;
    size_t length;
    bool blockPage;
    size_t stored;
  };
  // The limits are 2047 characters for the block page and 511 for the redirect. Each is tested at
  // the limit and one above it, so 2048 gives 2047 and 512 gives 511.
  const Case kCases[] = {
      {"block page 2047", 2047, true, 2047}, {"block page 2048", 2048, true, 2047},
      {"block page 5000", 5000, true, 2047}, {"redirect 511", 511, false, 511},
      {"redirect 512", 512, false, 511},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    // Letters run through the alphabet and start again after 26, so a shifted text differs from
    // the expected prefix even when its length is right.
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char16_t>(u'a' + i % 26);
    PolicyTable table(m_session, &m_crypto);
    if (c.blockPage) {
      table.SetTextOnBlockPage(text);
      EXPECT_EQ(text.substr(0, c.stored), DecText(table.m_field15.value));
    } else {
      table.SetUrlRedirect(text);
      EXPECT_EQ(text.substr(0, c.stored), DecText(table.m_field16.value));
    }
  }
}

// A copy takes the base's settings but gets its own GUID and its own strings, points back to the
// base and is no longer a standard policy.
TEST_F(PolicyRow, CopyFromBaseTakesItsSettingsWithNewStrings) {
  const LONG base = InsertBasePolicy();
  const std::string strings = Query("SELECT COUNT(*) FROM USysTable32");
  {
    PolicyTable table(m_session, &m_crypto);
    table.GetCopyFromBaseGuidSql(kCopy, kBase, m_session);
  }
  const LONG copy = GetPolicyIdByGuid(kCopy, m_session, &m_crypto);
  ASSERT_GT(copy, base);
  // Two more strings, one for the name and one for the description. The copy does not share the
  // base's ids, so changing its texts cannot change those of the base.
  EXPECT_EQ(std::to_string(std::stoi(strings) + 2), Query("SELECT COUNT(*) FROM USysTable32"));

  const std::string name = Column(copy, "Field4");
  const std::string description = Column(copy, "Field5");
  EXPECT_NE(name, description);
  EXPECT_NE(Column(base, "Field4"), name);
  EXPECT_EQ(u"[indefinite]", StringText(name));
  EXPECT_EQ(u"[indefinite]", StringText(description));
  EXPECT_EQ(2, Dec<LONG>(Query("SELECT Field3 FROM USysTable32 WHERE Field2=" + name))) << "current locality";

  EXPECT_EQ(0, Dec<LONG>(Column(copy, "Field8")));
  // The base's GUID becomes the copy's base GUID, and since equal text encrypts equally, the
  // stored columns can be compared directly.
  EXPECT_EQ(Column(base, "Field18"), Column(copy, "Field19"));
  EXPECT_EQ(u"{11111111-2222-4333-8444-555555555555}", DecText(Column(copy, "Field18")));
  // These are carried over exactly as stored. Field4, Field5, Field8, Field18 and Field19 are left
  // out because the copy sets them anew.
  for (const char* same : {"Field2", "Field3", "Field6", "Field7", "Field9", "Field10", "Field11", "Field12", "Field13",
                           "Field14", "Field15", "Field16", "Field17", "Field20", "Field21"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(Column(base, same), Column(copy, same));
  }
}

TEST_F(PolicyRow, CopyFromUnknownBaseWritesNothing) {
  InsertBasePolicy();
  const std::string strings = Query("SELECT COUNT(*) FROM USysTable32");
  PolicyTable table(m_session, &m_crypto);
  // Caught by hand because the error code and the text matter too: the message has to name the
  // GUID that was not found.
  try {
    table.GetCopyFromBaseGuidSql(kCopy, kUnknown, m_session);
    FAIL() << "no error";
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    EXPECT_EQ(E_INVALIDARG, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"{99999999-2222-4333-8444-555555555555}"));
  }
  // The failed copy must not leave new strings behind that no policy refers to.
  EXPECT_EQ(strings, Query("SELECT COUNT(*) FROM USysTable32"));
  EXPECT_EQ("1", Query("SELECT COUNT(*) FROM USysTable4"));
}

TEST_F(PolicyRow, CopyFailingMidwayLeavesNothingInTheCallersTransaction) {
  InsertBasePolicy();
  // Created after the base policy, whose own insert it would otherwise refuse. From here on
  // strings can still be added, but no policy row.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON USysTable4 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string strings = Query("SELECT COUNT(*) FROM USysTable32");
  // The caller owns the transaction. If the copy committed anything by itself, its new strings
  // would survive the abort and the count below would be higher.
  m_session.BeginTransaction();
  PolicyTable table(m_session, &m_crypto);
  EXPECT_THROW(table.GetCopyFromBaseGuidSql(kCopy, kBase, m_session), Qub::OLEDB::ExceptionDB);
  m_session.AbortTransaction();
  EXPECT_EQ(strings, Query("SELECT COUNT(*) FROM USysTable32"));
  EXPECT_EQ("1", Query("SELECT COUNT(*) FROM USysTable4"));
}

TEST_F(PolicyRow, DeleteRemovesOnlyThatRow) {
  const LONG id = InsertBasePolicy();
  PolicyTable table(m_session, &m_crypto);
  // An id without a row is no error and deletes nothing.
  table.GetDeleteSql(id + 100);
  EXPECT_EQ("1", Query("SELECT COUNT(*) FROM USysTable4"));
  table.GetCopyFromBaseGuidSql(kCopy, kBase, m_session);
  table.GetDeleteSql(id);
  EXPECT_EQ(std::to_string(GetPolicyIdByGuid(kCopy, m_session, &m_crypto)), Query("SELECT Field1 FROM USysTable4"));
}

TEST_F(PolicyRow, DefaultPolicyGuidIsReadBack) {
  const LONG id = InsertBasePolicy();
  // USysTable9 holds the id of the default policy, and the query of CPolicyGUIDAccessor leads from
  // there to that policy's GUID.
  Exec("INSERT INTO USysTable9 VALUES(" + std::to_string(id) + ")");
  OLEDBCryptoRecordSet<CPolicyGUIDAccessor> guid(m_session, &m_crypto, CPolicyGUIDAccessor::kDefaultPolicyGuidSql);
  ASSERT_TRUE(guid.MoveFirst());
  EXPECT_EQ(kBase, guid.GetGuid());

  // Two kinds of bad content are kept apart: text that decrypts but is no GUID gives GUID_NULL,
  // while text that cannot be decrypted throws. Each change needs a Requery, as the record still
  // holds the row read before.
  Exec("UPDATE USysTable4 SET Field18='" + EncText(u"not a guid") + "'");
  ASSERT_TRUE(guid.Requery(0));
  EXPECT_EQ(GUID_NULL, guid.GetGuid());
  // An empty column decrypts to the empty text, which is no GUID either.
  Exec("UPDATE USysTable4 SET Field18=''");
  ASSERT_TRUE(guid.Requery(0));
  EXPECT_EQ(GUID_NULL, guid.GetGuid());
  Exec("UPDATE USysTable4 SET Field18='AAAA'");
  ASSERT_TRUE(guid.Requery(0));
  EXPECT_THROW(guid.GetGuid(), Qub::ExceptionCrypto);
}

}  // namespace
