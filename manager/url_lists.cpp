// The black and white URL lists of the current policy.
#include "manager/url_lists.h"

#include <cmath>
#include <vector>

#include "filter/list_url.h"
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"
#include "support/named_events.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::Decimal;
using Qub::Schema::EncryptedInt;
using Qub::Schema::EncryptedText;

// Signalled by AddEntry for a new entry whose stop time is not zero.
constexpr const char16_t* kTimedEntryEvent = u"Global\\A69872A2-7C88-42b6-8206-50041D33BED1";
// Signalled in addition to the first event when the start and stop times also differ.
constexpr const char16_t* kWindowEntryEvent = u"Global\\49262C4B-4AFC-448b-BE69-8F219B5EF527";
// A DATE counts days, so this tolerance is about 0.09 milliseconds: it absorbs rounding but no
// real difference in time.
constexpr double kEpsilon = 1e-9;

// The text as the column keeps it.
CStringW CutToColumn(const CStringW& text) {
  // Needed for text that has not been through StoredListUrlForm, which does its own cutting.
  // Without it, an overlong text would not match the shortened one in the row.
  return text.GetLength() > CListUrlAccessor::kMaxUrl ? text.Left(CListUrlAccessor::kMaxUrl) : text;
}

void SetWindowTime(CColumnCrypto& crypto, DATE value, Qub::OLEDB::StrColumn<52>& column) {
  Qub::Schema::MarkEncrypted(column, crypto.EncryptDouble(&value, column.value, sizeof column.value));
}

// Inserts one entry whose text is already in stored form.
void InsertEntry(OLEDBCryptoRecordSet<CListUrlAccessor>& rows, CColumnCrypto& crypto, const CStringW& text,
                 LONG type, DATE start, DATE stop, LONG policy) {
  // The policy id is stored as a plain number but the type is encrypted, so statements on this
  // table compare the first with a decimal and the second with cipher text.
  CListUrlAccessor::SetUrl(rows, text);
  Qub::Schema::SetEncryptedInt(&crypto, type, rows.m_type);
  SetWindowTime(crypto, start, rows.m_start);
  SetWindowTime(crypto, stop, rows.m_stop);
  rows.m_idPolicy.value = policy;
  CListUrlAccessor::InsertRow(rows);
}

}  // namespace

CStringW StoredListUrl(const CStringW& text) {
  CStringW stored;
  // Refused and empty are different outcomes: a refused text throws, while a blank one comes back
  // empty and the callers must test for it.
  if (StoredListUrlForm(text, stored) == ListUrlForm::kRefused) throw _com_error(E_INVALIDARG);
  return stored;
}

CStringW ListUrlText(BSTR text) {
  return text == nullptr ? CStringW() : CStringW(std::u16string_view(text, SysStringLen(text)));
}

// Works in two passes: all rows are read and decrypted into a vector, and strings for the caller
// are made only after the recordset is closed. A database or cipher error in the first pass
// therefore leaves nothing to free.
void ReadListUrls(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT* count, LIST_URL* urls, LONG policy,
                  LONG type) {
  if (count == nullptr) throw _com_error(E_POINTER);
  if (*count > 0 && urls == nullptr) throw _com_error(E_POINTER);
  // Saved before the count is cleared, so a later exception leaves the caller with 0. With room
  // for 5 and 3 rows the count ends as 3; with room for 2 it ends as 2.
  const INT capacity = *count;
  *count = 0;
  if (capacity <= 0) return;
  struct Entry {
    CStringW text;
    DATE start;
    DATE stop;
  };
  std::vector<Entry> entries;
  {
    // In the order the entries were added: the policy index would otherwise
    // hand them out in cipher-text order.
    const CStringW sql = CListUrlAccessor::GetSelectByTypeAndPolicySql(type, policy, &crypto) + u" ORDER BY Field1";
    OLEDBCryptoRecordSet<CListUrlAccessor> rows(session, &crypto, sql.c_str());
    // The limit is tested before a row is decrypted, so no row beyond the caller's capacity is
    // decoded.
    for (bool row = rows.MoveFirst(); row && static_cast<INT>(entries.size()) < capacity;) {
      Entry entry{};
      CStringW stored;
      crypto.DecryptStr(stored, rows.m_url.value);
      entry.text = ReadableListUrl(stored);
      crypto.Decrypt(rows.m_start.value, entry.start);
      crypto.Decrypt(rows.m_stop.value, entry.stop);
      entries.push_back(std::move(entry));
      row = FetchNextRow(rows);
    }
  }
  // Only whole entries reach the caller: when a string cannot be made,
  // the ones made before are freed again.
  for (size_t i = 0; i < entries.size(); ++i) {
    // The length is passed explicitly, so a zero character inside the text does not shorten the
    // string.
    BSTR text = SysAllocStringLen(entries[i].text.c_str(), static_cast<UINT>(entries[i].text.size()));
    if (text == nullptr) {
      // Only elements below i hold strings made by this call; element i has not been assigned yet.
      // The pointers are cleared so that a caller who frees the array anyway does not free them
      // twice.
      for (size_t j = 0; j < i; ++j) {
        SysFreeString(urls[j].m_url);
        urls[j].m_url = nullptr;
      }
      throw _com_error(E_OUTOFMEMORY);
    }
    urls[i] = LIST_URL{text, entries[i].start, entries[i].stop};
  }
  *count = static_cast<INT>(entries.size());
}

// Deletes the old list and inserts the new elements one by one, so all of it must happen in one
// transaction.
void WriteListUrls(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT count, const LIST_URL* urls,
                   LONG policy, LONG type) {
  if (count > 0 && urls == nullptr) throw _com_error(E_POINTER);
  // Must be opened before the delete. If the third element is refused, the exception leaves
  // without Commit, and the deletion and the first two inserts are undone together.
  ScopedTransaction transaction(session);
  OLEDBCryptoRecordSet<CListUrlAccessor> rows(session, &crypto, false);
  CListUrlAccessor::DeleteByTypeAndPolicy(rows, type, policy);
  for (INT i = 0; i < count; ++i) {
    const CStringW text = StoredListUrl(ListUrlText(urls[i].m_url));
    if (text.empty()) continue;
    InsertEntry(rows, crypto, text, type, urls[i].m_startTime, urls[i].m_stopTime, policy);
  }
  transaction.Commit();
}

// ---- The facet --------------------------------------------------------------------

namespace {

// The list methods of CManager share these helpers and differ only in the list type and the error
// prefix; the policy is the object's current m_policyId.
HRESULT CountList(CManager& self, LONG policy, LONG type, const char16_t* prefix, INT* nItems) {
  if (nItems == nullptr) return E_POINTER;
  return RunPrefixed(self.m_eventLog, prefix, [&] {
    *nItems = CListUrlAccessor::CountByTypeAndPolicy(self.m_session, &self.m_crypto, type, policy);
    return S_OK;
  });
}

HRESULT ReadList(CManager& self, LONG policy, LONG type, const char16_t* prefix, INT* nItems, LIST_URL* url) {
  // The count is both input and output: on entry it gives the capacity of the array, so it must be
  // set before the call.
  if (nItems == nullptr || (*nItems > 0 && url == nullptr)) return E_POINTER;
  // ReadListUrls leaves the count 0 when it throws.
  return RunPrefixed(self.m_eventLog, prefix, [&] {
    ReadListUrls(self.m_session, self.m_crypto, nItems, url, policy, type);
    return S_OK;
  });
}

// The writers refuse a policy without a row id (a fresh object, or a
// policy created and not yet stored by put_Params), as the link writers
// do: its entries would belong to no policy.
HRESULT WriteList(CManager& self, LONG policy, LONG type, const char16_t* prefix, INT nItems, LIST_URL* url) {
  if (policy < 1) return E_FAIL;
  if (nItems > 0 && url == nullptr) return E_POINTER;
  return RunPrefixed(self.m_eventLog, prefix, [&] {
    WriteListUrls(self.m_session, self.m_crypto, nItems, url, policy, type);
    return S_OK;
  });
}

// Adds one entry and leaves the others in place. There is no check here for an entry with the same
// text.
HRESULT AddEntry(CManager& self, LONG policy, LONG type, const char16_t* prefix, BSTR url, DATE start, DATE stop) {
  if (policy < 1) return E_FAIL;
  return RunPrefixed(self.m_eventLog, prefix, [&] {
    const CStringW text = StoredListUrl(ListUrlText(url));
    // A blank text counts as success, with nothing inserted and no event signalled.
    if (text.empty()) return S_OK;
    OLEDBCryptoRecordSet<CListUrlAccessor> rows(self.m_session, &self.m_crypto, false);
    InsertEntry(rows, self.m_crypto, text, type, start, stop, policy);
    // Runs after the insert, so a failed insert signals nothing. Start and stop both 0 signal no
    // event, both 45000.5 signal the first, and 45000.5 to 45001 signals both.
    if (std::fabs(stop) > kEpsilon) {
      SignalGlobalEvent(kTimedEntryEvent);
      if (std::fabs(start - stop) > kEpsilon) SignalGlobalEvent(kWindowEntryEvent);
    }
    return S_OK;
  });
}

// Removes the entries of one list whose text is `url` in stored form, or
// as given (trimmed), which a row of a file not yet upgraded may hold.
HRESULT RemoveEntries(CManager& self, LONG policy, LONG type, BSTR url) {
  if (policy < 1) return E_FAIL;
  return RunPrefixed(self.m_eventLog, u"Ошибка удаления из списка: ", [&] {
    CStringW given = ListUrlText(url);
    // Computed before the trim and outside any statement: a refused text throws here and nothing
    // is deleted.
    const CStringW stored = StoredListUrl(given);
    given.Trim();
    if (given.empty()) return S_OK;
    CColumnCrypto* crypto = &self.m_crypto;
    // The comparison is made on cipher text, so it relies on equal texts encrypting to equal
    // strings. The parentheses around the two Field2 tests are essential: AND binds tighter than
    // OR, so without them the second test would delete the text from the lists of all policies.
    CStringW sql = CStringW(u"DELETE FROM USysTable17 WHERE Field6=") + Decimal(policy) + u" AND Field3='" +
                   EncryptedInt(crypto, type) + u"' AND (Field2='" + EncryptedText(crypto, CutToColumn(given)) + u"'";
    // Adds the stored form as a second spelling, so one call removes rows kept in either form.
    if (!stored.empty()) sql += u" OR Field2='" + EncryptedText(crypto, stored) + u"'";
    sql += u")";
    OLEDBCryptoRecordSet<CListUrlAccessor> rows(self.m_session, crypto, false);
    Qub::Schema::RunBound(rows, sql);
    // The number of deleted rows is not looked at, so removing an entry that is not in the list
    // also succeeds.
    return S_OK;
  });
}

}  // namespace

HRESULT CManager::ListUrlsGetCountWhiteURLs(INT* nItems) {
  return CountList(*this, m_policyId, kWhiteList, u"Ошибка получения длины белого списка: ", nItems);
}

HRESULT CManager::ListUrlsGetCountBlackURLs(INT* nItems) {
  return CountList(*this, m_policyId, kBlackList, u"Ошибка получения длины чёрного списка: ", nItems);
}

HRESULT CManager::ListUrlsGetWhiteURLs(INT* nItems, LIST_URL* url) {
  return ReadList(*this, m_policyId, kWhiteList, u"Ошибка получения белого списка: ", nItems, url);
}

HRESULT CManager::ListUrlsGetBlackURLs(INT* nItems, LIST_URL* url) {
  return ReadList(*this, m_policyId, kBlackList, u"Ошибка получения чёрного списка: ", nItems, url);
}

// Replaces the whole list, unlike the add methods, so a count of 0 empties it.
HRESULT CManager::ListUrlsPutBlackURLs(INT nItems, LIST_URL* url) {
  return WriteList(*this, m_policyId, kBlackList, u"Ошибка записи чёрного списка: ", nItems, url);
}

HRESULT CManager::ListUrlsPutWhiteURLs(INT nItems, LIST_URL* url) {
  return WriteList(*this, m_policyId, kWhiteList, u"Ошибка записи белого списка: ", nItems, url);
}

// An entry without a window is a timed one with both times 0, which AddEntry stores without
// signalling an event.
HRESULT CManager::ListUrlsAddBlackURL(BSTR url) { return ListUrlsAddBlackTimeURL(url, 0, 0); }
HRESULT CManager::ListUrlsAddWhiteURL(BSTR url) { return ListUrlsAddWhiteTimeURL(url, 0, 0); }

HRESULT CManager::ListUrlsAddBlackTimeURL(BSTR url, DATE start, DATE Stop) {
  return AddEntry(*this, m_policyId, kBlackList, u"Ошибка добавления в чёрный список: ", url, start, Stop);
}

HRESULT CManager::ListUrlsAddWhiteTimeURL(BSTR url, DATE start, DATE Stop) {
  return AddEntry(*this, m_policyId, kWhiteList, u"Ошибка добавления в белый список: ", url, start, Stop);
}

// Removes by text alone, so entries with the same text but different windows all go.
HRESULT CManager::ListUrlsRemoveBlackURL(BSTR url) { return RemoveEntries(*this, m_policyId, kBlackList, url); }
HRESULT CManager::ListUrlsRemoveWhiteURL(BSTR url) { return RemoveEntries(*this, m_policyId, kWhiteList, url); }

}  // namespace Qub::Manager
