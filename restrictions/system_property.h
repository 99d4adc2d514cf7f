// The SystemProperty class: Windows restriction switches written into the
// hives of the users a policy reaches, and the process and device lists of
// a policy with the device access entries applied.
//
// Every method first requires the process token to be local system or a
// member of the administrators (what an in-process server can verify of
// its caller); otherwise it returns E_ACCESSDENIED after one forced error
// entry, having read and written nothing. Calls on one object are
// serialised by the object's own mutex ("Both" lets them overlap); calls on
// different objects are independent.
//
// A failure becomes one unforced error entry (source "Logining", the
// process user's SID, written only while the settings row's debug-log flag
// was 1 when the object was created) and the call's HRESULT: the database
// error's, E_FAIL for a cipher error, the COM error's. A write into a
// loaded user hive that fails is such a COM error with
// HRESULT_FROM_WIN32 of the registry's code; the other users and values are
// still written first. Hives that are not loaded are skipped.
//
// PutDevices and RemoveAllDevices change the device table in one short
// transaction and write the devices' access lists after its commit, so that
// other writers of the database never wait on the access lists; the device
// changes of a process run one at a time, those of different processes are
// not serialised. PutDevices refuses an entry without a name (E_INVALIDARG)
// before anything changes. A rule in force that cannot be applied (no device
// name, an account that is no SID, or a device outside the change that
// cannot be written) is skipped with one unforced warning entry naming the
// device and the account. A failed write on a device of the change puts the
// former rows and access entries back and fails the call with
// HRESULT_FROM_WIN32 of the security call's error.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "module/system_interfaces.h"
#include "platform/com/atlcom.h"
#include "restrictions/user_hives.h"
#include "restrictions/user_policy_switches.h"
#include "schema/policy_accessors.h"
#include "support/client_identity.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/device_access.h"
#include "support/event_log.h"

class CSystemProperty : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CSystemProperty, &CLSID_SystemProperty>,
                        public IDispatchImpl<ISystemProperty>,
                        public IProccesses,
                        public IDevices {
 public:
  DECLARE_REGISTRY_CLASS(u"SystemProperty Class", u"zedidororud.system.1", u"zedidororud.system", u"Both")
  BEGIN_COM_MAP(CSystemProperty)
    COM_INTERFACE_ENTRY(ISystemProperty)
    COM_INTERFACE_ENTRY2(IDispatch, ISystemProperty)
    COM_INTERFACE_ENTRY(IProccesses)
    COM_INTERFACE_ENTRY(IDevices)
  END_COM_MAP()

  CSystemProperty();

  // Loads the database settings when none are loaded, fills the identity
  // with the process user, re-keys the cipher from the registry's key
  // material, opens the data source and the object's session and reads the
  // debug-log flag. A data source that does not open: one forced entry
  // "Невозможно подключится к базе данных" and its HRESULT. A failed re-key
  // (E_FAIL), session or settings read: one unforced entry "Ошибка при
  // подключении к БД: " and the error's text, which the event log does not
  // see (the source is not registered yet).
  HRESULT FinalConstruct();
  // Releases the session and the data source.
  void FinalRelease();

  // ISystemProperty
  HRESULT BlockTaskManager(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT BlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT BlockControlPanel(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT BlockRunProgram(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT BlockStartSearch(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT BlockNetwork(GUID guidPolicy, VARIANT_BOOL bDisable) override;
  HRESULT GetBlockTaskManager(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT GetBlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT GetBlockControlPanel(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT GetBlockRunProgram(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT GetBlockStartSearch(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT GetBlockNetwork(GUID guidPolicy, VARIANT_BOOL* bDisable) override;
  HRESULT SynchronizeToRegistry(GUID guidPolicy) override;
  HRESULT SynchronizeUserToRegistry(BSTR usid) override;
  HRESULT SynchronizeAllUserToRegistry() override;
  HRESULT UnblockAll() override;

  // IProccesses
  HRESULT GetCountProcesses(GUID guidPolicy, int* nItems) override;
  HRESULT GetProcesses(GUID guidPolicy, int* nItems, LIST_PROCESSES* processes) override;
  HRESULT PutProcesses(int nItems, SAFEARRAY* processes, GUID guidPolicy) override;

  // IDevices
  HRESULT GetCountDevices(GUID guidPolicy, int* nItems) override;
  HRESULT GetDevices(GUID guidPolicy, int* nItems, LIST_DEVICES* devices) override;
  HRESULT PutDevices(int nItems, SAFEARRAY* devices, GUID guidPolicy) override;
  HRESULT RemoveAllDevices() override;

  // The SIDs whose hives `policyGuid` reaches (Qub::Restrictions::
  // GetPolicyUsers on the object's session). Errors are thrown.
  std::vector<std::u16string> GetPolicyUsers(const GUID& policyGuid);
  // Applies the switch row of the policy that applies to `sid` to its hive,
  // or clears its eleven values when there is none, through `writer`.
  // Database and cipher errors are thrown.
  void ApplyUserPolicy(const std::u16string& sid, Qub::Restrictions::UserHiveWriter& writer);
  // ApplyUserPolicy while the filter status is Active (1), else clears the
  // user's eleven values.
  void SynchronizeUser(const std::u16string& sid, Qub::Restrictions::UserHiveWriter& writer);

 private:
  // How a method's entry reads: its prefix, whether database and cipher
  // errors add their text, and whether the method may have a transaction
  // open on the object's session that a failure aborts.
  struct Boundary {
    const char16_t* prefix;
    bool errorText;
    bool abortsTransaction;
  };
  template <class Body>
  HRESULT RunMethod(const Boundary& boundary, Body&& body);
  void Report(const CStringW& text, bool force);

  HRESULT Block(Qub::Restrictions::UserSwitch userSwitch, const GUID& guidPolicy, VARIANT_BOOL bDisable);
  HRESULT GetBlock(Qub::Restrictions::UserSwitch userSwitch, const GUID& guidPolicy, VARIANT_BOOL* bDisable);
  template <class Accessor, class Entry>
  HRESULT GetList(const Boundary& boundary, const GUID& guidPolicy, int* nItems, Entry* entries);
  template <class Entry>
  HRESULT PutList(const Boundary& boundary, const GUID& record, int nItems, SAFEARRAY* entries,
                  const GUID& guidPolicy);
  // Replaces the policy's rows of `Accessor` by `entries` inside the
  // transaction that the caller has begun.
  template <class Accessor, class Entry>
  void ReplaceRules(LONG policy, const Entry* entries, int count);
  // Runs `change` (the database side of a device change, with an Undo that
  // puts the rows of `replacedRowsSql` back) and brings the devices' access
  // lists in line with it; `changed` and `all` name the devices whose failed
  // write fails the change. The order of the steps is in the .cpp file.
  template <class Change>
  void ChangeDevices(const CStringW& replacedRowsSql, std::set<std::u16string> changed, bool all, Change&& change);
  void ReplaceDevices(LONG policy, const LIST_DEVICES* entries, int count);
  void RemoveDevices();

  std::mutex m_callLock;  // held by every method
  Qub::CClientIdentity m_identity;
  Qub::CEventLog m_eventLog;
  CColumnCrypto m_crypto;
  Qub::OLEDB::OLEDBSession m_session;
  Qub::OLEDB::OLEDBDataSource m_dataSource;
};
