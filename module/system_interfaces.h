// The interfaces of the SystemProperty class, as its clients know them:
// the Windows restriction switches of a policy (ISystemProperty, dual) and
// the process and device lists of a policy (IProccesses, IDevices).
//
// GUIDs enter by value. List methods follow the in/out count convention:
// the count holds the caller's capacity on entry and the number of entries
// filled on return.
#pragma once

#include "module/records.h"
#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"

struct ISystemProperty : IDispatch {
  // bDisable: any value but VARIANT_FALSE blocks, VARIANT_FALSE unblocks.
  virtual HRESULT BlockTaskManager(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  virtual HRESULT BlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  virtual HRESULT BlockControlPanel(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  virtual HRESULT BlockRunProgram(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  virtual HRESULT BlockStartSearch(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  virtual HRESULT BlockNetwork(GUID guidPolicy, VARIANT_BOOL bDisable) = 0;
  // The stored switch of the policy: E_INVALIDARG when it has no switch row.
  virtual HRESULT GetBlockTaskManager(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT GetBlockRegistryEditor(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT GetBlockControlPanel(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT GetBlockRunProgram(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT GetBlockStartSearch(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT GetBlockNetwork(GUID guidPolicy, VARIANT_BOOL* bDisable) = 0;
  virtual HRESULT SynchronizeToRegistry(GUID guidPolicy) = 0;
  virtual HRESULT SynchronizeUserToRegistry(BSTR usid) = 0;
  virtual HRESULT SynchronizeAllUserToRegistry() = 0;
  virtual HRESULT UnblockAll() = 0;
};

struct IProccesses : IUnknown {
  virtual HRESULT GetCountProcesses(GUID guidPolicy, int* nItems) = 0;
  // Fills up to *nItems entries of `processes`; their m_name BSTRs become
  // the caller's (what the entries held before is overwritten, not freed).
  virtual HRESULT GetProcesses(GUID guidPolicy, int* nItems, LIST_PROCESSES* processes) = 0;
  // Replaces the policy's list by the first nItems entries of a
  // one-dimensional LIST_PROCESSES array.
  virtual HRESULT PutProcesses(int nItems, SAFEARRAY* processes, GUID guidPolicy) = 0;
};

struct IDevices : IUnknown {
  virtual HRESULT GetCountDevices(GUID guidPolicy, int* nItems) = 0;
  virtual HRESULT GetDevices(GUID guidPolicy, int* nItems, LIST_DEVICES* devices) = 0;
  virtual HRESULT PutDevices(int nItems, SAFEARRAY* devices, GUID guidPolicy) = 0;
  virtual HRESULT RemoveAllDevices() = 0;
};

KALVEX_DECLARE_UUID(ISystemProperty, "710F1B9D-AD62-44CF-AFEE-9DB351DD908E");
KALVEX_DECLARE_UUID(IProccesses, "F29BE804-E03F-4867-A146-18936F2BB34B");
KALVEX_DECLARE_UUID(IDevices, "5EE6B38E-8A80-4DC2-A6EE-4B0DB727F00F");

inline constexpr CLSID CLSID_SystemProperty = MakeGuid("4607F453-BBA4-4628-A984-1F8D6F84DA7E");

// Dispatch ids from 0x60020000 in declaration order.
template <>
struct platform::com::DispatchInterface<ISystemProperty> {
  static const DispatchTable& Table() {
    static const DispatchTable table{
        DispMethod<&ISystemProperty::BlockTaskManager, VT_RECORD, VT_BOOL>(u"BlockTaskManager"),
        DispMethod<&ISystemProperty::BlockRegistryEditor, VT_RECORD, VT_BOOL>(u"BlockRegistryEditor"),
        DispMethod<&ISystemProperty::BlockControlPanel, VT_RECORD, VT_BOOL>(u"BlockControlPanel"),
        DispMethod<&ISystemProperty::BlockRunProgram, VT_RECORD, VT_BOOL>(u"BlockRunProgram"),
        DispMethod<&ISystemProperty::BlockStartSearch, VT_RECORD, VT_BOOL>(u"BlockStartSearch"),
        DispMethod<&ISystemProperty::BlockNetwork, VT_RECORD, VT_BOOL>(u"BlockNetwork"),
        DispMethod<&ISystemProperty::GetBlockTaskManager, VT_RECORD, VT_BOOL>(u"GetBlockTaskManager"),
        DispMethod<&ISystemProperty::GetBlockRegistryEditor, VT_RECORD, VT_BOOL>(u"GetBlockRegistryEditor"),
        DispMethod<&ISystemProperty::GetBlockControlPanel, VT_RECORD, VT_BOOL>(u"GetBlockControlPanel"),
        DispMethod<&ISystemProperty::GetBlockRunProgram, VT_RECORD, VT_BOOL>(u"GetBlockRunProgram"),
        DispMethod<&ISystemProperty::GetBlockStartSearch, VT_RECORD, VT_BOOL>(u"GetBlockStartSearch"),
        DispMethod<&ISystemProperty::GetBlockNetwork, VT_RECORD, VT_BOOL>(u"GetBlockNetwork"),
        DispMethod<&ISystemProperty::SynchronizeToRegistry, VT_RECORD>(u"SynchronizeToRegistry"),
        DispMethod<&ISystemProperty::SynchronizeUserToRegistry, VT_BSTR>(u"SynchronizeUserToRegistry"),
        DispMethod<&ISystemProperty::SynchronizeAllUserToRegistry>(u"SynchronizeAllUserToRegistry"),
        DispMethod<&ISystemProperty::UnblockAll>(u"UnblockAll"),
    };
    return table;
  }
};
