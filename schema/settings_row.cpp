/*
 * Writes the settings row of USysTable1 and reads single settings back from it. For a new database
 * SetDefaults encrypts the starting values into the record, and InsertRow then turns that record
 * into one INSERT; UpdateRow later carries just the columns marked for writing. The readers open
 * the row afresh on each call, decrypt inside RunReported and assign their outputs last, which is
 * why an error leaves those untouched. The default time of the filter status and the time it is
 * compared with both come from LocalNowInSeconds, so the two ends of a period are on the same
 * local clock.
 */
#include "schema/settings_row.h"

#include <cmath>
#include <memory>

#include "platform/com/date.h"
#include "schema/cipher_literal.h"
#include "schema/reported_call.h"
#include "schema/statement_text.h"
#include "support/conversions.h"

using Qub::Schema::AppendCipherSetClause;
using Qub::Schema::CipherLiteral;
using Qub::Schema::MarkEncrypted;

namespace {

// Stores an empty text in the clear, not the encryption of one. DBSTATUS_S_OK with length 0 stands
// for an empty string, not for NULL.
template <class Column>
void SetEmptyText(Column& column) {
  column.value[0] = 0;
  column.length = 0;
  column.status = DBSTATUS_S_OK;
}

}  // namespace

// `appended` runs through all the clauses and tells the next one whether a comma is due. The
// template arguments repeat the buffer widths declared in the header and have to change together
// with them.
CStringW CManagerVrel_Data_Accessor::GetUpdateSql() const {
  CStringW sql = u"UPDATE USysTable1 SET ";
  bool appended = false;
  AppendCipherSetClause<679>(sql, m_field3, u"Field3", appended);
  AppendCipherSetClause<45>(sql, m_field4, u"Field4", appended);
  AppendCipherSetClause<45>(sql, m_field5, u"Field5", appended);
  AppendCipherSetClause<45>(sql, m_field6, u"Field6", appended);
  // Field9 is a plain number and goes in without quotes or a cipher check: when a clause precedes
  // it and the value is 3, `,Field9=3` is added.
  if (m_field9.status != DBSTATUS_S_IGNORE) {
    if (appended) sql += u',';
    sql += u"Field9=";
    sql += Qub::IntToString(m_field9.value, 10);
    appended = true;
  }
  AppendCipherSetClause<45>(sql, m_field13, u"Field13", appended);
  AppendCipherSetClause<52>(sql, m_field14, u"Field14", appended);
  AppendCipherSetClause<52>(sql, m_field15, u"Field15", appended);
  AppendCipherSetClause<45>(sql, m_field16, u"Field16", appended);
  AppendCipherSetClause<42>(sql, m_field17, u"Field17", appended);
  AppendCipherSetClause<1677>(sql, m_field19, u"Field19", appended);
  AppendCipherSetClause<45>(sql, m_field20, u"Field20", appended);
  AppendCipherSetClause<1677>(sql, m_field21, u"Field21", appended);
  AppendCipherSetClause<45>(sql, m_field22, u"Field22", appended);
  return sql;
}

void CManagerVrel_Data_Accessor::UpdateRow() {
  // The text is complete before Open is called, so an ExceptionCrypto from a bad column leaves the
  // database unchanged.
  const CStringW sql = GetUpdateSql();
  Open(sql.c_str(), false);
}

// Encrypts straight into the column buffers, and MarkEncrypted records each returned length. An
// encryption that yields 0 or less throws midway: the columns before it are then already filled
// while the later ones keep their former content, so the record must not be inserted after a
// throw.
void CManagerVrelAccessor::SetDefaults(LONG serverId, LONG filterStatus, LONG locality, bool safeSearchRedirect,
                                       SHORT identificationMode) {
  CColumnCrypto* crypto = m_pCrypto;
  // Tested before the first column is touched, so a null context leaves the record as it was.
  if (crypto == nullptr) throw Qub::ExceptionCrypto(u"Encrypt Error", -1);
  // The cipher calls take addresses, so even constants need a variable of the type that the call
  // encrypts.
  const BYTE debugLog = 0;
  const LONG clientType = 0x2000003;
  const LONG zero = 0;
  const DATE now = Qub::Schema::LocalNowInSeconds();
  const BYTE safeSearch = safeSearchRedirect ? 1 : 0;

  SetEmptyText(m_field3);
  MarkEncrypted(m_field4, crypto->EncryptByte(&debugLog, m_field4.value));
  MarkEncrypted(m_field5, crypto->EncryptInt(&clientType, m_field5.value, sizeof m_field5.value));
  MarkEncrypted(m_field6, crypto->EncryptInt(&locality, m_field6.value, sizeof m_field6.value));
  // Field9 is the one column set here that is kept as a number; GetInsertSql reads its value
  // alone.
  m_field9.value = serverId;
  m_field9.length = 0;
  m_field9.status = DBSTATUS_S_OK;
  MarkEncrypted(m_field13, crypto->EncryptInt(&filterStatus, m_field13.value, sizeof m_field13.value));
  MarkEncrypted(m_field14, crypto->EncryptInt(&zero, m_field14.value, sizeof m_field14.value));
  // A DATE is a double, days with the time of day as fraction, so it is encrypted as one.
  MarkEncrypted(m_field15, crypto->EncryptDouble(&now, m_field15.value, sizeof m_field15.value));
  MarkEncrypted(m_field16, crypto->EncryptByte(&safeSearch, m_field16.value));
  MarkEncrypted(m_field17, crypto->EncryptShort(&identificationMode, m_field17.value, sizeof m_field17.value));
  SetEmptyText(m_field19);
  MarkEncrypted(m_field20, crypto->EncryptInt(&zero, m_field20.value, sizeof m_field20.value));
  SetEmptyText(m_field21);
  MarkEncrypted(m_field22, crypto->EncryptInt(&zero, m_field22.value, sizeof m_field22.value));
}

// Only position ties a value to its column, so the lines below must keep the order of the column
// list. Each separator closes one quoted value and opens the next; Field9 is therefore quoted too,
// although it is a number: 3 becomes '3'.
CStringW CManagerVrelAccessor::GetInsertSql() const {
  CStringW sql =
      u"INSERT INTO USysTable1 (Field3,Field4,Field5,Field6,Field9,Field13,Field14,Field15,Field16,Field17,Field19,"
      u"Field20,Field21,Field22) VALUES('";
  sql += CipherLiteral(m_field3.value) + u"','";
  sql += CipherLiteral(m_field4.value) + u"','";
  sql += CipherLiteral(m_field5.value) + u"','";
  sql += CipherLiteral(m_field6.value) + u"','";
  sql += Qub::IntToString(m_field9.value, 10) + u"','";
  sql += CipherLiteral(m_field13.value) + u"','";
  sql += CipherLiteral(m_field14.value) + u"','";
  sql += CipherLiteral(m_field15.value) + u"','";
  sql += CipherLiteral(m_field16.value) + u"','";
  sql += CipherLiteral(m_field17.value) + u"','";
  sql += CipherLiteral(m_field19.value) + u"','";
  sql += CipherLiteral(m_field20.value) + u"','";
  sql += CipherLiteral(m_field21.value) + u"','";
  sql += CipherLiteral(m_field22.value) + u"')";
  return sql;
}

void CManagerVrelAccessor::InsertRow() {
  const CStringW sql = GetInsertSql();
  Open(sql.c_str(), false);
}

namespace Qub::Schema {

namespace {

// OLE dates before day 0 count their fraction forwards from the start of
// their day (-1.25 is 06:00 of day -1), so they are not a linear scale;
// this maps them onto one.
double ContinuousDate(double d) {
  // Half a second as a fraction of a day, 1 / (2 * 86400). A negative value closer to 0 than this
  // passes unchanged.
  constexpr double kHalfSecond = 1.0 / 172800.0;
  if (d <= -kHalfSecond) {
    // The fraction carries the sign of the day, so ceil finds the day: -1.25 splits into day -1
    // and -0.25, and -1 + 0.25 = -0.75 lies a quarter of a day after -1.
    const double day = std::ceil(d);
    return day - (d - day);
  }
  return d;
}

}  // namespace

double RemainingPeriod(double period, DATE setTime, DATE now) {
  constexpr double kHalfSecond = 1.0 / 172800.0;
  const double span = ContinuousDate(now) - ContinuousDate(setTime);
  // Differences of doubles can fall just short of a full minute: 10 minutes may come out as
  // 9.9999, which trunc would make 9. The half second prevents that and takes the sign of the
  // span, so that it works away from zero on both sides.
  const double half = span >= 0 ? kHalfSecond : -kHalfSecond;
  // A day has 1440 minutes. Set at 10:00:00 and read at 10:10:40, the span gives 10, so a period
  // of 30 leaves 20; after 45 minutes the difference is -15 and 0 is returned.
  const double minutes = std::trunc((span + half) * 1440.0);
  const double left = period - minutes;
  return left < 0 ? 0.0 : left;
}

DATE LocalNowInSeconds() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  local.wMilliseconds = 0;
  DATE date = 0;
  // The conversion signals failure by returning zero and does not throw, so the result has to be
  // tested before `date` is used.
  if (!SystemTimeToVariantTime(&local, &date)) return platform::com::LocalNow();
  return date;
}

}  // namespace Qub::Schema

namespace {

using Qub::Schema::ErrorPrefixes;
using Qub::Schema::ReportError;
using Qub::Schema::RunReported;
using DataSet = OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor>;

}  // namespace

HRESULT ReadSettingsDebugLog(VARIANT_BOOL* value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                             Qub::CEventLog* log) {
  // Tested outside RunReported, so a null argument is answered without an event-log entry.
  if (value == nullptr || crypto == nullptr) return E_POINTER;
  static constexpr ErrorPrefixes kPrefixes{
      u"Ошибка чтения параметров ведения системного журнала событий: ",
      u"Криптографическая ошибка чтения параметров ведения системного журнала событий: ",
      u"Ошибка чтения параметров ведения системного журнала событий: "};
  return RunReported(log, kPrefixes, [&]() -> HRESULT {
    // Created inside the callback, so that exhausted memory is caught by RunReported and becomes
    // E_OUTOFMEMORY.
    auto row = std::make_unique<DataSet>(session, crypto);
    if (!row->MoveFirst()) {
      *value = VARIANT_FALSE;
      // S_FALSE is a success code: SUCCEEDED holds for it, and a caller must compare with S_OK to
      // tell a missing row from a log that is switched off.
      return S_FALSE;
    }
    LONG flag = 0;
    row->m_pCrypto->Decrypt(row->m_field4.value, flag);
    *value = flag > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT ReadSettingsStatusFilter(StatusFilter* status, double* period, Qub::OLEDB::OLEDBSession& session,
                                 CColumnCrypto* crypto, Qub::CEventLog* log) {
  if (status == nullptr || period == nullptr || crypto == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Ошибка при получении статуса фильтра: ";
  // One prefix serves all three error families; the error text after it tells them apart.
  return RunReported(log, {kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    auto row = std::make_unique<DataSet>(session, crypto);
    if (!row->MoveFirst()) {
      // RunReported writes entries for exceptions only. A missing row ends in a plain return, so
      // it has to be reported here.
      ReportError(log, u"Статус фильтра прочитать не возможно");
      return E_FAIL;
    }
    LONG stored = 0;
    row->m_pCrypto->Decrypt(row->m_field13.value, stored);
    double minutes = 0.0;
    row->m_pCrypto->Decrypt(row->m_field14.value, minutes);
    // Field15 matters only for a positive period; otherwise the time is not even decrypted and the
    // period goes out as stored.
    if (minutes > 0) {
      DATE setTime = 0.0;
      row->m_pCrypto->Decrypt(row->m_field15.value, setTime);
      minutes = Qub::Schema::RemainingPeriod(minutes, setTime, Qub::Schema::LocalNowInSeconds());
    }
    // Both outputs change together, only once everything has been read.
    *status = static_cast<StatusFilter>(stored);
    *period = minutes;
    return S_OK;
  });
}

HRESULT ReadSettingsIdentificationMode(UserIdentificationModes* mode, Qub::OLEDB::OLEDBSession& session,
                                       CColumnCrypto* crypto, Qub::CEventLog* log) {
  if (mode == nullptr || crypto == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Ошибка получения режима идентификации: ";
  return RunReported(log, {kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    auto row = std::make_unique<DataSet>(session, crypto);
    if (!row->MoveFirst()) {
      ReportError(log, u"Режим идентификации прочитать не возможно");
      return E_FAIL;
    }
    // SetDefaults encrypts this value from a SHORT, so it is decrypted into one. Widening it
    // through LONG keeps the sign: 0xFFFF becomes -1, not 65535.
    SHORT stored = 0;
    row->m_pCrypto->Decrypt(row->m_field17.value, stored);
    *mode = static_cast<UserIdentificationModes>(static_cast<LONG>(stored));
    return S_OK;
  });
}

// Here a missing row is an error, unlike in ReadSettingsDebugLog, where it counts as switched off.
HRESULT ReadSettingsSafeSearchRedirect(VARIANT_BOOL* value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                                       Qub::CEventLog* log) {
  if (value == nullptr || crypto == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Ошибка получения GetSafeSearchRedirect: ";
  return RunReported(log, {kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    auto row = std::make_unique<DataSet>(session, crypto);
    if (!row->MoveFirst()) {
      ReportError(log, u"GetSafeSearchRedirect прочитать не возможно");
      return E_FAIL;
    }
    LONG flag = 0;
    row->m_pCrypto->Decrypt(row->m_field16.value, flag);
    *value = flag > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}
