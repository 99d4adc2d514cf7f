// Policies of the manager: selecting, creating, copying, removing and listing policies, and the actions.
#include <type_traits>

#include "manager/call_boundary.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "platform/com/bstr.h"
#include "platform/oledb/error_records.h"
#include "schema/directory_tables.h"
#include "schema/engine_accessors.h"
#include "schema/policy_children.h"
#include "schema/policy_info_accessors.h"
#include "schema/policy_row.h"
#include "support/conversions.h"

namespace Qub::Manager {

namespace {

using namespace Qub::Schema;

// One copy or delete routine of a child table, run through a record table
// of its own on the session.
template <class Accessor, class Routine, class... A>
void RunOnTable(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, Routine routine, A... args) {
  // The accessor's base class picks the table type at compile time: one derived from
  // CCryptoAccessor gets a table that carries `crypto`, any other gets one built from the session
  // alone. The unused branch is discarded, so a plain accessor need not fit the crypto table.
  if constexpr (std::is_base_of_v<CCryptoAccessor<Accessor>, Accessor>) {
    OLEDBCryptoRecordTable<Accessor> table(session, crypto);
    // The routine is called as an ordinary function with the table as its first argument, so it
    // has to be a static member; a pointer to a non-static one would not compile.
    routine(table, args...);
  } else {
    Qub::OLEDB::OLEDBRecordTable<Accessor> table(session);
    routine(table, args...);
  }
}

// Gives `newPolicy` a copy of every dependent row of `basePolicy` but its
// file-type rules and groups.
void CopyPolicyRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, LONG newPolicy, LONG basePolicy) {
  // Both ids are LONG, so swapping them would still compile: the new policy goes first, the source
  // second. No transaction is opened here; the caller's must cover all the copies.
  RunOnTable<CWorkTimesAccessor>(session, crypto, &CWorkTimesAccessor::GetCopyFromBasePolicySql, newPolicy, basePolicy);
  RunOnTable<CListUrlAccessor>(session, crypto, &CListUrlAccessor::GetCopyFromBasePolicySql, newPolicy, basePolicy);
  RunOnTable<CPolicyCategoryAccessor>(session, crypto, &PolicyCategoryTable::GetCopyFromBasePolicySql, newPolicy,
                                      basePolicy);
  RunOnTable<CPolicyPortsAccessor>(session, crypto, &PolicyPortsTable::GetCopyFromBasePolicySql, newPolicy,
                                   basePolicy);
  RunOnTable<CPolicyExtensionAccessor>(session, crypto, &PolicyExtensionTable::GetCopyFromBasePolicySql, newPolicy,
                                       basePolicy);
  RunOnTable<CTimeLimitAccessor>(session, crypto, &CTimeLimitAccessor::GetCopyFromBasePolicySql, newPolicy,
                                 basePolicy);
  RunOnTable<CTrafficLimitAccessor>(session, crypto, &CTrafficLimitAccessor::GetCopyFromBasePolicySql, newPolicy,
                                    basePolicy);
  RunOnTable<CProcessesAccessor>(session, crypto, &CProcessesAccessor::GetCopyFromBasePolicySql, newPolicy, basePolicy);
  RunOnTable<CDevicesAccessor>(session, crypto, &CDevicesAccessor::GetCopyFromBasePolicySql, newPolicy, basePolicy);
  RunOnTable<CSystemPolicyAccessor>(session, crypto, &SystemPolicyTable::GetCopyFromBasePolicySql, newPolicy,
                                    basePolicy);
}

// Deletes the policy row and its categories, ports, extensions, work
// times, limits and list entries, and moves its groups to
// `defaultPolicy`. Its file-type rules, processes, devices, switches and
// texts stay (their ids are never reused).
void RemovePolicyRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, LONG policy, LONG defaultPolicy) {
  RunOnTable<CPolicyCategoryAccessor>(session, crypto, &PolicyCategoryTable::GetDeleteByPolicySql, policy);
  RunOnTable<CPolicyPortsAccessor>(session, crypto, &PolicyPortsTable::GetDeleteByPolicySql, policy);
  RunOnTable<CPolicyExtensionAccessor>(session, crypto, &PolicyExtensionTable::GetDeleteByPolicySql, policy);
  RunOnTable<CWorkTimesAccessor>(session, crypto, &CWorkTimesAccessor::GetDeleteByPolicySql, policy);
  RunOnTable<CTrafficLimitAccessor>(session, crypto, &CTrafficLimitAccessor::GetDeleteByPolicySql, policy);
  RunOnTable<CTimeLimitAccessor>(session, crypto, &CTimeLimitAccessor::GetDeleteByPolicySql, policy);
  RunOnTable<CListUrlAccessor>(session, crypto, &CListUrlAccessor::DeleteByPolicy, policy);
  // Groups are moved before the policy row is deleted below, so no step here leaves a group
  // pointing to a policy that is already gone.
  RunOnTable<CGroupAccessor>(session, crypto, &GroupTable::GetReassignPolicySql, policy, defaultPolicy);
  OLEDBCryptoRecordTable<CPolicyAccessor> row(session, crypto);
  row.GetDeleteSql(policy);
}

// Reduces a decrypted number to 0 or 1. Only exactly 1 counts as set: 2 or -1 gives 0, and so does
// a value that Decrypt leaves untouched.
LONG DecryptedFlag(CColumnCrypto& crypto, const char* text) {
  LONG value = 0;
  crypto.Decrypt(text, value);
  return value == 1 ? 1 : 0;
}

// The text is set before the throw so that it is already in place when the exception is handled.
[[noreturn]] void ThrowNotFound(const std::u16string& text) {
  platform::oledb::SetProviderError(DB_E_NOTFOUND, text);
  throw Qub::OLEDB::ExceptionDB(DB_E_NOTFOUND);
}

}  // namespace

// Gives the size for the caller's array before ManagerGetListAction. The count is a snapshot: rows
// may be added before the list is read, which is why that call keeps to the capacity it is given.
HRESULT CManager::ManagerGetSizeListAction(INT* nItems) {
  if (nItems == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка получения количества записей в таблице действий: "), [&] {
    *nItems = ActionTable::CountRows(m_session);
    return S_OK;
  });
}

HRESULT CManager::ManagerGetSizeListPolicyAction(INT* nItems) { return ManagerGetSizeListAction(nItems); }

// `pnItems` works both ways: capacity on entry, number of records filled on success. With capacity
// 3 and five actions, three records are filled, *pnItems stays 3 and the result is S_OK. A null
// `pAction` is accepted when the capacity is 0 or less; the count then becomes 0. On failure
// *pnItems keeps the capacity.
HRESULT CManager::ManagerGetListAction(INT* pnItems, _ACTION_INFO* pAction) {
  if (pnItems == nullptr || (pAction == nullptr && *pnItems > 0)) return E_POINTER;
  const INT capacity = *pnItems;
  // Declared outside both lambdas because the failure handler needs to know how many records the
  // body completed.
  INT filled = 0;
  return RunHook(
      m_eventLog, Prefixed(u"Ошибка получения списка действий: "),
      [&] {
        OLEDBCryptoRecordSet<CActionAccessor> actions(m_session, &m_crypto);
        // FetchNextRow throws on a database error instead of returning false, so a list cut short
        // by an error is never returned as a complete one.
        for (bool row = actions.MoveFirst(); row && filled < capacity; row = FetchNextRow(actions)) {
          _ACTION_INFO& item = pAction[filled];
          item = {};
          CStringW description;
          m_crypto.DecryptStr(description, m_locality == 0 ? actions.m_description.value
                                                           : actions.m_descriptionLocalized.value);
          // Both flags are decrypted before the text is allocated. Once the allocation has
          // succeeded, nothing up to ++filled can throw, so the failure handler reaches every
          // allocated text.
          const char allow = static_cast<char>(DecryptedFlag(m_crypto, actions.m_allow.value));
          const char monitoring = static_cast<char>(DecryptedFlag(m_crypto, actions.m_monitoring.value));
          item.m_description = SysAllocStringLen(description.c_str(), static_cast<UINT>(description.size()));
          // The record being built is not counted yet and holds a null text. If the third
          // allocation fails, `filled` is 2: records 0 and 1 are freed, and record 2 has nothing
          // to free.
          if (item.m_description == nullptr) throw std::bad_alloc();
          item.m_idAction = actions.m_id.value;
          item.m_bAllow = allow;
          item.m_bMonitoring = monitoring;
          ++filled;
        }
        *pnItems = filled;
        return S_OK;
      },
      [&] {
        // The records filled so far are the caller's no longer: free their
        // texts so that nothing half-read is left to be freed twice.
        for (INT i = 0; i < filled; ++i) {
          SysFreeString(pAction[i].m_description);
          pAction[i].m_description = nullptr;
        }
      });
}

HRESULT CManager::ManagerGetListPolicyAction(INT* pnItems, _ACTION_INFO* pAction) {
  return ManagerGetListAction(pnItems, pAction);
}

HRESULT CManager::ManagerCreatePolicy(IPolicy** ppPolicy) {
  if (ppPolicy == nullptr) return E_POINTER;
  // The new policy has no row yet: nothing of the one current before
  // (its id above all) may serve the IPolicy calls until put_Params.
  CPolicy::Clear();
  // Marks the current policy as one without a row; ManagerCreatePolicyOnBase clears the flag
  // because its copy already has one.
  m_newPolicy = true;
  return HandOutSelf<IPolicy>(this, ppPolicy);
}

HRESULT CManager::ManagerEnumeratePolicy(IEnumPolicy** ppEnumPolicy) {
  if (ppEnumPolicy == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка инициализации перечисления политик: "), [&] {
    // The manager is its own enumerator with a single policy cursor, so starting an enumeration
    // ends the one in progress, even for callers that still hold its interface.
    PolicyClose();
    // Open already moves to the first row and leaves it pending, so the first Next hands out that
    // row without fetching.
    m_policyCursor.Open(m_session, &m_crypto);
    return HandOutSelf<IEnumPolicy>(this, ppEnumPolicy);
  });
}

HRESULT CManager::ManagerGetPolicy(GUID idPolicy, IPolicy** ppPolicy) {
  if (ppPolicy == nullptr) return E_POINTER;
  const HookErrors errors{{},
                          {u"Криптографическая ошибка при получении параметров политики "},
                          {u"Ошибка получения интерфейса политики по идентификатору "},
                          {}};
  return RunHook(
      m_eventLog, errors,
      [&] {
        PolicyClose();
        *ppPolicy = nullptr;
        // The statement is a temporary that lives until Open returns; Open runs the query and
        // moves to the first row within that time.
        m_policyCursor.Open(m_session, &m_crypto, CPolicyAccessor::GetSelectByGuidSql(idPolicy, &m_crypto).c_str());
        return HandOutFirstRow(
            m_policyCursor, static_cast<IPolicy*>(this), ppPolicy,
            [this] { CPolicy::LoadCurrentRow(m_session, m_crypto); }, [this] { PolicyClose(); });
      },
      [this] { PolicyClose(); });
}

HRESULT CManager::ManagerGetPolicyDefault(GUID* idPolicy) {
  if (idPolicy == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка получения политики по умолчанию: "), [&] {
    OLEDBCryptoRecordSet<CPolicyGUIDAccessor> row(m_session, &m_crypto, CPolicyGUIDAccessor::kDefaultPolicyGuidSql);
    // An absent default is reported here with its own text and returned as E_FAIL, not thrown.
    // *idPolicy is left unchanged.
    if (!row.MoveFirst()) {
      ReportHookError(m_eventLog, {}, {u"Не выбрана политика по умолчанию"}, CStringW());
      return E_FAIL;
    }
    *idPolicy = row.GetGuid();
    return S_OK;
  });
}

HRESULT CManager::ManagerPutPolicyDefault(GUID idPolicy) {
  return RunHook(m_eventLog, Prefixed(u"Ошибка записи политики по умолчанию: "), [&] {
    const LONG policy = GetPolicyIdByGuid(idPolicy, m_session, &m_crypto);
    // Id 0 means that no policy has this GUID; the stored default then stays as it was.
    if (policy == 0) return DB_E_BADVALUES;
    SetDefaultPolicy(m_session, m_crypto, policy);
    return S_OK;
  });
}

HRESULT CManager::ManagerCreatePolicyOnBase(GUID idPolicy, GUID idBasePolicy, IPolicy** ppPolicy) {
  if (ppPolicy == nullptr) return E_POINTER;
  return RunHook(
      m_eventLog, Prefixed(u"Ошибка записи политики по умолчанию: "),
      [&] {
        PolicyClose();
        ScopedTransaction transaction(m_session);
        // A second policy with the same GUID would make every lookup by
        // GUID ambiguous. Nothing is written then.
        if (GetPolicyIdByGuid(idPolicy, m_session, &m_crypto) != 0) {
          transaction.Commit();
          return E_INVALIDARG;
        }
        // Looked up inside the same transaction as the copy. An id below 1 counts as not found,
        // and the throw leaves before anything is written.
        const LONG basePolicy = GetPolicyIdByGuid(idBasePolicy, m_session, &m_crypto);
        if (basePolicy < 1) {
          ThrowNotFound(u"No policy has the base GUID " + std::u16string(GuidToString(idBasePolicy)));
        }
        {
          OLEDBCryptoRecordTable<CPolicyAccessor> copy(m_session, &m_crypto);
          copy.GetCopyFromBaseGuidSql(idPolicy, idBasePolicy, m_session);
        }
        // Has to be read straight after the policy row is inserted: the child rows that
        // CopyPolicyRows inserts later would change what was inserted last.
        const LONG newPolicy = LastInsertedId(m_session);
        OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto, false);
        if (!row.Requery(newPolicy)) ThrowNotFound(u"The copied policy row is not found");
        // Makes the copy this object's current policy before the commit, which is why the failure
        // handler has to clear it.
        CPolicy::LoadRow(row, m_session, m_crypto);
        m_newPolicy = false;
        CopyPolicyRows(m_session, &m_crypto, newPolicy, basePolicy);
        transaction.Commit();
        return HandOutSelf<IPolicy>(this, ppPolicy);
      },
      // A rolled-back policy must not stay current.
      [this] { CPolicy::Clear(); });
}

HRESULT CManager::ManagerRemovePolicy(GUID idPolicy) {
  return RunHook(m_eventLog, Prefixed(u"Ошибка удаления политики "), [&] {
    const LONG policy = GetPolicyIdByGuid(idPolicy, m_session, &m_crypto);
    if (policy == 0) return DB_E_BADVALUES;
    const LONG defaultPolicy = GetDefaultPolicyId(m_session, &m_crypto);
    // The removed policy's groups move to the default one, so the default itself cannot be
    // removed, and without a default (id 0) the groups would have nowhere to go.
    if (defaultPolicy == policy || defaultPolicy == 0) return E_INVALIDARG;
    // Opened only after the checks, so the early returns above have no transaction to end. The
    // deletes and the move of the groups take effect together.
    ScopedTransaction transaction(m_session);
    RemovePolicyRows(m_session, &m_crypto, policy, defaultPolicy);
    transaction.Commit();
    return S_OK;
  });
}

}  // namespace Qub::Manager
