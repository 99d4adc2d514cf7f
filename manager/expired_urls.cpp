// List entries whose time window ends first: the earliest stop time among
// the timed entries of every policy and list, and the removal of its entry.
#include <cmath>

#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

namespace {

constexpr double kEpsilon = 1e-9;

// The entry whose window ends first.
struct EarliestEntry {
  bool found = false;
  DATE stop = 0;
  LONG id = 0;
};

// Among the entries with a window (start and stop apart by more than
// 1e-9) and a stop time, the one with the smallest stop; the first met
// wins a tie. Entries without a window are not read at all when no row has
// a start or a stop.
EarliestEntry FindEarliest(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  EarliestEntry best;
  const CStringW zero = Qub::Schema::EncryptedDouble(&crypto, 0.0);
  if (GetRowCount(session, u"USysTable17 WHERE Field4<>'" + zero + u"' OR Field5<>'" + zero + u"'") == 0) return best;
  OLEDBCryptoRecordSet<CListUrlAccessor> rows(session, &crypto);
  for (bool row = rows.MoveFirst(); row;) {
    DATE start = 0;
    DATE stop = 0;
    crypto.Decrypt(rows.m_start.value, start);
    crypto.Decrypt(rows.m_stop.value, stop);
    if (std::fabs(start - stop) > kEpsilon && std::fabs(stop) > kEpsilon && (!best.found || stop < best.stop)) {
      best = {true, stop, rows.m_id.value};
    }
    row = FetchNextRow(rows);
  }
  return best;
}

}  // namespace

HRESULT CManager::UpdateDataGetEarlyTimeUrl(DATE* time) {
  if (time == nullptr) return E_POINTER;
  *time = 0;
  return RunPrefixed(m_eventLog, u"Ошибка получения чёрного списка: ", [&] {
    *time = FindEarliest(m_session, m_crypto).stop;
    return S_OK;
  });
}

HRESULT CManager::UpdateDataRemoveEarlyTimeUrl() {
  return RunPrefixed(m_eventLog, u"Ошибка получения длины белого списка: ", [&] {
    const EarliestEntry best = FindEarliest(m_session, m_crypto);
    if (best.found && best.id > 0) {
      OLEDBCryptoRecordSet<CListUrlAccessor> rows(m_session, &m_crypto, false);
      CListUrlAccessor::DeleteById(rows, best.id);
    }
    return S_OK;
  });
}

}  // namespace Qub::Manager
