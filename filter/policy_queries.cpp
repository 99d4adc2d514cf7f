#include "filter/policy_queries.h"

#include <cmath>

#include "platform/com/date.h"
#include "platform/com/guid.h"
#include "schema/engine_accessors.h"
#include "schema/policy_info_accessors.h"
#include "schema/policy_row.h"
#include "schema/statement_text.h"
#include "schema/url_lists.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

namespace filter {
namespace {

using Qub::Schema::Decimal;
using Qub::Schema::EncryptedShort;
using Qub::Schema::EncryptedText;
using Qub::Schema::Fill;

// `head` followed by the user-policy sub-select for the encrypted `sid`.
CStringW WithUserPolicy(const char16_t* head, const CStringW& sid, CColumnCrypto& crypto) {
  CStringW sql = CStringW(head) + Qub::Schema::kUserPolicySubquery;
  return Fill(sql, u"?USID", EncryptedText(&crypto, sid));
}

LONG DecryptFlag(CColumnCrypto& crypto, const char* text) {
  LONG value = 0;
  crypto.Decrypt(text, value);
  return value;
}

GUID DecryptGuid(CColumnCrypto& crypto, const char* text) {
  CStringW plain;
  crypto.DecryptStr(plain, text);
  return platform::com::GuidFromText(plain);
}

// An OLE DATE as the statements take it: 17 significant digits.
CStringW DateText(DATE value) { return Qub::DoubleToString(value, 17); }

// The number of a sum column: 0 for NULL (no row in the period).
std::uint64_t SumValue(const Qub::OLEDB::R8Column& column) {
  if (column.status == DBSTATUS_S_ISNULL || column.value <= 0) return 0;
  return static_cast<std::uint64_t>(column.value);
}

}  // namespace

CStringW BuildUserPolicySql(const CStringW& sid, CColumnCrypto& crypto) {
  return WithUserPolicy(
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,"
      u"Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM USysTable4 WHERE Field1 IN ",
      sid, crypto);
}

void LoadPolicyInfo(FilterPolicyInfo& info, CPolicyAccessor& row, CColumnCrypto& crypto) {
  FilterPolicyInfo loaded;
  loaded.m_policyId = row.m_field1.value;
  loaded.m_guid = DecryptGuid(crypto, row.m_field18.value);
  loaded.m_guidBase = DecryptGuid(crypto, row.m_field19.value);
  loaded.m_denyBanner = DecryptFlag(crypto, row.m_field6.value) == 1;
  loaded.m_allowCookies = DecryptFlag(crypto, row.m_field7.value) == 1;
  loaded.m_postQuery = DecryptFlag(crypto, row.m_field11.value) == 1;
  loaded.m_viewHtmlInfo = DecryptFlag(crypto, row.m_field10.value) == 1;
  loaded.m_processingUrl = DecryptFlag(crypto, row.m_field12.value) == 1;
  loaded.m_contentFiltering = DecryptFlag(crypto, row.m_field14.value) == 1;
  loaded.m_stealthMode = DecryptFlag(crypto, row.m_field17.value) == 1;
  loaded.m_dynamicFiltration = DecryptFlag(crypto, row.m_field13.value);
  crypto.DecryptStr(loaded.m_textOnBlockPage, row.m_field15.value);
  crypto.DecryptStr(loaded.m_urlRedirect, row.m_field16.value);
  info = std::move(loaded);
}

LONG CountPolicyTerms(Qub::OLEDB::OLEDBSession& session, LONG policy) {
  return GetRowCount(session, CStringW(u"USysTable8 WHERE Field3 NOT IN (SELECT USysTable6.Field2 FROM USysTable6 "
                                       u"WHERE USysTable6.Field1=") +
                                  Decimal(policy) + u")");
}

LONG CountPolicyExtensions(Qub::OLEDB::OLEDBSession& session, LONG policy) {
  return GetRowCount(session, CStringW(u"USysTable20 WHERE Field1 NOT IN (SELECT USysTable21.Field2 FROM USysTable21 "
                                       u"WHERE USysTable21.Field1=") +
                                  Decimal(policy) + u")");
}

LONG CountPolicyFileTypes(Qub::OLEDB::OLEDBSession& session, LONG policy) {
  return GetRowCount(session, CStringW(u"USysTable31 WHERE Field1=") + Decimal(policy));
}

LONG CountPolicyProcesses(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, SHORT access, LONG policy) {
  return GetRowCount(session, CStringW(u"USysTable34 WHERE Field4='") + EncryptedShort(&crypto, access) +
                                  u"' AND Field2=" + Decimal(policy));
}

CStringW BuildPolicyProcessesSql(CColumnCrypto& crypto, SHORT access, LONG policy) {
  CStringW sql(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable34 WHERE (Field4='?ACCESS' AND Field2=?POLICY)");
  Fill(sql, u"?ACCESS", EncryptedShort(&crypto, access));
  return Fill(sql, u"?POLICY", Decimal(policy));
}

CStringW BuildWorkTimesSql(const CStringW& sid, CColumnCrypto& crypto) {
  return WithUserPolicy(
      u"SELECT USysTable2.Field2,USysTable2.Field4,USysTable2.Field5,USysTable2.Field3 FROM USysTable2 WHERE "
      u"USysTable2.Field2 IN ",
      sid, crypto);
}

bool IsInWorkTime(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, const CStringW& sid) {
  const CStringW sql = BuildWorkTimesSql(sid, crypto);
  OLEDBCryptoRecordSet<CWorkTimesAccessor> rows(session, &crypto, sql.c_str());
  if (!rows.MoveFirst()) return false;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const LONG second = now.wHour * 3600 + now.wMinute * 60 + now.wSecond;
  const LONG weekday = (now.wDayOfWeek + 6) % 7;  // Monday 0 .. Sunday 6
  do {
    // Each column is decrypted only once the comparisons before it passed.
    LONG value = 0;
    if (crypto.Decrypt(rows.m_dayOfWeek.value, value) != weekday) continue;
    if (second <= crypto.Decrypt(rows.m_timeFrom.value, value)) continue;
    if (second < crypto.Decrypt(rows.m_timeTo.value, value)) return true;
  } while (rows.MoveNext() == S_OK);
  return false;
}

CStringW BuildTrafficLimitsSql(const CStringW& sid, CColumnCrypto& crypto) {
  return WithUserPolicy(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable28 WHERE Field2 IN ", sid, crypto);
}

CStringW BuildTrafficSumsSql(DATE now) {
  SYSTEMTIME today{};
  VariantTimeToSystemTime(std::floor(now), &today);
  const DATE startDay = std::floor(now);
  // OLE dates count whole calendar days, so a day back is 1.0 back.
  const DATE startWeek = startDay - (today.wDayOfWeek + 6) % 7;
  const DATE startMonth = startDay - (today.wDay - 1);
  CStringW sql(CLogSumTrafficUserAccessor::kDefaultCommand);
  Fill(sql, u"?STARTMONTH", DateText(startMonth));
  Fill(sql, u"?STARTWEEK", DateText(startWeek));
  Fill(sql, u"?STARTDAY", DateText(startDay));
  return Fill(sql, u"?NOW", DateText(now));
}

TrafficSums ReadTrafficSums(Qub::OLEDB::OLEDBSession& session, const CStringW& user, DATE now) {
  Qub::OLEDB::OLEDBRecordSet<CLogSumTrafficUserAccessor> sums(session, false);
  CLogSumTrafficUserAccessor::OpenForUser(sums, BuildTrafficSumsSql(now), user);
  TrafficSums result;
  if (!sums.MoveFirst()) return result;
  result.monthIn = SumValue(sums.m_monthIn);
  result.monthOut = SumValue(sums.m_monthOut);
  result.weekIn = SumValue(sums.m_weekIn);
  result.weekOut = SumValue(sums.m_weekOut);
  result.dayIn = SumValue(sums.m_dayIn);
  result.dayOut = SumValue(sums.m_dayOut);
  return result;
}

LONG CountAllUserProcesses(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, SHORT access) {
  return GetRowCount(session, CStringW(u"USysTable34,USysView1 WHERE USysTable34.Field2=USysView1.Field1 AND "
                                       u"USysTable34.Field4='") +
                                  EncryptedShort(&crypto, access) + u"'");
}

CStringW BuildAllUserProcessesSql(CColumnCrypto& crypto, SHORT access) {
  CStringW sql(CAllProcessesAccessor::kDefaultCommand);
  return Fill(sql, u"?ACCESS", EncryptedShort(&crypto, access));
}

}  // namespace filter
