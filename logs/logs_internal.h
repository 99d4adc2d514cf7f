// What the method files of the Logs class share: the error boundary, the
// transaction wrapper and the conversions between record texts and bound
// text columns.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>

#include "logs/log_time.h"
#include "logs/logs.h"
#include "platform/com/bstr.h"
#include "schema/statement_text.h"

template <class Body>
HRESULT CLogs::Unlocked(const Qub::Schema::ErrorPrefixes& prefixes, Body&& body) {
  return Qub::Schema::RunReported(&m_eventLog, prefixes, [&]() -> HRESULT {
    try {
      return std::forward<Body>(body)();
    } catch (const Qub::Logs::QuietFailure& failure) {
      return failure.hr;
    }
  });
}

template <class Body>
HRESULT CLogs::Locked(const Qub::Schema::ErrorPrefixes& prefixes, Body&& body) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Unlocked(prefixes, std::forward<Body>(body));
}

template <class Count>
HRESULT CLogs::Counted(const Qub::Schema::ErrorPrefixes& prefixes, int* nItems, Count&& count) {
  return Locked(prefixes, [&]() -> HRESULT {
    if (nItems == nullptr) return E_POINTER;
    *nItems = std::forward<Count>(count)();
    return S_OK;
  });
}

namespace Qub::Logs {

// Runs `body` in a transaction of `session`: committed when it returns,
// aborted (whatever the nesting depth) when it throws.
template <class Body>
void InTransaction(Qub::OLEDB::OLEDBSession& session, Body&& body) {
  session.BeginTransaction();
  try {
    std::forward<Body>(body)();
    session.CommitTransaction();
  } catch (...) {
    session.AbortTransaction();
    throw;
  }
}

// The not-sent protocol's last step over the URL or term log: with
// VARIANT_TRUE exactly, deletes the rows older than `date`; with any other
// value marks the unsent ones as sent that also meet `handedOut` (the
// object's HandedOutRows condition). One transaction of `session`.
template <class Accessor>
void ClearBefore(Qub::OLEDB::OLEDBSession& session, DATE date, VARIANT_BOOL realDelete, const CStringW& handedOut) {
  Qub::OLEDB::OLEDBRecordTable<Accessor> table(session);
  InTransaction(session, [&] {
    if (realDelete == VARIANT_TRUE) {
      Accessor::DeleteBefore(table, date);
    } else {
      table.m_sent = {1, DBSTATUS_S_OK, 0};
      Accessor::MarkSentBefore(table, date, handedOut);
    }
  });
}

// The characters of `text` up to its first zero or its end.
inline std::size_t TextLength(BSTR text) {
  const UINT length = SysStringLen(text);
  std::size_t n = 0;
  while (n < length && text[n] != 0) ++n;
  return n;
}

// Fills a text column with at most `maxChars` characters of `text` (NULL
// is the empty text), terminated; status DBSTATUS_S_OK, length in bytes.
template <class Column>
void SetColumnText(Column& column, BSTR text, std::size_t maxChars) {
  constexpr std::size_t capacity = sizeof column.value / sizeof column.value[0];
  const std::size_t n = std::min({TextLength(text), maxChars, capacity - 1});
  if (n > 0) std::memcpy(column.value, text, n * sizeof(char16_t));
  column.value[n] = 0;
  column.length = n * sizeof(char16_t);
  column.status = DBSTATUS_S_OK;
}

// A new BSTR of a column's text up to its first zero; the caller owns it.
// Throws QuietFailure E_OUTOFMEMORY when it cannot be allocated.
template <class Column>
BSTR NewText(const Column& column) {
  constexpr std::size_t capacity = sizeof column.value / sizeof column.value[0];
  std::size_t n = 0;
  while (n < capacity && column.value[n] != 0) ++n;
  BSTR text = SysAllocStringLen(column.value, static_cast<UINT>(n));
  if (text == nullptr) throw QuietFailure{E_OUTOFMEMORY};
  return text;
}

// Sets an integer or double column to `value` with status DBSTATUS_S_OK.
template <class Column, class V>
void SetColumnValue(Column& column, V value) {
  column.value = value;
  column.length = 0;
  column.status = DBSTATUS_S_OK;
}

// A reader's statement, cut to the caller's capacity.
inline CStringW Limited(const CStringW& statement, int capacity) {
  return statement + u" LIMIT " + Qub::Schema::Decimal(capacity);
}

// Checks a list method's count and array: E_POINTER (thrown as
// QuietFailure) for a null count, or a null array with a capacity above 0.
inline int Capacity(const int* pnItems, const void* array) {
  if (pnItems == nullptr || (*pnItems > 0 && array == nullptr)) throw QuietFailure{E_POINTER};
  return *pnItems;
}

// The records a reader fills into the caller's array. Next clears the next
// record (its previous contents are [out] garbage, not freed) and hands it
// out. Unless Keep is called, the destructor frees the texts of every
// record handed out and clears them, so that a failed read leaves the
// caller nothing to free.
template <class Record>
class FilledRecords {
 public:
  FilledRecords(Record* records, void (*freeTexts)(Record&)) : m_records(records), m_free(freeTexts) {}
  FilledRecords(const FilledRecords&) = delete;
  FilledRecords& operator=(const FilledRecords&) = delete;
  ~FilledRecords() {
    if (m_kept) return;
    for (int i = 0; i < m_count; ++i) {
      m_free(m_records[i]);
      m_records[i] = Record{};
    }
  }
  Record& Next() {
    Record& record = m_records[m_count++];
    record = Record{};
    return record;
  }
  int Count() const { return m_count; }
  int Keep() {
    m_kept = true;
    return m_count;
  }

 private:
  Record* m_records;
  void (*m_free)(Record&);
  int m_count = 0;
  bool m_kept = false;
};

}  // namespace Qub::Logs
