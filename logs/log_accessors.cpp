/*
 * Builds and runs the SQL of the log tables: the URL, terms and traffic logs and the list of
 * blocked URLs. The date helpers write each limit into a statement in the form its table is
 * compared with: seconds for the URL log, date text for the terms and traffic logs. User names
 * stay outside the statement text as parameter ?1, bound when it is opened. Counts go through the
 * two GetRowCountWhere overloads at the end, except the one by URL, which reads its own record
 * set.
 */
#include "logs/log_accessors.h"

#include <algorithm>
#include <cstring>

#include "logs/log_time.h"
#include "schema/encrypted_columns.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

using Qub::Schema::ColumnText;
using Qub::Schema::Decimal;
using Qub::Schema::EncryptedText;
using Qub::Schema::Fill;
using Qub::Schema::OpenWithTexts;
using Qub::Schema::RunBound;
using Qub::Logs::LogSecondsFromDate;
using Qub::Logs::TermDateText;
using Qub::Logs::TrafficDateText;

namespace {

// `text` with ?DATE1 and ?DATE2 replaced by `first` and `second`.
CStringW WithDates(const char16_t* text, const CStringW& first, const CStringW& second) {
  CStringW result = text;
  Fill(result, u"?DATE1", first);
  Fill(result, u"?DATE2", second);
  return result;
}

// For texts with the single placeholder ?DATE. That name is also the start of ?DATE1 and ?DATE2,
// so a text with the numbered pair belongs in WithDates.
CStringW WithDate(const char16_t* text, const CStringW& date) {
  CStringW result = text;
  Fill(result, u"?DATE", date);
  return result;
}

}  // namespace

// The user is not written into the text: ?1 stays open, and whoever runs the statement must bind
// the name, as OpenByUser does.
CStringW& CLogUrlAccessor::GetSelectByUserSql(CStringW& result, const CStringW& /*user*/) {
  result =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12 FROM USysTable12 "
      u"WHERE Field2=?1";
  return result;
}

void CLogUrlAccessor::OpenByUser(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& recordSet, const CStringW& user) {
  CStringW sql;
  OpenWithTexts(recordSet, GetSelectByUserSql(sql, user), {user});
}

LONG CLogUrlAccessor::CountNotSent(Qub::OLEDB::OLEDBSession& session) {
  return GetRowCountWhere(session, u"USysTable12", u"Field10='0'");
}

LONG CLogUrlAccessor::CountByDate(Qub::OLEDB::OLEDBSession& session, DATE date1, DATE date2) {
  return GetRowCountWhere(session, u"USysTable12",
                          WithDates(u"(Field9>='?DATE1') AND (Field9<='?DATE2')", Decimal(LogSecondsFromDate(date1)),
                                    Decimal(LogSecondsFromDate(date2))));
}

// Both ends are inclusive, so a row logged in the same second as either date is selected. The
// newest rows come first.
CStringW& CLogUrlAccessor::GetSelectByDateSql(CStringW& result, DATE date1, DATE date2) {
  result = WithDates(
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12 FROM USysTable12 "
      u"WHERE (Field9>=?DATE1) AND (Field9<=?DATE2) ORDER BY Field9 DESC",
      Decimal(LogSecondsFromDate(date1)), Decimal(LogSecondsFromDate(date2)));
  return result;
}

// Deletes the dependent rows of USysTable18 first, because they are found through the ids of the
// USysTable12 rows about to go. In the reverse order the subquery would find no old rows and the
// dependents would stay behind. Both statements share one text of the limit, so they cut at the
// same second.
void CLogUrlAccessor::DeleteBefore(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& table, DATE date) {
  const CStringW seconds = Decimal(LogSecondsFromDate(date));
  RunBound(table, WithDate(u"DELETE FROM USysTable18 WHERE Field2 IN (SELECT Field1 FROM USysTable12 WHERE "
                           u"(Field9<?DATE))",
                           seconds));
  RunBound(table, WithDate(u"DELETE FROM USysTable12 WHERE (Field9<?DATE)", seconds));
}

// The new value is taken from the m_sent field of the record set, which the caller sets
// beforehand. Rows already marked are left alone by Field10='0', and a row exactly at the date
// stays unsent. The condition is appended as it stands, so it must be empty or begin with " AND ";
// a time column named in it must be Field9 here.
void CLogUrlAccessor::MarkSentBefore(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& table, DATE date,
                                     const CStringW& condition) {
  RunBound(table, CStringW(u"UPDATE USysTable12 SET Field10=") + Decimal(table.m_sent.value) +
                      WithDate(u" WHERE Field10='0' AND (Field9<?DATE)", Decimal(LogSecondsFromDate(date))) +
                      condition);
}

// The same range and order as the full URL log, without Fields 2, 6, 8 and 10. The column order
// must agree with the bindings of this accessor.
CStringW& CShortLogUrlAccessor::GetSelectByDateSql(CStringW& result, DATE date1, DATE date2) {
  result = WithDates(
      u"SELECT Field1,Field3,Field4,Field5,Field7,Field9,Field11,Field12 FROM USysTable12 WHERE (Field9>=?DATE1) AND "
      u"(Field9<=?DATE2) ORDER BY Field9 DESC",
      Decimal(LogSecondsFromDate(date1)), Decimal(LogSecondsFromDate(date2)));
  return result;
}

LONG CLogTermsAccessor::CountNotSent(Qub::OLEDB::OLEDBSession& session) {
  return GetRowCountWhere(session, u"USysTable13", u"Field8='0'");
}

void CLogTermsAccessor::DeleteBefore(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& table, DATE date) {
  RunBound(table, WithDate(u"DELETE FROM USysTable13 WHERE (Field7<'?DATE')", TermDateText(date)));
}

// Works like the mark of the URL log, but the sent flag is Field8 and the time column is Field7,
// so a condition passed in must be built over Field7.
void CLogTermsAccessor::MarkSentBefore(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& table, DATE date,
                                       const CStringW& condition) {
  RunBound(table, CStringW(u"UPDATE USysTable13 SET Field8=") + Decimal(table.m_sent.value) +
                      WithDate(u" WHERE Field8='0' AND (Field7<?DATE)", TermDateText(date)) + condition);
}

// Unlike the URL log, traffic rows come oldest first.
CStringW& CLogTrafficAccessor::GetSelectByDateSql(CStringW& result, DATE date1, DATE date2) {
  result = WithDates(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable26 WHERE (Field2>='?DATE1') AND "
                     u"(Field2<='?DATE2') ORDER BY Field2",
                     TrafficDateText(date1), TrafficDateText(date2));
  return result;
}

LONG CLogTrafficAccessor::CountByDate(Qub::OLEDB::OLEDBSession& session, DATE date1, DATE date2) {
  return GetRowCountWhere(session, u"USysTable26",
                          WithDates(u"(Field2>='?DATE1') AND (Field2<='?DATE2')", TrafficDateText(date1),
                                    TrafficDateText(date2)));
}

CStringW& CLogTrafficUserAccessor::GetSelectByUserAndDateSql(CStringW& result, DATE date1, DATE date2) {
  result = WithDates(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable27 WHERE (Field2=?1) AND "
                     u"(Field3>='?DATE1') AND (Field3<='?DATE2') ORDER BY Field3",
                     TrafficDateText(date1), TrafficDateText(date2));
  return result;
}

void CLogTrafficUserAccessor::OpenByUserAndDate(Qub::OLEDB::IOLEDBRecordSet<CLogTrafficUserAccessor>& recordSet,
                                                const CStringW& user, DATE date1, DATE date2) {
  CStringW sql;
  OpenWithTexts(recordSet, GetSelectByUserAndDateSql(sql, date1, date2), {user});
}

// Uses the same filter as GetSelectByUserAndDateSql, so the count matches the rows
// OpenByUserAndDate would give. Filling the dates leaves ?1 in place for the user, who is bound as
// the only text.
LONG CLogTrafficUserAccessor::CountByUserAndDate(Qub::OLEDB::OLEDBSession& session, const CStringW& user,
                                                 DATE date1, DATE date2) {
  return GetRowCountWhere(session, u"USysTable27",
                          WithDates(u"(Field2=?1) AND (Field3>='?DATE1') AND (Field3<='?DATE2')",
                                    TrafficDateText(date1), TrafficDateText(date2)),
                          {user});
}

CStringW& CLogTermsAccessor::GetSelectByUserSql(CStringW& result, const CStringW& /*user*/) {
  result = u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9 FROM USysTable13 WHERE Field2=?1";
  return result;
}

void CLogTermsAccessor::OpenByUser(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& recordSet, const CStringW& user) {
  CStringW sql;
  OpenWithTexts(recordSet, GetSelectByUserSql(sql, user), {user});
}

// The stored column holds encrypted text, so the domain is encrypted too and compared as a whole;
// part of a stored URL does not match. This relies on equal texts encrypting to equal results
// under the same key.
LONG CLastBlockedURLAccessor::CountByUrl(const CStringW& domain, Qub::OLEDB::OLEDBSession& session,
                                         CColumnCrypto* crypto) {
  CStringW sql = u"SELECT COUNT(*) FROM USysTable24 WHERE Field2='?URL'";
  Fill(sql, u"?URL", EncryptedText(crypto, domain));
  Qub::OLEDB::OLEDBDynamicRecordSet recordSet(session, sql.c_str());
  const HRESULT hr = recordSet.MoveFirst();
  if (hr == DB_S_ENDOFROWSET) return 0;
  // The end of the rowset has already been answered with 0, so any other result but S_OK is raised
  // as an error, other success codes included.
  if (hr != S_OK) throw Qub::OLEDB::ExceptionDB(hr, recordSet.m_spRowset, IID_IRowset);
  const VARIANT* value = recordSet.GetValue(1);
  if (value == nullptr) return 0;
  // Converts a copy, so the value held by the record set keeps its type. A count that cannot be
  // read as a 32-bit integer gives 0, just like a missing value.
  CComVariant count(*value);
  if (FAILED(count.ChangeType(VT_I4))) return 0;
  return count.lVal;
}

// Encrypts into the bound column buffer that InsertRecord later reads. The return value passes on
// whether that worked, so check it before inserting.
bool CLastBlockedURLAccessor::SetUrl(const char16_t* text, int length) {
  return Qub::SetEncryptedChars<1677>(m_pCrypto, text, length, m_url);
}

bool CLastBlockedURLAccessor::SetUserSid(const char16_t* text, int length) {
  return Qub::SetEncryptedChars<359>(m_pCrypto, text, length, m_sid);
}

// Stores what SetUrl and SetUserSid left in the buffers, so both must have been called first. The
// order of the texts matters: the first ? is the URL in Field2, which CountByUrl searches, and the
// second is the SID in Field3.
void CLastBlockedURLAccessor::InsertRecord(Qub::OLEDB::IOLEDBRecordSet<CLastBlockedURLAccessor>& recordSet) {
  // Bound, not pasted between quotes: the buffers are no proof of holding
  // Base64 only.
  const CStringW url = ColumnText(recordSet.m_url.value);
  const CStringW sid = ColumnText(recordSet.m_sid.value);
  RunBound(recordSet, u"INSERT INTO USysTable24 (Field2,Field3) VALUES(?,?)", {url, sid});
}

void CLastBlockedURLAccessor::DeleteById(Qub::OLEDB::IOLEDBRecordSet<CLastBlockedURLAccessor>& recordSet, LONG id) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable24 WHERE Field1=") + Decimal(id));
}

// Cuts the name to kMaxUserName characters, so the buffer needs room for one more, the terminator.
// The length is in bytes and leaves the terminator out: a name of 3 characters gives 6.
void CLogTrafficUserAccessor::SetUserName(const CStringW& name) {
  const std::size_t n = std::min<std::size_t>(name.size(), kMaxUserName);
  std::memcpy(m_username.value, name.data(), n * sizeof(char16_t));
  m_username.value[n] = 0;
  m_username.status = DBSTATUS_S_OK;
  m_username.length = n * sizeof(char16_t);
}

// Passes the filter along as part of the table name, for example "USysTable12 WHERE Field10='0'".
// The condition must not be empty, and it is used as written, so text from outside belongs in the
// overload that binds it.
LONG GetRowCountWhere(Qub::OLEDB::OLEDBSession& session, const CStringW& table, const CStringW& condition) {
  return GetRowCount(session, table + u" WHERE " + condition);
}

LONG GetRowCountWhere(Qub::OLEDB::OLEDBSession& session, const CStringW& table, const CStringW& condition,
                      std::initializer_list<std::u16string_view> texts) {
  const CStringW statement = CStringW(u"SELECT COUNT(*) AS LEN FROM ") + table + u" WHERE " + condition;
  Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> recordSet(session, false);
  ULONG ordinal = 1;
  // Ordinals start at 1, so the first text answers ?1, and the texts must be given in that order.
  // They are set before the command is opened, because opening it runs the statement with them.
  for (std::u16string_view text : texts) recordSet.SetParameterText(ordinal++, text);
  recordSet.OpenCommand(statement.c_str());
  // The single LONG column of the identity accessor receives the count here, so m_id is a number
  // of rows, not an id.
  return recordSet.MoveFirst() ? recordSet.m_id.value : 0;
}
