#include "restrictions/system_property.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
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

// Device changes of all objects of the process run one at a time: each
// takes entries off and puts them on outside any database transaction.
std::mutex g_deviceChangeLock;

// Takes device rules off and puts them on. A rule that cannot be used at all
// (its device has no name, its account is no SID) is skipped, and so is a
// rule whose device lies outside the change and cannot be written: such a
// device keeps its entries and the other rules still follow. Each skipped
// rule is reported once, naming the device and the account. A failed write
// on a device of the change is kept as the failure of the whole change,
// though the other rules are still written.
class DeviceRuleWriter {
 public:
  using Reporter = std::function<void(const CStringW&)>;
  // `changed`: the devices of the change; `all` makes every device one.
  DeviceRuleWriter(std::set<std::u16string> changed, bool all, Reporter report)
      : m_changed(std::move(changed)), m_all(all), m_report(std::move(report)) {}

  void Apply(const Qub::DeviceRule& rule) { Write(rule, [&] { return Qub::ApplyDeviceRule(rule); }); }
  void Remove(const Qub::DeviceRule& rule) { Write(rule, [&] { return Qub::RemoveDeviceRule(rule); }); }
  HRESULT Failure() const { return m_first; }

  // The same without reporting anything, for putting rules back after a
  // failure that is already being reported.
  static void ApplyQuietly(const Qub::DeviceRuleList& rules) {
    for (const Qub::DeviceRule& rule : rules) {
      try {
        if (!rule.devicePath.IsEmpty()) Qub::ApplyDeviceRule(rule);
      } catch (const _com_error&) {
      }
    }
  }
  static void RemoveQuietly(const Qub::DeviceRuleList& rules) {
    for (const Qub::DeviceRule& rule : rules) {
      try {
        if (!rule.devicePath.IsEmpty()) Qub::RemoveDeviceRule(rule);
      } catch (const _com_error&) {
      }
    }
  }

 private:
  template <class Body>
  void Write(const Qub::DeviceRule& rule, Body&& write) {
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    bool usable = false;
    if (!rule.devicePath.IsEmpty()) {
      try {
        if (write()) return;
        const DWORD error = GetLastError();
        hr = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
        usable = true;
      } catch (const _com_error& e) {
        hr = e.Error();  // the account is no SID
      }
    }
    if (usable && (m_all || m_changed.count(rule.devicePath) != 0)) {
      if (SUCCEEDED(m_first)) m_first = hr;
      return;
    }
    if (!m_skipped.insert({rule.userSid, rule.devicePath}).second) return;
    CStringW text;
    text.Format("Правило устройства пропущено: устройство \"%s\", учётная запись \"%s\", код 0x%08X", rule.devicePath,
                rule.userSid, static_cast<unsigned>(hr));
    m_report(text);
  }

  std::set<std::u16string> m_changed;
  bool m_all;
  Reporter m_report;
  std::set<std::pair<std::u16string, std::u16string>> m_skipped;
  HRESULT m_first = S_OK;
};

// One row of the device table as it is stored, for putting it back.
struct StoredDeviceRow {
  LONG policy;
  std::string name;    // cipher texts
  std::string access;
};

template <std::size_t N>
std::string CipherText(const Qub::OLEDB::StrColumn<N>& column) {
  if (column.status != DBSTATUS_S_OK) return {};
  return std::string(column.value, strnlen(column.value, N));
}

// The rows of `sql` (a selection of the device table's four columns), in
// the order the database returns them.
std::vector<StoredDeviceRow> ReadDeviceRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto,
                                            const CStringW& sql) {
  std::vector<StoredDeviceRow> stored;
  OLEDBCryptoRecordSet<CDevicesAccessor> rows(session, &crypto, sql.c_str());
  for (bool row = rows.MoveFirst(); row; row = Qub::Restrictions::NextRow(rows)) {
    stored.push_back({rows.m_idPolicy.value, CipherText(rows.m_name), CipherText(rows.m_access)});
  }
  return stored;
}

// Inserts `stored` as new rows, in order, inside the caller's transaction.
void InsertDeviceRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto,
                      const std::vector<StoredDeviceRow>& stored) {
  OLEDBCryptoRecordTable<CDevicesAccessor> table(session, &crypto);
  for (const StoredDeviceRow& row : stored) {
    table.m_idPolicy.value = row.policy;
    std::snprintf(table.m_name.value, sizeof table.m_name.value, "%s", row.name.c_str());
    std::snprintf(table.m_access.value, sizeof table.m_access.value, "%s", row.access.c_str());
    CDevicesAccessor::InsertRow(table);
  }
}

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
    if constexpr (std::is_same_v<Entry, LIST_DEVICES>) {
      // A device without a name can be neither allowed nor blocked.
      for (int i = 0; i < nItems; ++i) {
        if (SysStringLen(data[i].m_name) == 0) throw _com_error(E_INVALIDARG);
      }
    }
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

// A device change runs in this order, so that no other writer of the
// database waits while access lists are written:
//  1. One short transaction reads the rules in force and the rows the change
//     replaces, changes the rows and reads the rules in force again.
//  2. After the commit, every former rule is taken off its device and every
//     rule in force put on (DeviceRuleWriter).
//  3. When a device of the change could not be written, a second short
//     transaction puts the former rows back, the new rules are taken off and
//     the former rules put on again, and the call fails: rows and access
//     lists agree again on the former list.
template <class Change>
void CSystemProperty::ChangeDevices(const CStringW& replacedRowsSql, std::set<std::u16string> changed, bool all,
                                    Change&& change) {
  std::lock_guard<std::mutex> serial(g_deviceChangeLock);
  Qub::DeviceRuleList before;
  Qub::DeviceRuleList after;
  std::vector<StoredDeviceRow> replaced;
  m_session.BeginTransaction();
  Qub::LoadDeviceRules(before, m_session, &m_crypto);
  replaced = ReadDeviceRows(m_session, m_crypto, replacedRowsSql);
  for (const StoredDeviceRow& row : replaced) {
    if (all || row.name.empty()) continue;
    // A name that does not decrypt names no device a rule could reach.
    try {
      CStringW name;
      m_crypto.DecryptStr(name, row.name.c_str());
      changed.insert(name);
    } catch (const Qub::ExceptionCrypto&) {
    }
  }
  change();
  Qub::LoadDeviceRules(after, m_session, &m_crypto);
  m_session.CommitTransaction();

  DeviceRuleWriter writer(std::move(changed), all, [this](const CStringW& text) {
    m_eventLog.Report(Qub::CEventLogRecord(text, EVENTLOG_WARNING_TYPE, false, Qub::GetProcessUserSid()));
  });
  for (const Qub::DeviceRule& rule : before) writer.Remove(rule);
  for (const Qub::DeviceRule& rule : after) writer.Apply(rule);
  if (SUCCEEDED(writer.Failure())) return;

  // Should the rows not go back, they and the rules stay the new ones, and
  // the call fails with that error.
  m_session.BeginTransaction();
  change.Undo(m_session, m_crypto, replaced);
  m_session.CommitTransaction();
  DeviceRuleWriter::RemoveQuietly(after);
  DeviceRuleWriter::ApplyQuietly(before);
  throw _com_error(writer.Failure());
}

void CSystemProperty::ReplaceDevices(LONG policy, const LIST_DEVICES* entries, int count) {
  std::set<std::u16string> changed;
  // As stored: a name of 2048 characters or more keeps its first 2047.
  for (int i = 0; i < count; ++i) changed.insert(std::u16string(BstrText(entries[i].m_name).substr(0, 2047)));
  struct Replace {
    CSystemProperty& self;
    LONG policy;
    const LIST_DEVICES* entries;
    int count;
    void operator()() const { self.ReplaceRules<CDevicesAccessor>(policy, entries, count); }
    void Undo(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto,
              const std::vector<StoredDeviceRow>& former) const {
      OLEDBCryptoRecordTable<CDevicesAccessor> table(session, &crypto);
      CDevicesAccessor::DeleteByPolicy(table, policy);
      InsertDeviceRows(session, crypto, former);
    }
  };
  ChangeDevices(CDevicesAccessor::GetSelectByPolicySql(policy), std::move(changed), false,
                Replace{*this, policy, entries, count});
}

void CSystemProperty::RemoveDevices() {
  struct RemoveAll {
    CSystemProperty& self;
    void operator()() const {
      OLEDBCryptoRecordTable<CDevicesAccessor> table(self.m_session, &self.m_crypto);
      Qub::Schema::RunBound(table, u"DELETE FROM USysTable35");
    }
    void Undo(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto,
              const std::vector<StoredDeviceRow>& former) const {
      InsertDeviceRows(session, crypto, former);
    }
  };
  ChangeDevices(CDevicesAccessor::kDefaultCommand, {}, true, RemoveAll{*this});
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
