// Users, the work times of a policy and the filter times.
#include <algorithm>
#include <vector>

#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/schedules.h"
#include "schema/engine_accessors.h"
#include "schema/policy_accessors.h"
#include "schema/policy_children.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

namespace {

// Lets a null array pass when the count is zero or negative, since both writers then skip their
// loops. It throws because the writers return void.
void RequireTimes(INT count, const WORKTIME* times) {
  if (count > 0 && times == nullptr) throw _com_error(E_POINTER);
}

// The work-time entries name the current group after their prefix.
CStringW GroupPrefix(const char16_t* prefix, LONG group) {
  return CStringW(prefix) + Qub::Schema::Decimal(group) + u": ";
}

// Reads up to *capacity intervals of `rows` (first row already fetched
// when `row` is true) with `read` into `out`; *capacity becomes the count
// filled. Nothing is written to the caller's array when a row fails.
template <class RecordSet, class Read>
void FillTimes(RecordSet& rows, bool row, INT* capacity, WORKTIME* out, Read&& read) {
  std::vector<WORKTIME> filled;
  const INT wanted = *capacity;
  // With capacity 2 and five rows, two are kept and the third is fetched but dropped; with
  // capacity 5 and two rows, *capacity ends at 2. The cast keeps the comparison signed, so a
  // negative capacity takes nothing.
  while (row && static_cast<INT>(filled.size()) < wanted) {
    // Decode before fetching on: the reader takes the values from the record set's own columns,
    // which hold one row at a time.
    filled.push_back(read(rows));
    row = FetchNextRow(rows);
  }
  std::copy(filled.begin(), filled.end(), out);
  *capacity = static_cast<INT>(filled.size());
}

}  // namespace

// Replaces the whole schedule of one policy; a count of 0 leaves only the deletion. Unlike
// WriteFilterTimes it opens no transaction, so the caller must hold one around the delete and the
// inserts.
void WriteWorkTimes(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy, INT count,
                    const WORKTIME* times) {
  RequireTimes(count, times);
  OLEDBCryptoRecordSet<CWorkTimesAccessor> rows(session, &crypto, false);
  CWorkTimesAccessor::GetDeleteByPolicySql(rows, policy);
  for (INT i = 0; i < count; ++i) {
    // WORKTIME holds the day first, but this call takes it last. All three are integers, so a
    // swapped order would compile unnoticed.
    CWorkTimesAccessor::SetWorkTime(rows, policy, times[i].m_timeFrom, times[i].m_timeTo, times[i].m_dayOfWeek);
    CWorkTimesAccessor::InsertRow(rows);
  }
}

void WriteFilterTimes(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT count, const WORKTIME* times) {
  RequireTimes(count, times);
  // Opened after the argument check and committed after the last insert, so an exception in
  // between does not reach Commit with the table half written.
  ScopedTransaction transaction(session);
  OLEDBCryptoRecordSet<CFilterTimesAccessor> rows(session, &crypto, false);
  // No WHERE clause: the filter times are one global list with no policy key, so a count of 0
  // empties the table.
  Qub::Schema::RunBound(rows, u"DELETE FROM USysTable25");
  for (INT i = 0; i < count; ++i) {
    // The three columns are reused on each pass and must all be set before InsertRow, or the new
    // row would carry values of the previous interval.
    Qub::Schema::SetEncryptedInt(&crypto, times[i].m_dayOfWeek, rows.m_dayOfWeek);
    Qub::Schema::SetEncryptedInt(&crypto, times[i].m_timeFrom, rows.m_timeFrom);
    Qub::Schema::SetEncryptedInt(&crypto, times[i].m_timeTo, rows.m_timeTo);
    Qub::Schema::FilterTimesTable::InsertRow(rows);
  }
  transaction.Commit();
}

// ---- Users ---------------------------------------------------------------------

HRESULT CManager::UserGetSID(BSTR* pSID) { return CopyToBstr(m_userSid, pSID); }

HRESULT CManager::UserNext(IUser** ppElement) {
  return RunQuiet(m_eventLog, nullptr, [&] {
    return m_userCursor.Next<IUser>(this, ppElement, [this] { CUser::LoadCurrentRow(); });
  });
}

// Next, Reset and Skip share m_userCursor, so clients enumerating through one manager object move
// the same position. Of the three, Reset alone passes in the session and the crypto object.
HRESULT CManager::UserReset() {
  return RunQuiet(m_eventLog, nullptr, [&] { return m_userCursor.Reset(m_session, &m_crypto); });
}

HRESULT CManager::UserSkip(ULONG celt) {
  return RunQuiet(m_eventLog, nullptr, [&] { return m_userCursor.Skip(celt); });
}

// ---- Work times of the current policy -------------------------------------------

HRESULT CManager::WorkTimesGetCountTimeParts(INT* nTimeParts) {
  if (nTimeParts == nullptr) return E_POINTER;
  // The group number goes only into the message; the count is looked up by m_policyId.
  return RunPrefixed(m_eventLog, GroupPrefix(u"Получение длины списка временных интервалов для группы ", m_groupId),
                     [&] {
                       *nTimeParts = CWorkTimesAccessor::CountByPolicy(m_session, m_policyId);
                       return S_OK;
                     });
}

HRESULT CManager::WorkTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) {
  if (pnTimeParts == nullptr || (*pnTimeParts > 0 && pWorkTime == nullptr)) return E_POINTER;
  return RunPrefixed(m_eventLog, GroupPrefix(u"Получение временного интервала для группы ", m_groupId), [&] {
    // Zero capacity returns before any query and reports 0, not the number stored;
    // WorkTimesGetCountTimeParts gives that. A negative capacity is normalised to 0.
    if (*pnTimeParts <= 0) {
      *pnTimeParts = 0;
      return S_OK;
    }
    OLEDBCryptoRecordSet<CWorkTimesAccessor> rows(m_session, &m_crypto, false);
    const bool first = rows.Requery(m_policyId);
    FillTimes(rows, first, pnTimeParts, pWorkTime, [this](CWorkTimesAccessor& row) {
      return WORKTIME{static_cast<INT>(DecryptValue<LONG>(m_crypto, row.m_dayOfWeek.value)),
                      DecryptValue<LONG>(m_crypto, row.m_timeFrom.value),
                      DecryptValue<LONG>(m_crypto, row.m_timeTo.value)};
    });
    return S_OK;
  });
}

HRESULT CManager::WorkTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) {
  // Work times need a stored policy, as the link writers do.
  if (m_policyId < 1) return E_FAIL;
  if (nTimeParts > 0 && pWorkTime == nullptr) return E_POINTER;
  return RunPrefixed(m_eventLog, GroupPrefix(u"Установка временного интервала для группы ", m_groupId), [&] {
    ScopedTransaction transaction(m_session);
    WriteWorkTimes(m_session, m_crypto, m_policyId, nTimeParts, pWorkTime);
    transaction.Commit();
    return S_OK;
  });
}

// ---- Filter times ----------------------------------------------------------------

HRESULT CManager::FilterTimesSetWorkTimes(INT nTimeParts, WORKTIME* pWorkTime) {
  if (nTimeParts > 0 && pWorkTime == nullptr) return E_POINTER;
  const HRESULT hr = RunPrefixed(m_eventLog, u"Установка временного интервала ", [&] {
    WriteFilterTimes(m_session, m_crypto, nTimeParts, pWorkTime);
    return S_OK;
  });
  // A failed write leaves the filter status untouched.
  if (FAILED(hr)) return hr;
  // Only a running or paused filter follows the schedule; its answer does
  // not change the result of the write.
  if (m_statusFilter != Disable && m_statusFilter != Stop) ManagerChangeStatusFilter(Active, -7.0);
  return S_OK;
}

}  // namespace Qub::Manager
