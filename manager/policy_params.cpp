// The parameters of the current policy: the whole record of Params, and
// the single columns of the policy row.
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "schema/policy_accessors.h"
#include "schema/policy_children.h"
#include "schema/policy_row.h"
#include "schema/property_helpers.h"
#include "schema/strings.h"

namespace Qub::Manager {

namespace {

// Used for cipher errors by WriteColumn and by PolicyPutParams.
constexpr const char16_t* kWriteCrypto = u"Криптографическая ошибка при записи параметров политики: ";
constexpr const char16_t* kReadCrypto = u"Криптографическая ошибка при чтении параметров политики: ";
constexpr const char16_t* kWriteMissing = u"Ошибка записи параметров политики: политика не найдена";
constexpr const char16_t* kReadMissing = u"Ошибка чтения параметров политики: политика не найдена";
// The result of a Params write whose policy row is gone.
constexpr HRESULT kRowGone = static_cast<HRESULT>(0x80040E13);

// VARIANT_TRUE is -1, so a plain cast would store -1. This maps it, and any other nonzero value,
// to 1.
LONG Flag(VARIANT_BOOL value) { return value != VARIANT_FALSE ? 1 : 0; }

// Writes one column of the policy row `id` with `set` inside a transaction
// of its own. E_FAIL for an id below 1 (nothing run) and for a missing row
// (one entry, nothing written).
template <class Set>
HRESULT WriteColumn(CManager& self, LONG id, Set&& set) {
  if (id < 1) return E_FAIL;
  return RunQuiet(self.m_eventLog, kWriteCrypto, [&] {
    ScopedTransaction transaction(self.m_session);
    OLEDBCryptoRecordSet<CPolicyAccessor> row(self.m_session, &self.m_crypto, false);
    // Proves that the row exists before the update, so that a policy deleted meanwhile is reported
    // instead of passing as a successful write.
    if (!row.Requery(id)) {
      Qub::Schema::ReportError(&self.m_eventLog, kWriteMissing);
      return E_FAIL;
    }
    // Requery has filled every column. Marking them all as ignored limits UpdateRow to what `set`
    // assigns, so this must run before `set`; afterwards it would cancel the new value as well.
    row.SetAllStatus(DBSTATUS_S_IGNORE);
    set(row);
    // `set` may throw while encrypting. Neither the update nor the commit is then reached.
    row.UpdateRow(id);
    transaction.Commit();
    return S_OK;
  });
}

// Reads one column of the policy row `id` through `Accessor` into *out
// with `store`. E_FAIL for an id below 1 and for a missing row (one entry).
template <class Accessor, class Out, class Store>
HRESULT ReadColumn(CManager& self, LONG id, Out* out, Store&& store) {
  // The id is tested before the pointer, so E_FAIL wins when both are bad.
  if (id < 1) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  return RunQuiet(self.m_eventLog, kReadCrypto, [&] {
    OLEDBCryptoRecordSet<Accessor> row(self.m_session, &self.m_crypto, false);
    // `Accessor` decides which column is fetched; `store` finds it in the row's value member.
    if (!row.Requery(id)) {
      Qub::Schema::ReportError(&self.m_eventLog, kReadMissing);
      return E_FAIL;
    }
    // Runs inside RunQuiet because `store` decrypts and can throw. For a missing row *out is not
    // written at all.
    store(row, *out);
    return S_OK;
  });
}

}  // namespace

// ---- Params ----------------------------------------------------------------------

HRESULT CManager::PolicyGetParams(_POLICY_INFO* pVal) {
  // Answers from the members that PolicyNext or PolicyPutParams filled, without reading the
  // database.
  if (pVal == nullptr) return E_POINTER;
  BSTR name = nullptr;
  BSTR description = nullptr;
  // Both strings are allocated before *pVal is touched, so running out of memory leaves the
  // caller's record unchanged.
  if (FAILED(CopyToBstr(m_policyName, &name)) || FAILED(CopyToBstr(m_policyDescription, &description))) {
    // If the first copy fails, the second is not tried. If the second fails, the finished name has
    // to be freed here; SysFreeString accepts null.
    SysFreeString(name);
    return E_OUTOFMEMORY;
  }
  pVal->m_idPolicy = m_policyGuid;
  pVal->m_idBasePolicy = m_basePolicyGuid;
  // The caller now owns both strings and frees them with SysFreeString.
  pVal->m_name = name;
  pVal->m_description = description;
  // The members hold whatever number was put or decrypted, so the flags are reduced to 0 or 1: a
  // stored -1 comes out as 1.
  pVal->m_bStandard = m_standard != 0 ? 1 : 0;
  pVal->m_bDenyBanner = m_denyBanner != 0 ? 1 : 0;
  pVal->m_bAllowCookies = m_allowCookies != 0 ? 1 : 0;
  pVal->m_idActionKnown = m_idActionKnown;
  pVal->m_idActionUnknown = m_idActionUnknown;
  pVal->m_idActionIndefinite = m_idActionIndefinite;
  return S_OK;
}

HRESULT CManager::PolicyPutParams(_POLICY_INFO newVal) {
  // Taken before the first assignment below, so the failure branch at the end can put back the
  // whole earlier state.
  const auto saved = SavePolicyMembers();
  const HRESULT hr = RunQuiet(m_eventLog, kWriteCrypto, [&] {
    // The members are overwritten before anything is checked, since the checks and writes below
    // read them. Each failure, a refused GUID included, is undone after RunQuiet returns.
    m_policyGuid = newVal.m_idPolicy;
    m_basePolicyGuid = newVal.m_idBasePolicy;
    m_policyName = CStringW(newVal.m_name);
    m_policyDescription = CStringW(newVal.m_description);
    m_denyBanner = newVal.m_bDenyBanner;
    m_allowCookies = newVal.m_bAllowCookies;
    m_standard = newVal.m_bStandard;
    m_idActionKnown = newVal.m_idActionKnown;
    m_idActionUnknown = newVal.m_idActionUnknown;
    m_idActionIndefinite = newVal.m_idActionIndefinite;

    // Opened before the GUID lookup, so the lookup and the write belong to one transaction.
    ScopedTransaction transaction(m_session);
    // Policies are found by their GUID: a GUID that no lookup could tell
    // apart from another policy's is refused.
    if (m_policyGuid == GUID_NULL) throw _com_error(E_INVALIDARG);
    const LONG holder = GetPolicyIdByGuid(m_policyGuid, m_session, &m_crypto);
    // A holder of 0 means the GUID is free. Policy 5 may keep its own GUID (holder 5), but is
    // refused one held by policy 7. A new policy has no row yet, so any holder is a conflict.
    if (holder != 0 && (m_newPolicy || holder != m_policyId)) throw _com_error(E_INVALIDARG);

    OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto, false);
    if (m_newPolicy) {
      // The row stores string ids, not text, so both strings must exist before the row is filled.
      const LONG nameId = AddString(m_policyName, m_session, &m_crypto);
      const LONG descriptionId = AddString(m_policyDescription, m_session, &m_crypto);
      row.SetGuid(m_policyGuid).SetBaseGuid(m_basePolicyGuid);
      // The string ids and the action ids are plain integer columns assigned directly, whereas the
      // flags go through setters.
      row.m_field4.value = nameId;
      row.m_field5.value = descriptionId;
      row.SetDenyBanner(m_denyBanner).SetAllowCookies(m_allowCookies).SetStandard(m_standard);
      row.m_field2.value = m_idActionKnown;
      row.m_field3.value = m_idActionUnknown;
      row.m_field9.value = m_idActionIndefinite;
      // These columns have no counterpart in _POLICY_INFO, so a new row takes them from the
      // manager's defaults. The update branch leaves them alone.
      const PolicyDefaults& defaults = m_policyDefaults;
      row.SetViewHtmlInfo(defaults.m_viewHtmlInfo ? 1 : 0)
          .SetPostQuery(defaults.m_postQuery ? 1 : 0)
          .SetProcessingURL(defaults.m_processingURL ? 1 : 0)
          .SetDynamicFiltration(defaults.m_dynamicFiltration)
          .SetContentFiltering(defaults.m_contentFiltering ? 1 : 0)
          .SetTextOnBlockPage(defaults.m_textOnBlockPage)
          .SetUrlRedirect(defaults.m_urlRedirect)
          .SetStealthMode(defaults.m_stealthMode ? 1 : 0)
          .SetStandbyMode(Online)
          .SetStandbyTime(0.0);
      row.InsertRow();
      // Has to be read before the restrictions row is inserted below, because that is another
      // insert in the same session.
      const LONG id = LastInsertedId(m_session);
      // From here the object counts as an existing policy, although nothing is committed yet. The
      // failure branch has to take this back if a later step throws.
      m_newPolicy = false;
      m_policyId = id;

      // Every Windows restriction of a new policy is off.
      OLEDBCryptoRecordSet<CSystemPolicyAccessor> switches(m_session, &m_crypto, false);
      // Ties the restrictions row to the policy just inserted, so it needs the id obtained above.
      switches.m_idPolicy.value = m_policyId;
      switches.m_idPolicy.status = DBSTATUS_S_OK;
      Qub::Schema::SystemPolicyTable::SetDefaults(switches);
      Qub::Schema::SystemPolicyTable::InsertRow(switches);
    } else {
      // Needed for its data too: it supplies the ids of the two strings to change. A missing row
      // throws, so the call fails with kRowGone and no string is touched.
      if (!row.Requery(m_policyId)) throw Qub::OLEDB::ExceptionDB(kRowGone);
      const LONG nameId = row.m_field4.value;
      const LONG descriptionId = row.m_field5.value;
      // Changes the text behind the existing id for m_locality, so the policy row goes on pointing
      // to the same strings.
      SetString(nameId, m_locality, m_policyName, m_session, &m_crypto);
      SetString(descriptionId, m_locality, m_policyDescription, m_session, &m_crypto);
      // Must follow Requery and come before the setters, as in WriteColumn.
      row.SetAllStatus(DBSTATUS_S_IGNORE);
      row.SetGuid(m_policyGuid).SetBaseGuid(m_basePolicyGuid);
      // These columns have no setter here, so their status is switched back on by hand; otherwise
      // the new action ids would be ignored. Field4 and Field5 still hold the ids Requery read and
      // are written back unchanged.
      for (Qub::OLEDB::I4Column* column : {&row.m_field4, &row.m_field5, &row.m_field2, &row.m_field3, &row.m_field9}) {
        column->status = DBSTATUS_S_OK;
      }
      row.m_field2.value = m_idActionKnown;
      row.m_field3.value = m_idActionUnknown;
      row.m_field9.value = m_idActionIndefinite;
      row.SetDenyBanner(m_denyBanner).SetAllowCookies(m_allowCookies).SetStandard(m_standard);
      row.UpdateRow(m_policyId);
    }
    transaction.Commit();
    return S_OK;
  });
  if (FAILED(hr)) {
    // A cursor's policy is given up; without one the members return to
    // what they were, so that an id the database rolled back (and may give
    // to the next new policy) is never edited through this object.
    if (m_policyCursor.IsOpen()) {
      // Also closes the cursor and sets the id to 0, so the methods that require an id return
      // E_FAIL until a policy is loaded again.
      CPolicy::Clear();
    } else {
      PolicyMemberRefs() = saved;
    }
  }
  return hr;
}

// ---- Single columns ----------------------------------------------------------------

HRESULT CManager::PolicyPutViewHtmlInfo(VARIANT_BOOL newVal) {
  // VARIANT_TRUE (-1) is stored as 1, and the other columns of the row keep their values.
  return WriteColumn(*this, m_policyId, [&](CPolicyAccessor& row) { row.SetViewHtmlInfo(Flag(newVal)); });
}

HRESULT CManager::PolicyGetViewHtmlInfo(VARIANT_BOOL* pVal) {
  return ReadPolicyViewHtmlInfo(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetPostQuery(VARIANT_BOOL* pVal) {
  return ReadPolicyPostQuery(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutPostQuery(VARIANT_BOOL newVal) {
  // Changes the database row alone; the m_postQuery member keeps the value it was loaded with.
  return WriteColumn(*this, m_policyId, [&](CPolicyAccessor& row) { row.SetPostQuery(Flag(newVal)); });
}

HRESULT CManager::PolicyGetProcessingURL(VARIANT_BOOL* pVal) {
  return ReadPolicyProcessingURL(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutProcessingURL(VARIANT_BOOL newVal) {
  return WritePolicyProcessingURL(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetDynamicFiltration(LONG* pVal) {
  return ReadPolicyDynamicFiltration(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutDynamicFiltration(LONG newVal) {
  return WritePolicyDynamicFiltration(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetContentFiltering(VARIANT_BOOL* pVal) {
  return ReadPolicyContentFiltering(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutContentFiltering(VARIANT_BOOL newVal) {
  return WritePolicyContentFiltering(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetTextOnBlockPage(BSTR* pVal) {
  return ReadPolicyTextOnBlockPage(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutTextOnBlockPage(BSTR newVal) {
  return WritePolicyTextOnBlockPage(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetUrlRedirect(BSTR* pVal) {
  return ReadPolicyUrlRedirect(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutUrlRedirect(BSTR newVal) {
  return WritePolicyUrlRedirect(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetStealthMode(VARIANT_BOOL* pVal) {
  return ReadPolicyStealthMode(pVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyPutStealthMode(VARIANT_BOOL newVal) {
  return WritePolicyStealthMode(newVal, m_policyId, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::PolicyGetStandbyMode(EnumStandbyMode* pVal) {
  // Reads the row again instead of using m_standbyMode, so a value written by PolicyPutStandbyMode
  // is seen at once.
  return ReadColumn<CPolicyShortAccessor>(*this, m_policyId, pVal, [this](auto& row, EnumStandbyMode& out) {
    // Decrypted as a SHORT because that is the width PolicyPutStandbyMode stores; CPolicy::LoadRow
    // uses the same type.
    SHORT mode = 0;
    m_crypto.Decrypt(row.m_value.value, mode);
    out = static_cast<EnumStandbyMode>(mode);
  });
}

// A value of 65537 (0x10001), for example, is stored as 1 and read back as 1.
HRESULT CManager::PolicyPutStandbyMode(EnumStandbyMode newVal) {
  // Only the low 16 bits are stored.
  return WriteColumn(*this, m_policyId,
                     [&](CPolicyAccessor& row) { row.SetStandbyMode(static_cast<SHORT>(static_cast<LONG>(newVal))); });
}

HRESULT CManager::PolicyGetStandbyTime(DATE* pVal) {
  return ReadColumn<CPolicyDateTimeAccessor>(*this, m_policyId, pVal, [this](auto& row, DATE& out) {
    // Decrypted into a local first, so a cipher error leaves the caller's variable untouched.
    DATE time = 0;
    m_crypto.Decrypt(row.m_value.value, time);
    out = time;
  });
}

HRESULT CManager::PolicyPutStandbyTime(DATE newVal) {
  // The DATE is passed on as given, with no range check.
  return WriteColumn(*this, m_policyId, [&](CPolicyAccessor& row) { row.SetStandbyTime(newVal); });
}

}  // namespace Qub::Manager
