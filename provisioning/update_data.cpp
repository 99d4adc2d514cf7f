// The update feed of categories and search terms.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "categorisation/text_numbers.h"
#include "manager/manager.h"
#include "provisioning/feed_errors.h"
#include "schema/directory_tables.h"
#include "schema/encrypted_columns.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"
#include "schema/strings.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::CategoryTable;
using Qub::Schema::Decimal;
using Qub::Schema::PolicyCategoryTable;
using Qub::Schema::RunBound;
using Qub::Schema::TermsTable;

constexpr size_t kMaxTerm = 511;

// The text of a BSTR; a null one is the empty text.
CStringW TextOf(BSTR text) { return text == nullptr ? CStringW() : CStringW(text); }

// A category number as the feed writes it: decimal text, read as _wtoi does.
LONG NumberOf(BSTR text) { return categorisation::WtoI(TextOf(text)); }

struct CategoryRow {
  LONG id;
  LONG number;
  LONG idString;
};

// Every category row in table order, its number decrypted.
std::vector<CategoryRow> ReadCategories(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  std::vector<CategoryRow> rows;
  OLEDBCryptoRecordSet<CCategoryAccessor> set(session, &crypto);
  for (bool row = set.MoveFirst(); row; row = FetchNextRow(set)) {
    LONG number = 0;
    crypto.Decrypt(set.m_number.value, number);
    rows.push_back({set.m_id.value, number, set.m_idString.value});
  }
  return rows;
}

// Deletes the category `row` with everything that names it: its policy
// links, the cache links to it and its terms. Left behind, a cache link
// would still deny its URL by the category's number, and the terms would
// stay blocked in every policy.
void DeleteCategory(const CategoryRow& row, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  Qub::OLEDB::OLEDBRecordTable<CPolicyCategoryAccessor> links(session);
  PolicyCategoryTable::GetDeleteByCuidSql(links, row.number, &crypto);
  RunBound(links, u"DELETE FROM USysTable16 WHERE Field2=" + Decimal(row.id));
  OLEDBCryptoRecordTable<CTermsAccessor> terms(session, &crypto);
  TermsTable::GetDeleteByCategorySql(terms, row.id);
  RunBound(links, u"DELETE FROM USysTable7 WHERE Field1=" + Decimal(row.id));
}

void InsertCategory(LONG number, const CStringW& name, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  const LONG idString = AddString(name, session, &crypto);
  OLEDBCryptoRecordTable<CCategoryAccessor> table(session, &crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  Qub::Schema::SetEncryptedInt(&crypto, number, table.m_number);
  table.m_idString = {idString, DBSTATUS_S_OK, 0};
  CategoryTable::InsertRow(table);
}

// One term of the feed as it is stored: its first 511 characters.
struct TermItem {
  std::u16string term;
  LONG number;
};

}  // namespace

HRESULT CManager::UpdateDataPutCategories(INT nItems, _CATEGORY_INFO* categories) {
  if (nItems > 0 && categories == nullptr) return E_POINTER;
  for (INT i = 0; i < nItems; ++i) {
    if (categories[i].m_guid == nullptr) return E_INVALIDARG;
  }
  CategoryClose();
  if (nItems < 1) return S_OK;
  return RunHook(m_eventLog, kFeedErrors, [&] {
    // The first item of each number; a later item with the same number
    // adds nothing.
    std::map<LONG, INT> firstItem;
    for (INT i = 0; i < nItems; ++i) firstItem.emplace(NumberOf(categories[i].m_guid), i);
    std::vector<bool> stored(static_cast<size_t>(nItems), false);

    ScopedTransaction transaction(m_session);
    for (const CategoryRow& row : ReadCategories(m_session, m_crypto)) {
      const auto item = firstItem.find(row.number);
      if (item == firstItem.end()) {
        DeleteCategory(row, m_session, m_crypto);
        continue;
      }
      SetString(row.idString, m_locality, TextOf(categories[item->second].m_name), m_session, &m_crypto);
      stored[static_cast<size_t>(item->second)] = true;
    }
    for (INT i = 0; i < nItems; ++i) {
      const LONG number = NumberOf(categories[i].m_guid);
      if (stored[static_cast<size_t>(i)] || firstItem.at(number) != i) continue;
      InsertCategory(number, TextOf(categories[i].m_name), m_session, m_crypto);
    }
    OLEDBCryptoRecordTable<CCacheUrlAccessor> cache(m_session, &m_crypto);
    CCacheUrlAccessor::DeleteUncategorized(cache);
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::UpdateDataPutTerms(INT nItems, _TERM_INFO* terms) {
  if (nItems > 0 && terms == nullptr) return E_POINTER;
  for (INT i = 0; i < nItems; ++i) {
    if (terms[i].m_guidCategory == nullptr) return E_INVALIDARG;
  }
  if (nItems < 1) return S_OK;
  return RunHook(m_eventLog, kFeedErrors, [&] {
    // The items by their stored text, each text's items in index order;
    // an item equal to an earlier one (text and number) adds nothing.
    std::vector<TermItem> items;
    std::unordered_map<std::u16string, std::vector<size_t>> byTerm;
    std::set<std::pair<LONG, std::u16string>> seen;
    std::vector<bool> done(static_cast<size_t>(nItems), false);
    for (INT i = 0; i < nItems; ++i) {
      TermItem item{std::u16string(TextOf(terms[i].m_term)).substr(0, kMaxTerm), NumberOf(terms[i].m_guidCategory)};
      if (!seen.emplace(item.number, item.term).second) done[static_cast<size_t>(i)] = true;
      byTerm[item.term].push_back(static_cast<size_t>(i));
      items.push_back(std::move(item));
    }

    ScopedTransaction transaction(m_session);
    // The category rows of each number, in table order: a term is stored
    // under the first, and a stored term under any of them counts.
    std::map<LONG, std::vector<LONG>> rowsOf;
    for (const CategoryRow& row : ReadCategories(m_session, m_crypto)) rowsOf[row.number].push_back(row.id);
    const auto carries = [&](LONG number, LONG id) {
      const auto rows = rowsOf.find(number);
      return rows != rowsOf.end() && std::find(rows->second.begin(), rows->second.end(), id) != rows->second.end();
    };

    {
      OLEDBCryptoRecordSet<CTermsAccessor> stored(m_session, &m_crypto);
      for (bool row = stored.MoveFirst(); row; row = FetchNextRow(stored)) {
        CStringW text;
        m_crypto.DecryptStr(text, stored.m_term.value);
        const auto same = byTerm.find(text);
        if (same == byTerm.end()) continue;
        for (size_t i : same->second) {
          if (carries(items[i].number, stored.m_idCategory.value)) {
            done[i] = true;
            break;
          }
        }
      }
    }

    OLEDBCryptoRecordTable<CTermsAccessor> table(m_session, &m_crypto);
    for (size_t i = 0; i < items.size(); ++i) {
      if (done[i]) continue;
      const auto rows = rowsOf.find(items[i].number);
      if (rows == rowsOf.end()) continue;
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      table.m_idCategory = {rows->second.front(), DBSTATUS_S_OK, 0};
      SetEncryptedStringTruncated<kMaxTerm>(&m_crypto, CStringW(items[i].term), table.m_term);
      TermsTable::InsertRow(table);
    }
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::UpdateDataClearAllTerms() {
  return RunHook(
      m_eventLog, kFeedErrors,
      [&] {
        OLEDBCryptoRecordTable<CTermsAccessor> table(m_session, &m_crypto);
        RunBound(table, u"DELETE FROM USysTable8");
        return S_OK;
      });
}

}  // namespace Qub::Manager
