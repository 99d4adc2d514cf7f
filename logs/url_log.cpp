// The URL log of the Logs class: the batch writer, the readers (full
// records with their categories, or the flat category array), the counts
// and the clear methods.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "logs/log_accessors.h"
#include "logs/logs_internal.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

using Qub::Logs::Capacity;
using Qub::Logs::DateFromLogSeconds;
using Qub::Logs::FilledRecords;
using Qub::Logs::HandedOutRows;
using Qub::Logs::InTransaction;
using Qub::Logs::Limited;
using Qub::Logs::LogSecondsFromDate;
using Qub::Logs::NewText;
using Qub::Logs::SetColumnText;
using Qub::Logs::SetColumnValue;
using Qub::OLEDB::NextRowOrThrow;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using Qub::OLEDB::OLEDBSession;
using Qub::Schema::Decimal;
using Qub::Schema::RunBound;

namespace {

// The unsent rows, oldest first (then by id), so that a read cut by its
// capacity hands out the oldest and its mark can cover exactly those.
constexpr const char16_t* kNotSentRows =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12 FROM USysTable12 "
    u"WHERE Field10='0' ORDER BY Field9,Field1";
constexpr const char16_t* kShortNotSentRows =
    u"SELECT Field1,Field3,Field4,Field5,Field7,Field9,Field11,Field12 FROM USysTable12 WHERE Field10='0' "
    u"ORDER BY Field9,Field1";
// The inserts go through rowsets opened on statements that select no row,
// so that opening them reads nothing of the tables.
constexpr const char16_t* kNoUrlRow =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12 FROM USysTable12 "
    u"WHERE 0";
constexpr const char16_t* kNoCategoryRow = u"SELECT Field1,Field2,Field3 FROM USysTable18 WHERE 0";
constexpr int kMaxCategories = 10;

// The category ids of the URL-log rows `ids`, each row's in the order it
// stored them. One statement for all rows: the category table has no index
// on the URL-log id, so a statement per row would scan it once per row.
class RowCategories {
 public:
  RowCategories(OLEDBSession& session, const std::vector<LONG>& ids) {
    if (ids.empty()) return;
    std::u16string list = u"[";
    for (LONG id : ids) {
      if (list.size() > 1) list += u',';
      list += Decimal(id);
    }
    list += u']';
    OLEDBRecordSet<CLogCatUrlAccessor> categories(session, false);
    Qub::Schema::OpenWithTexts(categories,
                               u"SELECT Field1,Field2,Field3 FROM USysTable18 WHERE Field2 IN (SELECT value FROM "
                               u"json_each(?1)) ORDER BY Field1",
                               {list});
    for (bool row = categories.MoveFirst(); row; row = NextRowOrThrow(categories)) {
      m_ids[categories.m_idLogUrl.value].push_back(categories.m_idCategory.value);
    }
  }
  const std::vector<LONG>& Of(LONG id) const {
    static const std::vector<LONG> kNone;
    const auto it = m_ids.find(id);
    return it != m_ids.end() ? it->second : kNone;
  }

 private:
  std::unordered_map<LONG, std::vector<LONG>> m_ids;
};

// The caller's flat category array: per record with categories, its index
// and then its ids, while entries are free; a group starts only where two
// entries are free.
class FlatCategories {
 public:
  // A capacity of 0 or less, or no array, takes no entry.
  FlatCategories(int capacity, int* entries)
      : m_capacity(entries != nullptr && capacity > 0 ? capacity : 0), m_entries(entries) {}

  // Appends the group of record `index`; returns the number of ids written.
  int Add(int index, const std::vector<LONG>& ids) {
    if (ids.empty() || m_capacity - m_used < 2) return 0;
    m_entries[m_used++] = index;
    int written = 0;
    for (LONG id : ids) {
      if (m_used >= m_capacity) break;
      m_entries[m_used++] = id;
      ++written;
    }
    return written;
  }

 private:
  int m_capacity;
  int* m_entries;
  int m_used = 0;
};

// Writes the categories of the rows read (`rowIds`, record by record) into
// the caller's flat array and each record's m_nCategories.
template <class Record>
void AddFlatCategories(OLEDBSession& session, const std::vector<LONG>& rowIds, int nCats, int* pCat,
                       Record* records) {
  const RowCategories categories(session, rowIds);
  FlatCategories flat(nCats, pCat);
  for (std::size_t i = 0; i < rowIds.size(); ++i) {
    records[i].m_nCategories = flat.Add(static_cast<int>(i), categories.Of(rowIds[i]));
  }
}

void FreeUrlTexts(LOG_URL& record) {
  for (BSTR text : {record.m_username, record.m_domain, record.m_page, record.m_params, record.m_process}) {
    SysFreeString(text);
  }
}

void FreeShortUrlTexts(_LOG_URL_SHORT& record) {
  for (BSTR text : {record.m_domain, record.m_page, record.m_params}) SysFreeString(text);
}

void FillUrl(LOG_URL& record, const CLogUrlAccessor& row) {
  record.m_username = NewText(row.m_username);
  record.m_domain = NewText(row.m_domain);
  record.m_page = NewText(row.m_page);
  record.m_params = NewText(row.m_params);
  record.m_process = NewText(row.m_process);
  record.m_allowAct = row.m_allowAct.value != 0 ? 1 : 0;
  record.m_traffic = row.m_traffic.value;
  record.m_datetime = DateFromLogSeconds(row.m_time.value);
  record.m_search = row.m_search.value != 0 ? 1 : 0;
  record.m_scheme = static_cast<SchemeUrl>(static_cast<SHORT>(row.m_scheme.value));
}

// The short view reads the seconds as a double; whole seconds count.
DATE DateFromSecondsValue(double seconds) {
  if (!std::isfinite(seconds) || seconds < std::numeric_limits<LONG>::min() ||
      seconds >= static_cast<double>(std::numeric_limits<LONG>::max()) + 1) {
    return 0.0;
  }
  return DateFromLogSeconds(static_cast<LONG>(std::trunc(seconds)));
}

void FillShortUrl(_LOG_URL_SHORT& record, const CShortLogUrlAccessor& row) {
  record.m_domain = NewText(row.m_domain);
  record.m_page = NewText(row.m_page);
  record.m_params = NewText(row.m_params);
  record.m_allowAct = row.m_allowAct.value != 0 ? 1 : 0;
  record.m_datetime = DateFromSecondsValue(row.m_time.value);
  record.m_search = row.m_search.value != 0 ? 1 : 0;
}

// The rows a reader read: their ids, record by record, and the time column
// of the last one.
struct RowsRead {
  std::vector<LONG> ids;
  double lastTime = 0;

  // Notes them in `handedOut` (when not null) as one not-sent read.
  void NoteIn(HandedOutRows* handedOut) const {
    if (handedOut == nullptr) return;
    if (ids.empty()) {
      handedOut->AddEmpty();
    } else {
      handedOut->Add(lastTime, ids.back(), *std::max_element(ids.begin(), ids.end()));
    }
  }
};

// Reads the rows of `statement`, cut to `capacity`, into `filled` through
// `fill`.
template <class Accessor, class Record>
RowsRead ReadRows(OLEDBSession& session, const CStringW& statement, int capacity, FilledRecords<Record>& filled,
                  void (*fill)(Record&, const Accessor&)) {
  OLEDBRecordSet<Accessor> rows(session, Limited(statement, capacity).c_str());
  RowsRead read;
  for (bool row = rows.MoveFirst(); row && filled.Count() < capacity; row = NextRowOrThrow(rows)) {
    fill(filled.Next(), rows);
    read.ids.push_back(rows.m_id.value);
    read.lastTime = static_cast<double>(rows.m_time.value);
  }
  return read;
}

// Inserts the records of a batch on `session`, in the caller's transaction.
void StoreUrls(OLEDBSession& session, int nItems, const LOG_URL* pLog) {
  OLEDBRecordTable<CLogUrlAccessor> urls(session);
  urls.Open(kNoUrlRow);
  OLEDBRecordTable<CLogCatUrlAccessor> categories(session);
  categories.Open(kNoCategoryRow);
  OLEDBRecordSet<CLastIdentityAccessor> identity(session, false);
  for (int i = 0; i < nItems; ++i) {
    const LOG_URL& record = pLog[i];
    if (record.m_username == nullptr || record.m_domain == nullptr || record.m_page == nullptr ||
        record.m_params == nullptr || record.m_process == nullptr) {
      continue;
    }
    urls.SetAllStatus(DBSTATUS_S_IGNORE);
    SetColumnText(urls.m_username, record.m_username, 511);
    SetColumnText(urls.m_domain, record.m_domain, 511);
    SetColumnText(urls.m_page, record.m_page, 511);
    SetColumnText(urls.m_params, record.m_params, 1023);
    SetColumnText(urls.m_process, record.m_process, 255);
    SetColumnValue(urls.m_allowAct, static_cast<LONG>(static_cast<unsigned char>(record.m_allowAct)));
    SetColumnValue(urls.m_traffic, static_cast<LONG>(record.m_traffic));
    SetColumnValue(urls.m_time, LogSecondsFromDate(record.m_datetime));
    SetColumnValue(urls.m_sent, LONG{0});
    SetColumnValue(urls.m_search, static_cast<LONG>(static_cast<unsigned char>(record.m_search)));
    SetColumnValue(urls.m_scheme, static_cast<LONG>(record.m_scheme));
    urls.InsertRow();
    // The row this session inserted, whatever other writers add meanwhile.
    const LONG id = identity.RunAgain() ? identity.m_id.value : 0;
    if (id <= 0) continue;
    for (int j = 0; j < record.m_nCategories && j < kMaxCategories; ++j) {
      categories.SetAllStatus(DBSTATUS_S_IGNORE);
      SetColumnValue(categories.m_idLogUrl, id);
      SetColumnValue(categories.m_idCategory, static_cast<LONG>(record.m_categories[j]));
      categories.InsertRow();
    }
  }
}

}  // namespace

void CLogs::ReadLogUrls(int* pnItems, LOG_URL* pLog, const CStringW& statement) {
  const int capacity = Capacity(pnItems, pLog);
  if (capacity <= 0) {
    *pnItems = 0;
    return;
  }
  FilledRecords<LOG_URL> filled(pLog, FreeUrlTexts);
  const std::vector<LONG> rowIds = ReadRows(m_session, statement, capacity, filled, FillUrl).ids;
  const RowCategories categories(m_session, rowIds);
  for (std::size_t i = 0; i < rowIds.size(); ++i) {
    const std::vector<LONG>& ids = categories.Of(rowIds[i]);
    LOG_URL& record = pLog[i];
    record.m_nCategories = static_cast<int>(std::min<std::size_t>(ids.size(), kMaxCategories));
    std::copy_n(ids.begin(), record.m_nCategories, record.m_categories);
  }
  *pnItems = filled.Keep();
}

void CLogs::ReadLogUrlsFlat(int* pnItems, LOG_URL* pLog, int nCats, int* pCat, const CStringW& statement,
                            HandedOutRows* handedOut) {
  const int capacity = Capacity(pnItems, pLog);
  if (nCats > 0 && pCat == nullptr) throw Qub::Logs::QuietFailure{E_POINTER};
  if (capacity <= 0) {
    *pnItems = 0;
    return;
  }
  FilledRecords<LOG_URL> filled(pLog, FreeUrlTexts);
  const RowsRead read = ReadRows(m_session, statement, capacity, filled, FillUrl);
  AddFlatCategories(m_session, read.ids, nCats, pCat, pLog);
  read.NoteIn(handedOut);  // before the records are kept: it may throw
  *pnItems = filled.Keep();
}

void CLogs::ReadShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat, const CStringW& statement,
                             HandedOutRows* handedOut) {
  const int capacity = Capacity(pnItems, pLog);
  if (nCats > 0 && pCat == nullptr) throw Qub::Logs::QuietFailure{E_POINTER};
  if (capacity <= 0) {
    *pnItems = 0;
    return;
  }
  FilledRecords<_LOG_URL_SHORT> filled(pLog, FreeShortUrlTexts);
  const RowsRead read = ReadRows(m_session, statement, capacity, filled, FillShortUrl);
  AddFlatCategories(m_session, read.ids, nCats, pCat, pLog);
  read.NoteIn(handedOut);  // before the records are kept: it may throw
  *pnItems = filled.Keep();
}

// ---- ILogs / ILogs2: the URL log ----------------------------------------------

HRESULT CLogs::get_SizeLogUrls(int* nItems) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД get_SizeLogUrls: ";
  return Counted({kPrefix, kPrefix, u""}, nItems, [&] { return GetRowCount(m_session, u"USysTable12"); });
}

HRESULT CLogs::get_SizeNotSendLogUrls(int* nItems) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД get_SizeNotSendLogUrls: ";
  return Counted({kPrefix, kPrefix, u""}, nItems, [&] { return CLogUrlAccessor::CountNotSent(m_session); });
}

HRESULT CLogs::get_SizeLogUrlsByDate(DATE date1, DATE date2, int* nItems) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД get_SizeLogUrlsByDate: ";
  return Counted({kPrefix, kPrefix, u""}, nItems,
                 [&] { return CLogUrlAccessor::CountByDate(m_session, date1, date2); });
}

HRESULT CLogs::GetLogUrls(int* pnItems, LOG_URL* pLog) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД GetLogUrls: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    ReadLogUrls(pnItems, pLog, CLogUrlAccessor::kDefaultCommand);
    return S_OK;
  });
}

HRESULT CLogs::GetLogUrlsByDate(DATE date1, DATE date2, int* pnItems, LOG_URL* pLog) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД GetLogUrlsByDate: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    CStringW sql;
    ReadLogUrls(pnItems, pLog, CLogUrlAccessor::GetSelectByDateSql(sql, date1, date2));
    return S_OK;
  });
}

HRESULT CLogs::GetNotSendLogUrls(int* pnItems, LOG_URL* pLog, int nCats, int* pCat) {
  return Locked({u"", u"", u""}, [&]() -> HRESULT {
    ReadLogUrlsFlat(pnItems, pLog, nCats, pCat, kNotSentRows, &m_handedOutUrls);
    return S_OK;
  });
}

HRESULT CLogs::GetShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД GetShortLogUrls: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    ReadShortLogUrls(pnItems, pLog, nCats, pCat, CShortLogUrlAccessor::kDefaultCommand);
    return S_OK;
  });
}

HRESULT CLogs::GetNotSendShortLogUrls(int* pnItems, _LOG_URL_SHORT* pLog, int nCats, int* pCat) {
  return Locked({u"", u"", u""}, [&]() -> HRESULT {
    ReadShortLogUrls(pnItems, pLog, nCats, pCat, kShortNotSentRows, &m_handedOutUrls);
    return S_OK;
  });
}

HRESULT CLogs::GetShortLogUrlsByDate(DATE date1, DATE date2, int* pnItems, _LOG_URL_SHORT* pLog, int nCats,
                                     int* pCats) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД GetShortLogUrlsByDate: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    CStringW sql;
    ReadShortLogUrls(pnItems, pLog, nCats, pCats, CShortLogUrlAccessor::GetSelectByDateSql(sql, date1, date2));
    return S_OK;
  });
}

HRESULT CLogs::PutLogUrls(int nItems, LOG_URL* pLog) {
  return Unlocked({u"Ошибка при обращении к БД PutLogUrls: ", u"Криптографическая ошибка в PutLogUrls: ", u""},
                  [&]() -> HRESULT {
                    if (nItems > 0 && pLog == nullptr) return E_POINTER;
                    OLEDBSession session;
                    m_dataSource.OpenSession(session);
                    CColumnCrypto crypto;
                    KeyCipher(crypto);
                    InTransaction(session, [&] { StoreUrls(session, nItems, pLog); });
                    ReportSuccess(u"Статистика по доменам успешно сохранена.");
                    return S_OK;
                  });
}

HRESULT CLogs::ClearLogUrls() {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД ClearLogUrls: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    OLEDBRecordTable<CLogUrlAccessor> table(m_session);
    // The category rows go with the rows that own them.
    InTransaction(m_session, [&] {
      RunBound(table, u"DELETE FROM USysTable18");
      RunBound(table, u"DELETE FROM USysTable12");
    });
    return S_OK;
  });
}

HRESULT CLogs::ClearLogUrlsBefore(DATE date, VARIANT_BOOL bRealDelete) {
  constexpr char16_t kPrefix[] = u"Ошибка при обращении к БД ClearLogUrlsBefore: ";
  return Locked({kPrefix, kPrefix, u""}, [&]() -> HRESULT {
    Qub::Logs::ClearBefore<CLogUrlAccessor>(m_session, date, bRealDelete, m_handedOutUrls.Condition(u"Field9"));
    return S_OK;
  });
}
