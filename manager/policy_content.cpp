// The content sets of the current policy (categories, service ports,
// extensions, file-type rules), the facets it hands out and the policy
// enumeration.
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "schema/directory_tables.h"
#include "schema/policy_children.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::Decimal;

// One link table of a policy: its name and the routine that deletes one
// pair (linked id, policy id).
template <class Accessor>
struct LinkTable {
  // Goes straight into SQL text as an identifier that cannot be bound, so it has to be a constant
  // from this file.
  const char16_t* name;
  // The linked id comes first here, while the table holds the policy in Field1 and the linked id
  // in Field2. Both are LONG, so the compiler does not notice a swap.
  void (*deleteOne)(Qub::OLEDB::IOLEDBRecordSet<Accessor>&, LONG, LONG);
};

// The category links. PolicyEnumerateCategories names USysTable6 again in its own SQL, so the two
// must change together.
constexpr LinkTable<CPolicyCategoryAccessor> kCategories{u"USysTable6",
                                                         &Qub::Schema::PolicyCategoryTable::GetDeleteOneSql};
// PolicyEnumerateServicePorts reads this same table.
constexpr LinkTable<CPolicyPortsAccessor> kPorts{u"USysTable23", &Qub::Schema::PolicyPortsTable::GetDeleteOneSql};
// PolicyEnumerateExtension reads this same table.
constexpr LinkTable<CPolicyExtensionAccessor> kExtensions{u"USysTable21",
                                                          &Qub::Schema::PolicyExtensionTable::GetDeleteOneSql};

// Links `linked` to `policy` unless the pair is there already. E_FAIL for
// a policy without a row id (its links would belong to no policy).
template <class Accessor>
HRESULT AddLink(CManager& self, const LinkTable<Accessor>& table, LONG policy, LONG linked) {
  // CPolicy::Clear sets the id to 0, so a call with no policy loaded ends here.
  if (policy < 1) return E_FAIL;
  return RunQuiet(self.m_eventLog, nullptr, [&] {
    ScopedTransaction transaction(self.m_session);
    // For policy 3 and linked id 7 this is " WHERE Field1=3 AND Field2=7". The leading space
    // matters because the table name is joined directly in front.
    const CStringW pair = CStringW(u" WHERE Field1=") + Decimal(policy) + u" AND Field2=" + Decimal(linked);
    // The count and the insert share one transaction. A pair that is already there skips the
    // insert but still commits and returns S_OK, so adding twice succeeds and leaves one row.
    if (GetRowCount(self.m_session, CStringW(table.name) + pair) == 0) {
      Qub::OLEDB::OLEDBRecordSet<Accessor> rows(self.m_session, false);
      // With the numbers above, the category table gets "INSERT INTO USysTable6 (Field1,Field2)
      // VALUES(3,7)". The ids are LONG values turned into decimal text, so no quoting is needed.
      Qub::Schema::RunBound(rows, CStringW(u"INSERT INTO ") + table.name + u" (Field1,Field2) VALUES(" +
                                      Decimal(policy) + u"," + Decimal(linked) + u")");
    }
    transaction.Commit();
    return S_OK;
  });
}

// Unlinks `linked` from `policy` without looking for the pair first. The delete routine returns
// nothing, so a pair that was absent is not reported to the caller.
template <class Accessor>
HRESULT RemoveLink(CManager& self, const LinkTable<Accessor>& table, LONG policy, LONG linked) {
  if (policy < 1) return E_FAIL;
  return RunQuiet(self.m_eventLog, nullptr, [&] {
    ScopedTransaction transaction(self.m_session);
    Qub::OLEDB::OLEDBRecordSet<Accessor> rows(self.m_session, false);
    // Linked id before policy id, the reverse of this function's own parameter order.
    table.deleteOne(rows, linked, policy);
    transaction.Commit();
    return S_OK;
  });
}

// Writes the rule of `fileType` in `policy` (1 blocked, 0 not), changing
// the rule that is there or adding one.
HRESULT WriteFileTypeRule(CManager& self, LONG policy, LONG fileType, LONG action, const char16_t* cryptoPrefix) {
  // Unlike the link functions, this one also checks the second id before any SQL runs.
  if (policy < 1 || fileType < 1) return E_FAIL;
  return RunQuiet(self.m_eventLog, cryptoPrefix, [&] {
    ScopedTransaction transaction(self.m_session);
    OLEDBCryptoRecordSet<CFileTypesInPolicyAccessor> rule(self.m_session, &self.m_crypto, false);
    rule.OpenCommand(Qub::Schema::FileTypesInPolicyTable::GetSelectByPolicyAndTypeSql(policy, fileType).c_str());
    // Looked up inside the transaction, because the answer decides between UPDATE and INSERT
    // below. The same record set then runs that statement, so the result has to be kept in a
    // variable.
    const bool present = rule.MoveFirst();
    // Field3 holds cipher text, so the action is encrypted before either statement runs. A cipher
    // error therefore leaves the rule as it was.
    const CStringW cipher = Qub::Schema::EncryptedInt(&self.m_crypto, action);
    if (present) {
      Qub::Schema::RunBound(rule,
                            CStringW(u"UPDATE USysTable31 SET Field3=? WHERE Field1=") + Decimal(policy) +
                                u" AND Field2=" + Decimal(fileType),
                            {cipher});
    } else {
      // The ids are written into the text and the cipher is bound to the single "?".
      Qub::Schema::RunBound(rule,
                            CStringW(u"INSERT INTO USysTable31 (Field1,Field2,Field3) VALUES(") + Decimal(policy) +
                                u"," + Decimal(fileType) + u",?)",
                            {cipher});
    }
    transaction.Commit();
    return S_OK;
  });
}

// Opens `cursor` over the rows of `statement` for `policy` and hands out
// `self`; on a failure the new cursor is released again.
template <class Cursor, class I>
HRESULT EnumerateForPolicy(CManager& self, Cursor& cursor, const char16_t* statement, LONG policy, I* item,
                           I** out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT hr = RunQuiet(self.m_eventLog, nullptr, [&] {
    // Open has to come first: Requery then supplies the policy id for the one "?" that each
    // statement passed here contains.
    cursor.Open(self.m_session, &self.m_crypto, statement);
    cursor.Requery(policy);
    return S_OK;
  });
  // The cursor belongs to the manager and outlives this call, so a half-opened one is closed
  // rather than left for a later Next.
  if (FAILED(hr)) {
    cursor.Close();
    return hr;
  }
  // The manager itself is the enumerator and has one cursor of each kind, so a second enumeration
  // of the same kind takes over the cursor of the first.
  return HandOutSelf(item, out);
}

}  // namespace

// ---- Link sets ----------------------------------------------------------------------

HRESULT CManager::PolicyAddCategory(LONG idCategory) { return AddLink(*this, kCategories, m_policyId, idCategory); }
HRESULT CManager::PolicyRemoveCategory(LONG idCategory) {
  return RemoveLink(*this, kCategories, m_policyId, idCategory);
}
HRESULT CManager::PolicyAddServicePorts(LONG idServicePorts) {
  return AddLink(*this, kPorts, m_policyId, idServicePorts);
}
HRESULT CManager::PolicyRemoveServicePorts(LONG idServicePorts) {
  return RemoveLink(*this, kPorts, m_policyId, idServicePorts);
}
HRESULT CManager::PolicyAddExtension(LONG idExtension) { return AddLink(*this, kExtensions, m_policyId, idExtension); }
HRESULT CManager::PolicyRemoveExtension(LONG idExtension) {
  return RemoveLink(*this, kExtensions, m_policyId, idExtension);
}

// ---- File-type rules -------------------------------------------------------------------

HRESULT CManager::PolicyBlockFileType(LONG IDFileType) {
  // The action 1 is what PolicyGetActionFileType later reports as VARIANT_TRUE.
  return WriteFileTypeRule(*this, m_policyId, IDFileType, 1, u"Криптографическая ошибка в IPolicy::BlockFileType: ");
}

HRESULT CManager::PolicyUnblockFileType(LONG IDFileType) {
  // Unblocking stores a rule with 0 instead of deleting one, so a file type without a rule gains a
  // row. PolicyGetActionFileType gives VARIANT_FALSE in both cases.
  return WriteFileTypeRule(*this, m_policyId, IDFileType, 0,
                           u"Криптографическая ошибка в IPolicy::UnblockFileType: ");
}

HRESULT CManager::PolicyGetActionFileType(LONG IDFileType, VARIANT_BOOL* pVal) {
  // The ids are checked before the pointer, so a call with both wrong gets E_FAIL.
  if (m_policyId < 1 || IDFileType < 1) return E_FAIL;
  if (pVal == nullptr) return E_POINTER;
  return RunQuiet(m_eventLog, u"Криптографическая ошибка в IPolicy::GetActionFileType: ", [&] {
    *pVal = VARIANT_FALSE;
    OLEDBCryptoRecordSet<CFileTypesInPolicyAccessor> rule(m_session, &m_crypto, false);
    rule.OpenCommand(Qub::Schema::FileTypesInPolicyTable::GetSelectByPolicyAndTypeSql(m_policyId, IDFileType).c_str());
    // No row means not blocked: the VARIANT_FALSE set above stays and the call succeeds.
    if (rule.MoveFirst()) {
      LONG action = 0;
      m_crypto.Decrypt(rule.m_rule.value, action);
      // Any nonzero action counts as blocked, not just 1.
      if (action != 0) *pVal = VARIANT_TRUE;
    }
    return S_OK;
  });
}

// ---- Enumerators and facets of the policy ---------------------------------------------

HRESULT CManager::PolicyEnumerateCategories(IEnumCategories** ppEnum) {
  // Checked before CategoryClose, so a bad call does not disturb an enumeration that is under way.
  if (ppEnum == nullptr) return E_POINTER;
  CategoryClose();
  m_categoryPolicyFilter = m_policyId;
  // The category text is joined in for the locality in USysTable1.Field6. This is an inner join,
  // so a linked category without a text in that locality is left out of the enumeration.
  return EnumerateForPolicy(
      *this, m_categoryCursor,
      u"SELECT USysTable7.Field1,USysTable7.Field2,USysTable32.Field4 FROM USysTable7,USysTable32,USysTable1 WHERE "
      u"(USysTable7.Field1 IN (SELECT Field2 FROM USysTable6 WHERE Field1 = ?)) AND "
      u"(USysTable7.Field3=USysTable32.Field2) AND (USysTable32.Field3=USysTable1.Field6)",
      m_policyId, static_cast<IEnumCategories*>(this), ppEnum);
}

HRESULT CManager::PolicyEnumerateServicePorts(IEnumServicePorts** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  ServicePortsClose();
  // No texts are joined here. CServicePortsImpl::LoadCurrentRow fetches them row by row, so a port
  // without a localized text is still listed, with an empty name.
  return EnumerateForPolicy(*this, m_portCursor,
                            u"SELECT Field1,Field2,Field3,Field4 FROM USysTable22 WHERE Field1 IN (SELECT Field2 FROM "
                            u"USysTable23 WHERE Field1=?)",
                            m_policyId, static_cast<IEnumServicePorts*>(this), ppEnum);
}

HRESULT CManager::PolicyEnumerateExtension(IEnumExtension** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  ExtensionClose();
  // As with ports, the description is looked up when the row is loaded, so a missing text does not
  // hide the extension.
  return EnumerateForPolicy(*this, m_extensionCursor,
                            u"SELECT Field1,Field2,Field3,Field4 FROM USysTable20 WHERE Field1 IN (SELECT Field2 FROM "
                            u"USysTable21 WHERE Field1=?)",
                            m_policyId, static_cast<IEnumExtension*>(this), ppEnum);
}

HRESULT CManager::PolicyGetTrafficLimit(ITrafficLimit** ppTrafficLimit) {
  return HandOutSelf<ITrafficLimit>(this, ppTrafficLimit);
}

// ---- Policy enumeration ----------------------------------------------------------------

HRESULT CManager::PolicyNext(IPolicy** ppElement) {
  // Without an out-pointer the cursor still moves and the row is loaded.
  IPolicy* unused = nullptr;
  IPolicy** out = ppElement != nullptr ? ppElement : &unused;
  const HRESULT hr = RunQuiet(m_eventLog, nullptr, [&] {
    // The callback loads the row the cursor has moved to, which makes it the current policy that
    // the other Policy methods work on through m_policyId.
    return m_policyCursor.Next<IPolicy>(this, out, [this] {
      // A row that cannot be read whole leaves the policy loaded before.
      const auto saved = SavePolicyMembers();
      try {
        CPolicy::LoadCurrentRow(m_session, m_crypto);
      } catch (...) {
        // LoadRow assigns member by member and can throw halfway, for instance with the new id set
        // but the old name still in place. Later writes would then go to a policy the caller never
        // received.
        PolicyMemberRefs() = saved;
        // Rethrown so that RunQuiet still turns the error into the result.
        throw;
      }
    });
  });
  // Next may have handed out a reference that the caller never sees, and it has to be given back
  // here.
  if (unused != nullptr) unused->Release();
  // A failure from the cursor keeps its own code; E_POINTER replaces just the success codes.
  if (ppElement == nullptr && SUCCEEDED(hr)) return E_POINTER;
  return hr;
}

HRESULT CManager::PolicyReset() {
  return RunQuiet(m_eventLog, nullptr, [&] { return m_policyCursor.Reset(m_session, &m_crypto); });
}

// No row loader is passed, so skipping moves the cursor without loading the rows it passes into
// the current policy members.
HRESULT CManager::PolicySkip(ULONG celt) {
  return RunQuiet(m_eventLog, nullptr, [&] { return m_policyCursor.Skip(celt); });
}

}  // namespace Qub::Manager
