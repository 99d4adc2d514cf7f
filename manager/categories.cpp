// Categories and terms: the category facet and its enumeration.
#include <iterator>

#include "manager/hook_support.h"
#include "manager/manager.h"
#include "manager/standard_categories.h"
#include "schema/directory_tables.h"
#include "schema/encrypted_columns.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::TermsTable;

constexpr int kMaxTerm = 511;

// Frees the first `count` texts of `texts` and nulls them.
void FreeTexts(BSTR* texts, INT count) {
  // Nulling each slot keeps a caller that frees the array again from releasing a text twice; a
  // count of 0 touches nothing, so the array may then be null.
  for (INT i = 0; i < count; ++i) {
    SysFreeString(texts[i]);
    texts[i] = nullptr;
  }
}

}  // namespace

// Maps the enumerator's value, used as an index, to a category number: 0 gives 101, 15 gives 3 and
// 27, the last, gives 145. Negative values and 28 upwards give 1. The order of kNumbers therefore
// has to follow the enumeration.
LONG GetStandartCategoryNumber(_StandartCategories category) {
  static constexpr LONG kNumbers[] = {101, 102, 103, 104, 201, 202, 113, 110, 105, 106, 107, 108, 109, 111,
                                      112, 3,   114, 74,  76,  79,  48,  50,  54,  57,  51,  92,  90,  145};
  const LONG value = static_cast<LONG>(category);
  return value >= 0 && value < static_cast<LONG>(std::size(kNumbers)) ? kNumbers[value] : 1;
}

HRESULT CManager::ManagerEnumerateCategories(IEnumCategories** ppEnumCategories) {
  if (ppEnumCategories == nullptr) return E_POINTER;
  const char16_t* prefix = u"Ошибка инициализации перечисления категорий: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, {}}, [&] {
    // The object has one category cursor, so an enumeration still running is closed first; filter
    // 0 then makes a later Reset list all categories again.
    CategoryClose();
    m_categoryCursor.Open(m_session, &m_crypto);
    m_categoryPolicyFilter = 0;
    return HandOutSelf<IEnumCategories>(this, ppEnumCategories);
  });
}

HRESULT CManager::CategoryNext(ICategory** ppElement) {
  const char16_t* prefix = u"Ошибка при перечислении категорий: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, {}}, [&] {
    const HRESULT hr =
        m_categoryCursor.Next(static_cast<ICategory*>(this), ppElement, [this] { CCategory::LoadCurrentRow(); });
    if (hr == S_OK && *ppElement == nullptr) {
      // The end of the rows frees the cursor; the name stays.
      m_categoryId = 0;
      m_categoryNumber = 0;
      CategoryClose();
    }
    return hr;
  });
}

HRESULT CManager::CategoryReset() {
  const char16_t* prefix = u"Ошибка при переинициализации перечисления категорий: ";
  return RunHook(m_eventLog, {{prefix}, {}, {prefix}, {}}, [&] {
    // CategoryNext closes the cursor at the end of the rows, so Reset may have to open it anew and
    // apply a policy filter that is still set.
    if (m_categoryCursor.IsOpen()) return m_categoryCursor.Reset(m_session, &m_crypto);
    m_categoryCursor.Open(m_session, &m_crypto);
    if (m_categoryPolicyFilter != 0) m_categoryCursor.Requery(m_categoryPolicyFilter);
    return S_OK;
  });
}

HRESULT CManager::CategorySkip(ULONG celt) {
  return RunHook(m_eventLog, {}, [&] { return m_categoryCursor.Skip(celt); });
}

// The number in decimal serves as the GUID text: 101 becomes the three characters 101.
HRESULT CManager::CategoryGetGUID(BSTR* pVal) { return CopyToBstr(IntToString(m_categoryNumber, 10), pVal); }

HRESULT CManager::CategoryGetCountTerms(INT* nItems) {
  if (nItems == nullptr) return E_POINTER;
  const char16_t* prefix = u"Ошибка при получении количества терминов: ";
  return RunHook(m_eventLog, {{prefix}, {}, {prefix}, {}}, [&] {
    *nItems = GetRowCount(m_session, u"USysTable8 WHERE Field3=" + IntToString(m_categoryId, 10));
    return S_OK;
  });
}

// On entry *nItems is the capacity of terms, on success the count written. With three stored terms
// a capacity of 10 gives 3 and a capacity of 2 gives 2. A null terms is accepted when the capacity
// is not above 0.
HRESULT CManager::CategoryGetTerms(INT* nItems, BSTR* terms) {
  if (nItems == nullptr || (terms == nullptr && *nItems > 0)) return E_POINTER;
  const INT capacity = *nItems;
  // Declared outside the body so that the cleanup callback knows how many texts to free after a
  // failure.
  INT filled = 0;
  const char16_t* prefix = u"Ошибка при получении списка терминов: ";
  return RunHook(
      m_eventLog, {{prefix}, {prefix}, {prefix}, {}},
      [&] {
        OLEDBCryptoRecordSet<CTermsAccessor> rows(m_session, &m_crypto, false);
        if (capacity > 0) {
          for (bool row = rows.Requery(m_categoryId); row && filled < capacity; row = FetchNextRow(rows)) {
            CStringW term;
            m_crypto.DecryptStr(term, rows.m_term.value);
            terms[filled] = SysAllocStringLen(term.c_str(), static_cast<UINT>(term.size()));
            if (terms[filled] == nullptr) throw std::bad_alloc();
            ++filled;
          }
        }
        *nItems = filled;
        return S_OK;
      },
      [&] { FreeTexts(terms, filled); });
}

// Replaces the whole list: old terms are deleted and the new ones inserted in one transaction,
// committed after the last insert. An nItems of 0 therefore empties the category.
HRESULT CManager::CategoryPutTerms(INT nItems, BSTR* terms) {
  if (nItems < 0) return E_INVALIDARG;
  if (terms == nullptr && nItems > 0) return E_POINTER;
  // Terms belong to a category: with none current they would be orphans.
  if (m_categoryId == 0) return E_FAIL;
  const HookErrors errors{{u"Ошибка БД при записи списка терминов в группе: "},
                          {u"Криптографическая ошибка при записи списка терминов в группе: "},
                          {u"Ошибка COM при записи списка терминов в группе: "},
                          {}};
  return RunHook(m_eventLog, errors, [&] {
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordTable<CTermsAccessor> table(m_session, &m_crypto);
    TermsTable::GetDeleteByCategorySql(table, m_categoryId);
    for (INT i = 0; i < nItems; ++i) {
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      table.m_idCategory = {m_categoryId, DBSTATUS_S_OK, 0};
      SetEncryptedStringTruncated<kMaxTerm>(&m_crypto, CStringW(terms[i]), table.m_term);
      TermsTable::InsertRow(table);
    }
    transaction.Commit();
    return S_OK;
  });
}

// Walks the enumeration until the current row has the wanted number, then hands out this object
// standing on that row. A category enumeration in progress is restarted by this. If the rows run
// out, CategoryNext has set the id to 0 and the element returned shows that id.
HRESULT CManager::ManagerGetStandartCategories(_StandartCategories cats, ICategory** ppElement) {
  if (ppElement == nullptr) return E_POINTER;
  const LONG number = GetStandartCategoryNumber(cats);
  return RunHook(m_eventLog, {{}, {}, {u"Ошибка при получении стандартных категорий"}, {}}, [&] {
    CComPtr<IEnumCategories> enumeration;
    if (const HRESULT hr = ManagerEnumerateCategories(&enumeration); FAILED(hr)) return hr;
    for (;;) {
      CComPtr<ICategory> category;
      if (const HRESULT hr = CategoryNext(&category); FAILED(hr)) return hr;
      if (!category || m_categoryNumber == number) break;
    }
    return HandOutSelf<ICategory>(this, ppElement);
  });
}

}  // namespace Qub::Manager
