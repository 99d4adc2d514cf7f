// Groups and their users: the group facet and the group methods of IManager2.
//
// The group facet is the object's current group. A group started by
// CreateGroup is not stored until put_Name: while it waits, the facet holds
// no group (id, policy and name cleared), the writes that need a stored
// group (SetPolicy, AddUser) are refused with E_FAIL and the reads answer
// empty (no users, no policy), so that nothing reaches the group that was
// current before.
#include "manager/call_boundary.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "schema/directory_tables.h"
#include "schema/policy_row.h"
#include "schema/statement_text.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::GroupTable;
using Qub::Schema::UserTable;

constexpr const char16_t* kPolicyByIdSql =
    u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,"
    u"Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM USysTable4 WHERE Field1=?";
// The users of a group not stored yet: none.
constexpr const char16_t* kNoUsersSql = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable10 WHERE 0=1";

// Whether the row of group `id` still stands: another object may have
// removed it since it became current.
bool GroupRowExists(Qub::OLEDB::OLEDBSession& session, LONG id) {
  return GetRowCount(session, CStringW(u"USysTable3 WHERE Field1=") + Qub::Schema::Decimal(id)) != 0;
}

}  // namespace

HRESULT CManager::ManagerGetGroup(LONG idGroup, IGroup** ppGroup) {
  if (ppGroup == nullptr) return E_POINTER;
  const HookErrors errors{{u"Ошибка получения интерфейса группы №? ", false},
                          {u"Ошибка получения интерфейса группы №? ", false},
                          {u"Ошибка получения интерфейса группы №?: "},
                          idGroup};
  return RunHook(
      m_eventLog, errors,
      [&] {
        GroupClose();
        m_groupId = idGroup;
        m_groupCursor.Open(m_session, &m_crypto);
        m_groupCursor.Requery(idGroup);
        if (!m_groupCursor.Pending()) {
          GroupClose();
          *ppGroup = nullptr;
          return E_FAIL;
        }
        return m_groupCursor.Next(static_cast<IGroup*>(this), ppGroup, [this] {
          CGroup::LoadCurrentRow();
          m_newGroup = false;
          m_policyId = m_groupPolicyId;
        });
      },
      [this] { GroupClose(); });
}

HRESULT CManager::ManagerGetUserGroup(LONG idUser, IGroup** ppGroup) {
  if (ppGroup == nullptr) return E_POINTER;
  const char16_t* prefix = u"Ошибка получения интерфейса группы, к которой относиться пользователь №?: ";
  LONG group = 0;
  const HRESULT hr = RunHook(
      m_eventLog, {{prefix}, {prefix}, {prefix}, idUser},
      [&] {
        UserClose();
        m_userCursor.Open(m_session, &m_crypto);
        m_userCursor.Requery(idUser);
        if (!m_userCursor.Pending()) {
          UserClose();
          *ppGroup = nullptr;
          return S_FALSE;
        }
        CUser::LoadCurrentRow();
        group = m_userGroupId;
        UserClose();
        return S_OK;
      },
      [this] { UserClose(); });
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  return ManagerGetGroup(group, ppGroup);
}

HRESULT CManager::ManagerCreateGroup(IGroup** ppGroup) {
  if (ppGroup == nullptr) return E_POINTER;
  GroupClose();
  m_newGroup = true;
  m_groupId = 0;
  m_groupPolicyId = 0;
  m_groupName.clear();
  return HandOutSelf<IGroup>(this, ppGroup);
}

HRESULT CManager::ManagerRemoveGroup(LONG idGroup) {
  const char16_t* prefix = u"Ошибка удаления группы №?: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, idGroup}, [&] {
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordTable<CUserAccessor> users(m_session, &m_crypto);
    UserTable::GetDeleteByGroupSql(users, idGroup);
    OLEDBCryptoRecordTable<CGroupAccessor> groups(m_session, &m_crypto);
    GroupTable::GetDeleteSql(groups, idGroup);
    transaction.Commit();
    // A removed current group is no group: the writes that need one refuse
    // as they do before any group is current.
    if (!m_newGroup && m_groupId == idGroup) {
      GroupClose();
      m_groupId = 0;
      m_groupPolicyId = 0;
      m_groupName.clear();
    }
    return S_OK;
  });
}

HRESULT CManager::ManagerEnumerateGroups(IEnumGroups** ppEnumGroups) {
  if (ppEnumGroups == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка инициализации перечисления групп: "), [&] {
    m_groupCursor.Open(m_session, &m_crypto);
    return HandOutSelf<IEnumGroups>(this, ppEnumGroups);
  });
}

HRESULT CManager::GroupPutName(BSTR newVal) {
  // A name needs a group: a stored one, or the one CreateGroup started.
  if (!m_newGroup && m_groupId == 0) return E_FAIL;
  return RunHook(
      m_eventLog, CipherReported(u"Криптографическая ошибка при записи названия группы: "), [&] {
        ScopedTransaction transaction(m_session);
        m_groupName = CStringW(newVal);
        OLEDBCryptoRecordTable<CGroupAccessor> table(m_session, &m_crypto);
        table.SetAllStatus(DBSTATUS_S_IGNORE);
        GroupTable::SetName(table, m_groupName);
        if (!m_newGroup) {
          GroupTable::UpdateRow(table, m_groupId);
          transaction.Commit();
          return S_OK;
        }
        const LONG policy = GetDefaultPolicyId(m_session, &m_crypto);
        table.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
        GroupTable::InsertRow(table);
        const LONG id = LastInsertedId(m_session);
        transaction.Commit();
        m_newGroup = false;
        m_groupId = id;
        m_groupPolicyId = policy;
        return S_OK;
      });
}

HRESULT CManager::GroupGetPolicy(IPolicy** ppPolicy) {
  if (ppPolicy == nullptr) return E_POINTER;
  return RunHook(
      m_eventLog, CipherReported(u"Криптографическая ошибка при получении параметров политики для группы: "),
      [&] {
        PolicyClose();
        *ppPolicy = nullptr;
        if (m_newGroup) return S_OK;
        m_policyCursor.Open(m_session, &m_crypto, kPolicyByIdSql);
        m_policyCursor.Requery(m_groupPolicyId);
        return HandOutFirstRow(
            m_policyCursor, static_cast<IPolicy*>(this), ppPolicy,
            [this] { CPolicy::LoadCurrentRow(m_session, m_crypto); }, [this] { PolicyClose(); });
      },
      [this] { PolicyClose(); });
}

HRESULT CManager::GroupSetPolicy(GUID idPolicy) {
  if (m_newGroup || m_groupId == 0) return E_FAIL;
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при выборе политики: "), [&] {
    ScopedTransaction transaction(m_session);
    if (!GroupRowExists(m_session, m_groupId)) {
      transaction.Commit();
      return E_FAIL;
    }
    const LONG policy = GetPolicyIdByGuid(idPolicy, m_session, &m_crypto);
    if (policy == 0) {
      transaction.Commit();
      return S_OK;
    }
    OLEDBCryptoRecordTable<CGroupAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
    GroupTable::UpdateRow(table, m_groupId);
    transaction.Commit();
    m_groupPolicyId = policy;
    return S_OK;
  });
}

HRESULT CManager::GroupAddUser(BSTR usid, BSTR Name, LONG* idUser) {
  if (idUser == nullptr) return E_POINTER;
  if (m_newGroup || m_groupId == 0) return E_FAIL;
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при добавлении пользователя: "), [&] {
    const CStringW sid(usid);
    // A user is a SID: a text that is none could never be given a device
    // rule or a hive (E_INVALIDARG, nothing read or written).
    Qub::CSidFromString(sid);
    ScopedTransaction transaction(m_session);
    UserClose();
    if (!GroupRowExists(m_session, m_groupId)) {
      transaction.Commit();
      return E_FAIL;
    }
    {
      OLEDBCryptoRecordSet<CUserAccessor> stored(m_session, &m_crypto,
                                                 UserTable::GetSelectBySidSql(sid, &m_crypto).c_str());
      if (stored.MoveFirst()) {
        // Nothing was written: the level ends without undoing what an
        // enclosing transaction of the caller holds.
        transaction.Commit();
        return E_FAIL;
      }
    }
    OLEDBCryptoRecordTable<CUserAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    UserTable::SetSid(table, sid);
    UserTable::SetName(table, CStringW(Name));
    table.m_idGroup = {m_groupId, DBSTATUS_S_OK, 0};
    UserTable::InsertRow(table);
    const LONG id = LastInsertedId(m_session);
    transaction.Commit();
    *idUser = id;
    return S_OK;
  });
}

HRESULT CManager::GroupRemoveUser(LONG ID) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при удалении пользователя: "), [&] {
    UserClose();
    OLEDBCryptoRecordTable<CUserAccessor> table(m_session, &m_crypto);
    UserTable::GetDeleteSql(table, ID);
    return S_OK;
  });
}

HRESULT CManager::GroupEnumerateUsers(IEnumUsers** ppEnumUsers) {
  if (ppEnumUsers == nullptr) return E_POINTER;
  return RunHook(
      m_eventLog, CipherReported(u"Криптографическая ошибка при перечислении пользователей: "),
      [&] {
        UserClose();
        const CStringW sql = m_newGroup ? CStringW(kNoUsersSql) : UserTable::GetSelectByGroupSql(m_groupId);
        m_userCursor.Open(m_session, &m_crypto, sql.c_str());
        return HandOutSelf<IEnumUsers>(this, ppEnumUsers);
      },
      [this] { UserClose(); });
}

HRESULT CManager::GroupNext(IGroup** ppElement) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при получении интерфейса группы: "), [&] {
    return m_groupCursor.Next(static_cast<IGroup*>(this), ppElement, [this] {
      CGroup::LoadCurrentRow();
      m_newGroup = false;
      m_policyId = m_groupPolicyId;
    });
  });
}

HRESULT CManager::GroupReset() {
  return RunQuiet(m_eventLog, nullptr, [&] { return m_groupCursor.Reset(m_session, &m_crypto); });
}

HRESULT CManager::GroupSkip(ULONG celt) {
  return RunHook(m_eventLog, {}, [&] { return m_groupCursor.Skip(celt); });
}

}  // namespace Qub::Manager
