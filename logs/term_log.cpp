// The search-term log of the Logs class.
#include <algorithm>
#include <limits>

#include "logs/log_accessors.h"
#include "logs/logs_internal.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

using Qub::Logs::Capacity;
using Qub::Logs::FilledRecords;
using Qub::Logs::InTransaction;
using Qub::Logs::Limited;
using Qub::Logs::NewText;
using Qub::Logs::SetColumnText;
using Qub::Logs::SetColumnValue;
using Qub::OLEDB::NextRowOrThrow;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using Qub::OLEDB::OLEDBSession;
using Qub::Schema::RunBound;

namespace {

// The unsent rows, oldest first (then by id), as the URL log's.
constexpr const char16_t* kNotSentTerms =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9 FROM USysTable13 WHERE Field8='0' "
    u"ORDER BY Field7,Field1";
// Inserts go through a rowset that selects no row (nothing read on open).
constexpr const char16_t* kNoTermRow =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9 FROM USysTable13 WHERE 0";

void FreeTermTexts(_LOG_TERM& record) {
  for (BSTR text : {record.m_username, record.m_term, record.m_page}) SysFreeString(text);
}

void StoreTerms(OLEDBSession& session, int nItems, const _LOG_TERM* pLog) {
  OLEDBRecordTable<CLogTermsAccessor> terms(session);
  terms.Open(kNoTermRow);
  for (int i = 0; i < nItems; ++i) {
    const _LOG_TERM& record = pLog[i];
    if (record.m_username == nullptr || record.m_term == nullptr) continue;
    terms.SetAllStatus(DBSTATUS_S_IGNORE);
    SetColumnText(terms.m_username, record.m_username, 255);
    SetColumnText(terms.m_term, record.m_term, 511);
    SetColumnText(terms.m_page, record.m_page, 2047);
    SetColumnValue(terms.m_hitUrl, static_cast<LONG>(record.m_nHitUrl));
    SetColumnValue(terms.m_hitParams, static_cast<LONG>(record.m_nHitParams));
    SetColumnValue(terms.m_hitBody, static_cast<LONG>(record.m_nHitBody));
    SetColumnValue(terms.m_time, Qub::Logs::CheckedDate(record.m_datetime));
    SetColumnValue(terms.m_sent, LONG{0});  // not sent, whatever the column's default
    terms.InsertRow();
  }
}

}  // namespace

void CLogs::ReadLogTerms(int* pnItems, _LOG_TERM* pLog, const CStringW& statement, bool notSent) {
  const int capacity = Capacity(pnItems, pLog);
  if (capacity <= 0) {
    *pnItems = 0;
    return;
  }
  OLEDBRecordSet<CLogTermsAccessor> rows(m_session, Limited(statement, capacity).c_str());
  FilledRecords<_LOG_TERM> filled(pLog, FreeTermTexts);
  DATE lastTime = 0;
  LONG lastId = 0;
  LONG maxId = std::numeric_limits<LONG>::min();
  for (bool row = rows.MoveFirst(); row && filled.Count() < capacity; row = NextRowOrThrow(rows)) {
    lastTime = rows.m_time.value;
    lastId = rows.m_id.value;
    maxId = std::max(maxId, lastId);
    _LOG_TERM& record = filled.Next();
    if (notSent) {
      record.m_page = NewText(rows.m_page);
    } else {
      record.m_username = NewText(rows.m_username);
    }
    record.m_term = NewText(rows.m_term);
    record.m_nHitUrl = rows.m_hitUrl.value;
    record.m_nHitParams = rows.m_hitParams.value;
    record.m_nHitBody = rows.m_hitBody.value;
    record.m_datetime = rows.m_time.value;
  }
  // Noted before the records are kept, as noting may throw.
  if (notSent && filled.Count() == 0) {
    m_handedOutTerms.AddEmpty();
  } else if (notSent) {
    m_handedOutTerms.Add(lastTime, lastId, maxId);
  }
  *pnItems = filled.Keep();
}

HRESULT CLogs::get_SizeLogTerms(int* nItems) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД get_SizeLogTerms: ";
  return Counted({kPrefix, kPrefix, u""}, nItems, [&] { return GetRowCount(m_session, u"USysTable13"); });
}

HRESULT CLogs::get_SizeNotSendLogTerms(int* nItems) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД get_SizeNotSendLogTerms: ";
  return Counted({kPrefix, kPrefix, u""}, nItems, [&] { return CLogTermsAccessor::CountNotSent(m_session); });
}

HRESULT CLogs::GetLogTerms(int* pnItems, _LOG_TERM* pLog) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД GetLogTerms: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    ReadLogTerms(pnItems, pLog, CLogTermsAccessor::kDefaultCommand, false);
    return S_OK;
  });
}

HRESULT CLogs::GetNotSendLogTerms(int* pnItems, _LOG_TERM* pLog) {
  return Locked({u"", u"", u""}, [&]() -> HRESULT {
    ReadLogTerms(pnItems, pLog, kNotSentTerms, true);
    return S_OK;
  });
}

HRESULT CLogs::PutLogTerms(int nItems, _LOG_TERM* pLog) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД PutLogTerms: ";
  return Unlocked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    if (nItems > 0 && pLog == nullptr) return E_POINTER;
    OLEDBSession session;
    m_dataSource.OpenSession(session);
    InTransaction(session, [&] { StoreTerms(session, nItems, pLog); });
    ReportSuccess(u"Статистика по терминам успешно сохранена.");
    return S_OK;
  });
}

HRESULT CLogs::ClearLogTerms() {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД ClearLogTerms: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    OLEDBRecordTable<CLogTermsAccessor> table(m_session);
    RunBound(table, u"DELETE FROM USysTable13");
    return S_OK;
  });
}

HRESULT CLogs::ClearLogTermsBefore(DATE date, VARIANT_BOOL bRealDelete) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД ClearLogTermsBefore: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    Qub::Logs::ClearBefore<CLogTermsAccessor>(m_session, date, bRealDelete, m_handedOutTerms.Condition(u"Field7"));
    return S_OK;
  });
}
