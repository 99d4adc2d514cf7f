#include "restrictions/system_property.h"

#include <string_view>
#include <utility>

#include "module/typelib.h"
#include "restrictions/policy_users.h"
#include "restrictions/rows.h"
#include "restrictions/switch_columns.h"
#include "schema/encrypted_columns.h"
#include "schema/policy_children.h"
#include "schema/policy_info_accessors.h"
#include "schema/settings_row.h"
#include "schema/statement_text.h"
#include "support/caller_check.h"
#include "support/database_settings.h"
#include "support/named_events.h"

using Qub::Restrictions::SwitchCipher;
using Qub::Restrictions::UserHiveWriter;
using Qub::Restrictions::UserPolicyValue;
using Qub::Restrictions::UserSwitch;
using Qub::Schema::SystemPolicyTable;

namespace {

constexpr char16_t kSourceName[] = u"Logining";
constexpr char16_t kProcessListEvent[] = u"Global\\011036B8-7A34-4435-AAD9-9D9D02278108";

// The entry of each switch method and of its read twin.
constexpr const char16_t* kSwitchMessages[Qub::Restrictions::kUserSwitchCount] = {
    u"Ошибка блокировки менеджера задач: ", u"Ошибка блокировки редактора реестра: ",
    u"Ошибка блокировки панели управления: ", u"Ошибка блокировки запуска программ: ",
    u"Ошибка блокировки поиска: ", u"Ошибка блокировки сети: ",
};
constexpr char16_t kSynchronizeMessage[] = u"Ошибка синхронизации с реестром: ";
constexpr char16_t kUnblockAllMessage[] = u"Ошибка UnblockAll: ";
constexpr char16_t kGetProcessesMessage[] = u"Ошибка получения списка процессов: ";
constexpr char16_t kPutProcessesMessage[] = u"Ошибка сохранения списка процессов: ";
constexpr char16_t kDevicesMessage[] = u"Ошибка сохранения списка устройств: ";
constexpr char16_t kRemoveAllDevicesMessage[] = u"Ошибка RemoveAllDevices: ";

std::size_t Index(UserSwitch userSwitch) { return static_cast<std::size_t>(userSwitch); }

// Writes the eleven values of the current user of `writer` in table order
// from the switch row: set where the value's switch is not 0, deleted where
// it is. A switch that does not decrypt ends the walk at that value.
void ApplySwitchRow(const CSystemPolicyAccessor& row, CColumnCrypto& crypto, UserHiveWriter& writer) {
  for (const UserPolicyValue& value : Qub::Restrictions::kUserPolicyValues) {
    LONG on = 0;
    crypto.Decrypt(SwitchCipher(row, value.userSwitch), on);
    writer.Write(value, on != 0);
  }
}

// Unlocks a safe array's data when the method returns.
class ArrayDataLock {
 public:
  explicit ArrayDataLock(SAFEARRAY* array) : m_array(array) {}
  ~ArrayDataLock() { SafeArrayUnaccessData(m_array); }
  ArrayDataLock(const ArrayDataLock&) = delete;
  ArrayDataLock& operator=(const ArrayDataLock&) = delete;

 private:
  SAFEARRAY* m_array;
};

// True when `array` is a one-dimensional array of the record `record`
// (elements of `size` bytes) that holds at least `count` elements.
bool IsRecordVector(SAFEARRAY* array, const GUID& record, ULONG size, int count) {
  if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != size) return false;
  VARTYPE type = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_RECORD) return false;
  CComPtr<IRecordInfo> info;
  GUID guid = GUID_NULL;
  if (FAILED(SafeArrayGetRecordInfo(array, &info)) || info == nullptr || FAILED(info->GetGuid(&guid)) ||
      guid != record) {
    return false;
  }
  return count <= 0 || static_cast<ULONG>(count) <= array->rgsabound[0].cElements;
}

// Applies or removes device rules and keeps the first failure: a device
// whose access list could not be written is a failure of the whole change,
// though the other rules are still written.
class DeviceRuleWriter {
 public:
  void Apply(const Qub::DeviceRule& rule) { Keep(Qub::ApplyDeviceRule(rule)); }
  void Remove(const Qub::DeviceRule& rule) { Keep(Qub::RemoveDeviceRule(rule)); }
  void ThrowIfFailed() const {
    if (FAILED(m_first)) throw _com_error(m_first);
  }

  // The same without reporting anything, for putting rules back after a
  // failure that is already being reported.
  static void ApplyQuietly(const Qub::DeviceRuleList& rules) {
    for (const Qub::DeviceRule& rule : rules) {
      try {
        Qub::ApplyDeviceRule(rule);
      } catch (const _com_error&) {
      }
    }
  }
  static void RemoveQuietly(const Qub::DeviceRuleList& rules) {
    for (const Qub::DeviceRule& rule : rules) {
      try {
        Qub::RemoveDeviceRule(rule);
      } catch (const _com_error&) {
      }
    }
  }

 private:
  void Keep(bool written) {
    if (written || FAILED(m_first)) return;
    const DWORD error = GetLastError();
    m_first = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }

  HRESULT m_first = S_OK;
};

std::u16string_view BstrText(BSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

}  // namespace

CSystemProperty::CSystemProperty() : m_eventLog(kSourceName) {}

void CSystemProperty::Report(const CStringW& text, bool force) {
  m_eventLog.Report(Qub::CEventLogRecord(text, EVENTLOG_ERROR_TYPE, force, Qub::GetProcessUserSid()));
}

HRESULT CSystemProperty::FinalConstruct() {
  if (Qub::DatabaseSettingsNeedLoad()) Qub::LoadDatabaseSettings();
  m_identity.SetUser(Qub::GetProcessUserSid());
  const CStringW prefix = u"Ошибка при подключении к БД: ";
  try {
    const Qub::DatabaseSettings settings = Qub::GetDatabaseSettings();
    const BYTE* adminKey = settings.m_adminKey ? settings.m_adminKey->data() : nullptr;
    if (m_crypto.SetPassword(settings.m_settingsText.c_str(), adminKey, settings.m_adminKeySize) == 0) {
      throw Qub::ExceptionCrypto(u"Криптографическая ошибка при установке пароля.", 0);
    }
    const HRESULT hr = m_dataSource.Open(settings.m_connectionString);
    if (FAILED(hr)) {
      Report(u"Невозможно подключится к базе данных", true);
      return hr;
    }
    m_dataSource.OpenSession(m_session);
    OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(m_session, &m_crypto);
    if (row.MoveFirst()) {
      LONG debugLog = 0;
      m_crypto.Decrypt(row.m_field4.value, debugLog);
      if (debugLog == 1) {
        m_eventLog.Open();
      } else {
        m_eventLog.Close();
      }
    }
    return S_OK;
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    Report(prefix + e.m_text, false);
    return e.m_hr;
  } catch (const Qub::ExceptionCrypto& e) {
    Report(prefix + e.m_message, false);
    return E_FAIL;
  } catch (const _com_error& e) {
    CStringW text;
    Report(prefix + FormatComError(text, e), false);
    return e.Error();
  }
}

void CSystemProperty::FinalRelease() {
  m_session.Close();
  m_dataSource.m_dataSource.Release();
}

template <class Body>
HRESULT CSystemProperty::RunMethod(const Boundary& boundary, Body&& body) {
  std::lock_guard<std::mutex> lock(m_callLock);
  const CStringW prefix = boundary.prefix;
  try {
    Qub::RequireSystemOrAdministrator();
  } catch (const _com_error& e) {
    CStringW text;
    Report(prefix + FormatComError(text, e), true);
    return e.Error();
  }
  try {
    return std::forward<Body>(body)();
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    if (boundary.abortsTransaction) m_session.AbortTransaction();
    Report(boundary.errorText ? CStringW(prefix + e.m_text) : prefix, false);
    return e.m_hr;
  } catch (const Qub::ExceptionCrypto& e) {
    if (boundary.abortsTransaction) m_session.AbortTransaction();
    Report(boundary.errorText ? CStringW(prefix + e.m_message) : prefix, false);
    return E_FAIL;
  } catch (const _com_error& e) {
    if (boundary.abortsTransaction) m_session.AbortTransaction();
    CStringW text;
    Report(prefix + FormatComError(text, e), false);
    return e.Error();
  }
}

std::vector<std::u16string> CSystemProperty::GetPolicyUsers(const GUID& policyGuid) {
  return Qub::Restrictions::GetPolicyUsers(policyGuid, m_session, &m_crypto);
}

void CSystemProperty::ApplyUserPolicy(const std::u16string& sid, UserHiveWriter& writer) {
  if (!writer.BeginUser(sid)) return;
  Qub::OLEDB::OLEDBSession session;
  m_dataSource.OpenSession(session);
  const CStringW sql = SystemPolicyTable::GetSelectByUserSql(sid, &m_crypto);
  OLEDBCryptoRecordSet<CSystemPolicyAccessor> row(session, &m_crypto, sql.c_str());
  if (row.MoveFirst()) {
    ApplySwitchRow(row, m_crypto, writer);
  } else {
    writer.ClearAll();
  }
}

void CSystemProperty::SynchronizeUser(const std::u16string& sid, UserHiveWriter& writer) {
  if (Qub::Restrictions::GetSettingsFilterStatus(m_session, &m_crypto) == Active) {
    ApplyUserPolicy(sid, writer);
  } else if (writer.BeginUser(sid)) {
    writer.ClearAll();
  }
}

// ---- Switches ---------------------------------------------------------------

HRESULT CSystemProperty::Block(UserSwitch userSwitch, const GUID& guidPolicy, VARIANT_BOOL bDisable) {
  return RunMethod({kSwitchMessages[Index(userSwitch)], false, false}, [&] {
    const LONG policy = Qub::Restrictions::RequirePolicyId(guidPolicy, m_session, &m_crypto);
    const std::vector<std::u16string> users = GetPolicyUsers(guidPolicy);
    const LONG value = bDisable != VARIANT_FALSE ? 1 : 0;
    {
      Qub::OLEDB::OLEDBSession session;
      m_dataSource.OpenSession(session);
      const CStringW sql = SystemPolicyTable::GetSelectByPolicySql(policy);
      OLEDBCryptoRecordSet<CSystemPolicyAccessor> row(session, &m_crypto, sql.c_str());
      if (row.MoveFirst()) {
        row.SetAllStatus(DBSTATUS_S_IGNORE);
        Qub::Restrictions::SetSwitch(row, userSwitch, value);
        SystemPolicyTable::UpdateByPolicy(row, policy);
      } else {
        row.SetAllStatus(DBSTATUS_S_IGNORE);
        row.m_idPolicy.value = policy;
        row.m_idPolicy.status = DBSTATUS_S_OK;
        SystemPolicyTable::SetDefaults(row);
        Qub::Restrictions::SetSwitch(row, userSwitch, value);
        SystemPolicyTable::InsertRow(row);
      }
    }
    const Qub::Restrictions::UserSwitchValues& values = Qub::Restrictions::ValuesOf(userSwitch);
    UserHiveWriter writer;
    for (const std::u16string& sid : users) {
      if (!writer.BeginUser(sid)) continue;
      for (std::size_t i = 0; i < values.count; ++i) writer.Write(*values.values[i], value != 0);
    }
    writer.ThrowIfFailed();
    return S_OK;
  });
}

HRESULT CSystemProperty::GetBlock(UserSwitch userSwitch, const GUID& guidPolicy, VARIANT_BOOL* bDisable) {
  return RunMethod({kSwitchMessages[Index(userSwitch)], false, false}, [&]() -> HRESULT {
    if (bDisable == nullptr) return E_POINTER;
    Qub::OLEDB::OLEDBSession session;
    m_dataSource.OpenSession(session);
    const CStringW sql = SystemPolicyTable::GetSelectByPolicyGuidSql(guidPolicy, &m_crypto);
    OLEDBCryptoRecordSet<CSystemPolicyAccessor> row(session, &m_crypto, sql.c_str());
    if (!row.MoveFirst()) return E_INVALIDARG;
    LONG value = 0;
    m_crypto.Decrypt(SwitchCipher(row, userSwitch), value);
    *bDisable = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CSystemProperty::BlockTaskManager(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kTaskManager, guidPolicy, bDisable);
}
HRESULT CSystemProperty::BlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kRegistryEditor, guidPolicy, bDisable);
}
HRESULT CSystemProperty::BlockControlPanel(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kControlPanel, guidPolicy, bDisable);
}
HRESULT CSystemProperty::BlockRunProgram(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kRunProgram, guidPolicy, bDisable);
}
HRESULT CSystemProperty::BlockStartSearch(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kStartSearch, guidPolicy, bDisable);
}
HRESULT CSystemProperty::BlockNetwork(GUID guidPolicy, VARIANT_BOOL bDisable) {
  return Block(UserSwitch::kNetwork, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockTaskManager(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kTaskManager, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kRegistryEditor, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockControlPanel(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kControlPanel, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockRunProgram(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kRunProgram, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockStartSearch(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kStartSearch, guidPolicy, bDisable);
}
HRESULT CSystemProperty::GetBlockNetwork(GUID guidPolicy, VARIANT_BOOL* bDisable) {
  return GetBlock(UserSwitch::kNetwork, guidPolicy, bDisable);
}

// ---- Synchronisation --------------------------------------------------------

HRESULT CSystemProperty::SynchronizeToRegistry(GUID guidPolicy) {
  return RunMethod({kSynchronizeMessage, false, false}, [&] {
    const LONG policy = Qub::Restrictions::RequirePolicyId(guidPolicy, m_session, &m_crypto);
    const std::vector<std::u16string> users = GetPolicyUsers(guidPolicy);
    Qub::OLEDB::OLEDBSession session;
    m_dataSource.OpenSession(session);
    const CStringW sql = SystemPolicyTable::GetSelectByPolicySql(policy);
    OLEDBCryptoRecordSet<CSystemPolicyAccessor> row(session, &m_crypto, sql.c_str());
    const bool hasRow = row.MoveFirst();
    UserHiveWriter writer;
    for (const std::u16string& sid : users) {
      if (!writer.BeginUser(sid)) continue;
      if (hasRow) {
        ApplySwitchRow(row, m_crypto, writer);
      } else {
        writer.ClearAll();
      }
    }
    writer.ThrowIfFailed();
    return S_OK;
  });
}

HRESULT CSystemProperty::SynchronizeUserToRegistry(BSTR usid) {
  return RunMethod({kSynchronizeMessage, false, false}, [&] {
    const std::u16string sid(BstrText(usid));
    if (!Qub::Restrictions::IsAccountSidText(sid)) throw _com_error(E_INVALIDARG);
    UserHiveWriter writer;
    SynchronizeUser(sid, writer);
    writer.ThrowIfFailed();
    return S_OK;
  });
}

HRESULT CSystemProperty::SynchronizeAllUserToRegistry() {
  return RunMethod({kSynchronizeMessage, false, false}, [&] {
    UserHiveWriter writer;
    // The status is read for every user, so a change while the hives are
    // walked is seen by the users that follow.
    for (const std::u16string& sid : Qub::Restrictions::GetLoadedUserSids()) SynchronizeUser(sid, writer);
    writer.ThrowIfFailed();
    return S_OK;
  });
}

HRESULT CSystemProperty::UnblockAll() {
  return RunMethod({kUnblockAllMessage, false, true}, [&] {
    UserHiveWriter writer;
    for (const std::u16string& sid : Qub::Restrictions::GetLoadedUserSids()) {
      if (writer.BeginUser(sid)) writer.ClearAll();
    }
    m_session.BeginTransaction();
    OLEDBCryptoRecordTable<CSystemPolicyAccessor> rows(m_session, &m_crypto);
    rows.OpenDefault();
    // The ids first: each update runs through the same record set.
    std::vector<LONG> policies;
    for (bool row = rows.MoveFirst(); row; row = Qub::Restrictions::NextRow(rows)) {
      policies.push_back(rows.m_idPolicy.value);
    }
    for (const LONG policy : policies) {
      rows.SetAllStatus(DBSTATUS_S_IGNORE);
      SystemPolicyTable::SetDefaults(rows);
      SystemPolicyTable::UpdateByPolicy(rows, policy);
    }
    m_session.CommitTransaction();
    writer.ThrowIfFailed();
    return S_OK;
  });
}

// ---- Process and device lists -----------------------------------------------

template <class Accessor, class Entry>
HRESULT CSystemProperty::GetList(const Boundary& boundary, const GUID& guidPolicy, int* nItems, Entry* entries) {
  return RunMethod(boundary, [&]() -> HRESULT {
    if (nItems == nullptr || (entries == nullptr && *nItems > 0)) return E_POINTER;
    const int capacity = *nItems;
    const CStringW sql = Accessor::GetSelectByPolicyGuidSql(guidPolicy, &m_crypto);
    OLEDBCryptoRecordSet<Accessor> rows(m_session, &m_crypto, sql.c_str());
    // Everything is read before an entry is written, so that a failure
    // leaves the caller's entries as they were and no name behind.
    std::vector<std::pair<CComBSTR, SHORT>> read;
    for (bool row = capacity > 0 && rows.MoveFirst(); row;) {
      CStringW name;
      m_crypto.DecryptStr(name, rows.m_name.value);
      SHORT access = 0;
      m_crypto.Decrypt(rows.m_access.value, access);
      CComBSTR copy{std::u16string_view(name)};
      if (copy.m_str == nullptr) return E_OUTOFMEMORY;
      read.emplace_back(std::move(copy), access);
      if (static_cast<int>(read.size()) == capacity) break;
      row = Qub::Restrictions::NextRow(rows);
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
      entries[i].m_name = read[i].first.Detach();
      entries[i].m_access = static_cast<decltype(entries[i].m_access)>(static_cast<LONG>(read[i].second));
    }
    *nItems = static_cast<int>(read.size());
    return S_OK;
  });
}

template <class Entry>
HRESULT CSystemProperty::PutList(const Boundary& boundary, const GUID& record, int nItems, SAFEARRAY* entries,
                                 const GUID& guidPolicy) {
  return RunMethod(boundary, [&]() -> HRESULT {
    if (entries == nullptr) return E_FAIL;
    CComPtr<IRecordInfo> info;
    HRESULT hr = GetRecordInfoFromGuids(LIBID_Kalvex, kKalvexLibraryMajor, kKalvexLibraryMinor, 0, record, &info);
    if (FAILED(hr)) return hr;
    if (!IsRecordVector(entries, record, sizeof(Entry), nItems)) return E_INVALIDARG;
    Entry* data = nullptr;
    hr = SafeArrayAccessData(entries, reinterpret_cast<void**>(&data));
    if (FAILED(hr)) return hr;
    const ArrayDataLock unlock(entries);
    const LONG policy = Qub::Restrictions::RequirePolicyId(guidPolicy, m_session, &m_crypto);
    if constexpr (std::is_same_v<Entry, LIST_DEVICES>) {
      ReplaceDevices(policy, data, nItems);
    } else {
      m_session.BeginTransaction();
      ReplaceRules<CProcessesAccessor>(policy, data, nItems);
      m_session.CommitTransaction();
      Qub::SignalGlobalEvent(kProcessListEvent);
    }
    return S_OK;
  });
}

template <class Accessor, class Entry>
void CSystemProperty::ReplaceRules(LONG policy, const Entry* entries, int count) {
  OLEDBCryptoRecordTable<Accessor> table(m_session, &m_crypto);
  Accessor::DeleteByPolicy(table, policy);
  for (int i = 0; i < count; ++i) {
    table.m_idPolicy.value = policy;
    Qub::SetEncryptedStringTruncated<2047>(&m_crypto, CStringW(BstrText(entries[i].m_name)), table.m_name);
    const SHORT access = static_cast<SHORT>(entries[i].m_access);
    Qub::Schema::MarkEncrypted(table.m_access,
                               m_crypto.EncryptShort(&access, table.m_access.value, sizeof table.m_access.value));
    Accessor::InsertRow(table);
  }
}

void CSystemProperty::ReplaceDevices(LONG policy, const LIST_DEVICES* entries, int count) {
  // Taking the entries off, changing the table and putting the entries on
  // again all happen inside one transaction, which holds the database's
  // write lock from its start: two replacements cannot interleave.
  Qub::DeviceRuleList before;
  Qub::DeviceRuleList after;
  m_session.BeginTransaction();
  try {
    DeviceRuleWriter writer;
    Qub::LoadDeviceRules(before, m_session, &m_crypto);
    for (const Qub::DeviceRule& rule : before) writer.Remove(rule);
    ReplaceRules<CDevicesAccessor>(policy, entries, count);
    Qub::LoadDeviceRules(after, m_session, &m_crypto);
    for (const Qub::DeviceRule& rule : after) writer.Apply(rule);
    writer.ThrowIfFailed();
    m_session.CommitTransaction();
  } catch (...) {
    // The table keeps its former rows: the devices follow them again.
    m_session.AbortTransaction();
    DeviceRuleWriter::RemoveQuietly(after);
    DeviceRuleWriter::ApplyQuietly(before);
    throw;
  }
}

void CSystemProperty::RemoveDevices() {
  Qub::DeviceRuleList before;
  m_session.BeginTransaction();
  try {
    DeviceRuleWriter writer;
    Qub::LoadDeviceRules(before, m_session, &m_crypto);
    for (const Qub::DeviceRule& rule : before) writer.Remove(rule);
    OLEDBCryptoRecordTable<CDevicesAccessor> table(m_session, &m_crypto);
    Qub::Schema::RunBound(table, u"DELETE FROM USysTable35");
    writer.ThrowIfFailed();
    m_session.CommitTransaction();
  } catch (...) {
    m_session.AbortTransaction();
    DeviceRuleWriter::ApplyQuietly(before);
    throw;
  }
}

HRESULT CSystemProperty::GetCountProcesses(GUID guidPolicy, int* nItems) {
  return RunMethod({kGetProcessesMessage, true, false}, [&]() -> HRESULT {
    if (nItems == nullptr) return E_POINTER;
    *nItems = CProcessesAccessor::GetCountByPolicyGuid(guidPolicy, m_session, &m_crypto);
    return S_OK;
  });
}

HRESULT CSystemProperty::GetProcesses(GUID guidPolicy, int* nItems, LIST_PROCESSES* processes) {
  return GetList<CProcessesAccessor>({kGetProcessesMessage, true, false}, guidPolicy, nItems, processes);
}

HRESULT CSystemProperty::PutProcesses(int nItems, SAFEARRAY* processes, GUID guidPolicy) {
  return PutList<LIST_PROCESSES>({kPutProcessesMessage, true, true}, kListProcessesRecord, nItems, processes,
                                 guidPolicy);
}

HRESULT CSystemProperty::GetCountDevices(GUID guidPolicy, int* nItems) {
  return RunMethod({kDevicesMessage, true, false}, [&]() -> HRESULT {
    if (nItems == nullptr) return E_POINTER;
    *nItems = CDevicesAccessor::GetCountByPolicyGuid(guidPolicy, m_session, &m_crypto);
    return S_OK;
  });
}

HRESULT CSystemProperty::GetDevices(GUID guidPolicy, int* nItems, LIST_DEVICES* devices) {
  return GetList<CDevicesAccessor>({kDevicesMessage, true, false}, guidPolicy, nItems, devices);
}

HRESULT CSystemProperty::PutDevices(int nItems, SAFEARRAY* devices, GUID guidPolicy) {
  return PutList<LIST_DEVICES>({kDevicesMessage, true, true}, kListDevicesRecord, nItems, devices, guidPolicy);
}

HRESULT CSystemProperty::RemoveAllDevices() {
  return RunMethod({kRemoveAllDevicesMessage, true, true}, [&] {
    RemoveDevices();
    return S_OK;
  });
}
