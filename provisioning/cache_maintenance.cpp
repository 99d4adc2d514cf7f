// Maintenance of the URL category cache: deleting entries of one state, all
// of them or those dated before a given time, and looking their hosts up
// once more.
#include <cmath>
#include <vector>

#include "categorisation/category_server.h"
#include "filter/cache_writer.h"
#include "manager/manager.h"
#include "provisioning/feed_errors.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::Decimal;
using Qub::Schema::RunBound;

// An OLE date as a point in time: before 30 December 1899 the day counts
// backwards while its time of day still counts forwards, so such a date is
// mirrored within its day.
double TimeOrder(DATE date) { return date <= -1.0 / 172800 ? 2 * std::ceil(date) - date : date; }

// The entries (and their category links) are deleted this many at a time.
constexpr size_t kDeleteBatch = 500;

void DeleteEntries(Qub::OLEDB::IOLEDBRecordSet<CCacheUrlAccessor>& table, const std::vector<LONG>& ids) {
  for (size_t first = 0; first < ids.size(); first += kDeleteBatch) {
    CStringW list;
    for (size_t i = first; i < ids.size() && i < first + kDeleteBatch; ++i) {
      if (i != first) list += u",";
      list += Decimal(ids[i]);
    }
    RunBound(table, u"DELETE FROM USysTable16 WHERE Field1 IN (" + list + u")");
    RunBound(table, u"DELETE FROM USysTable15 WHERE Field1 IN (" + list + u")");
  }
}

}  // namespace

HRESULT CManager::UpdateDataClearCacheURL(DATE dateClear, INT typeURL) {
  if (!std::isfinite(dateClear)) return E_INVALIDARG;
  return RunHook(m_eventLog, kFeedErrors, [&] {
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordTable<CCacheUrlAccessor> table(m_session, &m_crypto);
    if (dateClear == 0.0) {
      CCacheUrlAccessor::DeleteByType(table, typeURL);
    } else {
      const double limit = TimeOrder(dateClear);
      std::vector<LONG> older;
      {
        const CStringW sql = CCacheUrlAccessor::GetSelectByTypeSql(typeURL, &m_crypto);
        OLEDBCryptoRecordSet<CCacheUrlAccessor> rows(m_session, &m_crypto, sql.c_str());
        for (bool row = rows.MoveFirst(); row; row = FetchNextRow(rows)) {
          DATE stored = 0;
          m_crypto.Decrypt(rows.m_time.value, stored);
          if (limit > TimeOrder(stored)) older.push_back(rows.m_id.value);
        }
      }
      DeleteEntries(table, older);
    }
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::UpdateDataActualizeCacheURL(DATE dateClear, INT typeURL) {
  if (!std::isfinite(dateClear)) return E_INVALIDARG;
  return RunHook(
      m_eventLog, kFeedErrors,
      [&] {
        // The hosts are read first and looked up with no transaction open:
        // a lookup may wait seconds, and an open transaction would hold
        // the database's write lock against every other writer meanwhile.
        std::vector<CStringW> hosts;
        {
          const CStringW sql = CCacheUrlAccessor::GetSelectByTypeSql(typeURL, &m_crypto);
          OLEDBCryptoRecordSet<CCacheUrlAccessor> rows(m_session, &m_crypto, sql.c_str());
          for (bool row = rows.MoveFirst(); row; row = FetchNextRow(rows)) {
            if (dateClear > 0) {
              DATE stored = 0;
              m_crypto.Decrypt(rows.m_time.value, stored);
              if (!(dateClear > stored)) continue;
            }
            CStringW host;
            m_crypto.DecryptStr(host, rows.m_url.value);
            if (!host.empty()) hosts.push_back(std::move(host));
          }
        }
        // Each answer is stored as the filtering engine stores a fresh one,
        // in a transaction of its own; a host without answer keeps its entry.
        for (const CStringW& host : hosts) {
          std::vector<int> numbers;
          if (!LookupUrlCategories(host, numbers)) continue;
          const HRESULT hr = CacheUrlCategories(m_eventLog, host, static_cast<int>(numbers.size()),
                                                numbers.empty() ? nullptr : numbers.data(), m_session, m_crypto);
          if (FAILED(hr)) return hr;
        }
        return S_OK;
      });
}

}  // namespace Qub::Manager
