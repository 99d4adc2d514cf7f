#include "filter/cache_writer.h"

#include "filter/bound_statement.h"
#include "filter/filter.h"
#include "platform/com/date.h"
#include "schema/engine_accessors.h"

namespace filter {

LONG CacheState(const int* numbers, int count) {
  if (count <= 0) return 5;
  LONG state = 6;
  for (int i = 0; i < count; ++i) {
    if (numbers[i] == -1) return -1;
    if (numbers[i] == 0) state = 0;
    if (numbers[i] == -5 && state != 0) state = -5;
  }
  return state;
}

}  // namespace filter

namespace {

constexpr const char16_t* kSelectHost = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable15 WHERE Field2=?1";
constexpr const char16_t* kInsertHost = u"INSERT INTO USysTable15 (Field2,Field3,Field4) VALUES(?1,?2,?3)";
constexpr const char16_t* kDeleteLinks =
    u"DELETE FROM USysTable16 WHERE Field1 IN(SELECT Field1 FROM USysTable15 WHERE Field2=?1)";
constexpr const char16_t* kUpdateHost = u"UPDATE USysTable15 SET Field3=?1,Field4=?2 WHERE Field2=?3";

constexpr const char16_t* kSuccess = u"Запись категорий в кэш для ссылки <?> прошла успешно.";
constexpr const char16_t* kDatabaseError = u"Ошибка БД при записи категорий в кэш для ссылки <?>: ";
constexpr const char16_t* kCryptoError = u"Криптографическая ошибка при записи категорий в кэш для ссылки <?>: ";
constexpr const char16_t* kComError = u"Ошибка COM при записи категорий в кэш для ссылки <?>: ";

CStringW Widen(const char* text) { return CStringW(std::u16string(text, text + std::char_traits<char>::length(text))); }

// The links of the row of `hostCipher` to the categories of `numbers`; the
// numbers no category carries are skipped.
void InsertLinks(OLEDBCryptoRecordTable<CCacheUrlAccessor>& table, const CStringW& hostCipher, const int* numbers,
                 int count, CColumnCrypto& crypto) {
  std::vector<CStringW> texts{hostCipher};
  for (int i = 0; i < count; ++i) {
    char text[45] = {};
    const LONG number = numbers[i];
    crypto.EncryptInt(&number, text, sizeof text);
    texts.push_back(Widen(text));
  }
  const CStringW statement =
      u"INSERT INTO USysTable16(Field1, Field2) SELECT USysTable15.Field1, USysTable7.Field1 FROM USysTable7, "
      u"USysTable15 WHERE USysTable7.Field2 IN (" +
      filter::ParameterList(2, static_cast<size_t>(count)) + u") AND USysTable15.Field2 IN(?1)";
  filter::RunBound(table, statement.c_str(), texts, false);
}

}  // namespace

CStringW BuildCategoryList(const int* numbers, int count, CColumnCrypto& crypto) {
  if (count <= 0) return u"' '";
  CStringW list;
  for (int i = 0; i < count; ++i) {
    char text[45] = {};
    const LONG number = numbers[i];
    crypto.EncryptInt(&number, text, sizeof text);
    if (i != 0) list += u", ";
    list += u"'" + Widen(text) + u"'";
  }
  return list;
}

namespace {

// The entry of one failed write: `prefix` and the error's text, every "?"
// replaced by the host, unforced, with the process user's SID. A failure
// to write it loses the entry, never the result.
HRESULT ReportWriteError(Qub::CEventLog& log, const char16_t* prefix, const CStringW& text, const CStringW& host,
                         HRESULT hr) noexcept {
  try {
    log.Report(Qub::CEventLogRecord(CStringW(prefix) + text, host, EVENTLOG_ERROR_TYPE, Qub::GetProcessUserSid()));
  } catch (...) {
  }
  return hr;
}

HRESULT ReportWriteComError(Qub::CEventLog& log, const _com_error& error, const CStringW& host) noexcept {
  try {
    CStringW text;
    FormatComError(text, error);
    return ReportWriteError(log, kComError, text, host, error.Error());
  } catch (...) {
    return error.Error();
  }
}

}  // namespace

HRESULT CacheUrlCategories(CFilter& filter, const CStringW& host, int count, const int* numbers,
                           Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  return CacheUrlCategories(filter.m_eventLog, host, count, numbers, session, crypto);
}

HRESULT CacheUrlCategories(Qub::CEventLog& log, const CStringW& host, int count, const int* numbers,
                           Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  if (host.empty()) return S_OK;
  bool begun = false;
  const auto abort = [&] {
    if (begun) session.AbortTransaction();
  };
  try {
    const LONG state = filter::CacheState(numbers, count);
    const CStringW stored(std::u16string_view(host).substr(0, filter::kMaxCachedHost));
    CStringW hostCipher;
    crypto.EncryptStr(stored, hostCipher);
    char date[52] = {};
    const DATE now = platform::com::LocalNow();
    crypto.EncryptDouble(&now, date, sizeof date);
    char stateText[45] = {};
    crypto.EncryptInt(&state, stateText, sizeof stateText);

    session.BeginTransaction();
    begun = true;
    OLEDBCryptoRecordTable<CCacheUrlAccessor> table(session, &crypto);
    filter::RunBound(table, kSelectHost, {hostCipher}, true);
    if (!table.MoveFirst()) {
      table.Close();
      filter::RunBound(table, kInsertHost, {hostCipher, Widen(date), Widen(stateText)}, false);
    } else {
      const CStringW storedCipher = Widen(table.m_url.value);
      table.Close();
      filter::RunBound(table, kDeleteLinks, {storedCipher}, false);
      filter::RunBound(table, kUpdateHost, {Widen(date), Widen(stateText), storedCipher}, false);
    }
    if (state == 6) InsertLinks(table, hostCipher, numbers, count, crypto);
    table.Close();
    session.CommitTransaction();
    begun = false;
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    abort();
    return ReportWriteError(log, kDatabaseError, e.m_text, host, e.m_hr);
  } catch (const Qub::ExceptionCrypto& e) {
    abort();
    return ReportWriteError(log, kCryptoError, e.m_message, host, E_FAIL);
  } catch (const _com_error& e) {
    abort();
    return ReportWriteComError(log, e, host);
  } catch (const std::bad_alloc&) {
    abort();
    return ReportWriteComError(log, _com_error(E_OUTOFMEMORY), host);
  }
  try {
    log.Report(Qub::CEventLogRecord(kSuccess, host, EVENTLOG_SUCCESS, Qub::GetProcessUserSid()));
  } catch (...) {
  }
  return S_OK;
}
