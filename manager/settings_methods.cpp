// The settings methods of IManager2: version, debug log, locality, ports,
// identification mode, safe-search redirect, and the administrator test.
#include <cstring>

#include "manager/manager.h"
#include "manager/settings_row_update.h"
#include "schema/property_helpers.h"
#include "schema/reported_call.h"
#include "support/caller_check.h"
#include "support/conversions.h"

namespace Qub::Manager {

using Qub::Schema::MarkEncrypted;
using Qub::Schema::ReportError;
using Qub::Schema::RunReported;

namespace {
// The port block of the settings row: 100 little-endian 32-bit integers.
constexpr INT kPortSlots = 100;
}  // namespace

// Answers from the member alone, with no database access. Both pointers are tested before either
// output is written, so a failed call changes neither.
HRESULT CManager::ManagerGetVersionCF(LONG* version, INT* typeCF) {
  if (version == nullptr || typeCF == nullptr) return E_POINTER;
  *version = m_version;
  *typeCF = 11;
  return S_OK;
}

// Shares ReadSettingsDebugLog with TrayGetDebugLog, so the settings and tray methods give the same
// answer.
HRESULT CManager::ManagerGetDebugLog(VARIANT_BOOL* pVal) {
  return ReadSettingsDebugLog(pVal, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::ManagerPutDebugLog(VARIANT_BOOL newVal) {
  return WriteSettingsDebugLog(newVal, m_session, &m_crypto, &m_eventLog);
}

// The output is cleared before the refusal, so a caller that releases it without looking at the
// result holds null.
HRESULT CManager::ManagerGetListUrls(IListUrls** ppListUrls) {
  if (ppListUrls == nullptr) return E_POINTER;
  *ppListUrls = nullptr;
  return E_NOINTERFACE;
}

// Stores the ports as one encrypted block of fixed size. The count is only read through its
// pointer and is not changed.
HRESULT CManager::ManagerPutPorts(INT* nPorts, INT* ports) {
  if (nPorts == nullptr) return E_POINTER;
  // A negative count would place the terminating 0 outside the block.
  if (*nPorts < 0 || ports == nullptr) return E_INVALIDARG;
  // One slot is kept for the terminating 0: 99 ports fill slots 0 to 98 and the 0 goes to slot 99,
  // while 100 ports would put it past the end.
  if (*nPorts >= kPortSlots) {
    ReportError(&m_eventLog, u"Слишком много портов");
    return E_FAIL;
  }
  // The whole block is encrypted whatever the count, so the unused slots must be zeroed or they
  // would carry stack contents into the row.
  LONG block[kPortSlots] = {};
  std::memcpy(block, ports, sizeof(LONG) * static_cast<size_t>(*nPorts));
  block[*nPorts] = 0;
  static constexpr const char16_t* kPrefix = u"Ошибка записи списка портов: ";
  return RunReported(&m_eventLog, {kPrefix, u"Криптографическая ошибка записи списка портов: ", kPrefix}, [&] {
    const bool written = UpdateSettingsRow(m_session, m_crypto, [&](CManagerVrel_Data_Accessor& row) {
      MarkEncrypted(row.m_field3, m_crypto.EncryptBytes(block, row.m_field3.value, sizeof block,
                                                        sizeof row.m_field3.value));
    });
    // False means only that there is no settings row; database and cipher errors arrive as
    // exceptions and leave the lambda past this line.
    if (written) return S_OK;
    ReportError(&m_eventLog, u"Отсутствует запись в таблице настроек");
    return E_FAIL;
  });
}

// Reads the cached member, not the row. TrayGetLocality is the method that reads the row and
// refreshes the member.
HRESULT CManager::ManagerGetLocality(LONG* Locality) { return ReadMember(m_locality, Locality); }

HRESULT CManager::ManagerPutLocality(LONG Locality) {
  static constexpr const char16_t* kPrefix = u"Ошибка записи параметров локализации: ";
  return RunReported(&m_eventLog, {kPrefix, kPrefix, kPrefix}, [&] {
    const bool written = UpdateSettingsRow(m_session, m_crypto, [&](CManagerVrel_Data_Accessor& row) {
      MarkEncrypted(row.m_field6, m_crypto.EncryptInt(&Locality, row.m_field6.value, sizeof row.m_field6.value));
    });
    // Without a settings row nothing was stored: a failure, not success.
    if (!written) {
      ReportError(&m_eventLog, CStringW(kPrefix) + u"нет строки настроек");
      return E_FAIL;
    }
    // Set only after the row is written. An exception or a missing row skips this line, so the
    // tray texts keep their language when the write fails.
    m_locality = Locality;
    return S_OK;
  });
}

HRESULT CManager::ManagerIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) { return TrayIsAdmin(usid, bSuccess); }

HRESULT CManager::TrayIsAdmin(BSTR usid, VARIANT_BOOL* bSuccess) {
  if (bSuccess == nullptr) return E_POINTER;
  // The account the SID names must be local system or an administrator; a
  // text that is not a SID names nobody.
  bool admin = false;
  // A _com_error from the conversion or from the account check becomes VARIANT_FALSE with S_OK, so
  // callers must look at *bSuccess and not only at the result. A null SID is treated as an empty
  // text.
  try {
    admin = AccountIsSystemOrAdministrator(CSidFromString(usid != nullptr ? CStringW(usid) : CStringW()));
  } catch (const _com_error&) {
    admin = false;
  }
  *bSuccess = admin ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CManager::ManagerGetIdentificationMode(UserIdentificationModes* value) {
  return ReadSettingsIdentificationMode(value, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::ManagerPutIdentificationMode(UserIdentificationModes value) {
  return WriteSettingsIdentificationMode(value, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::ManagerGetSafeSearchRedirect(VARIANT_BOOL* value) {
  return ReadSettingsSafeSearchRedirect(value, m_session, &m_crypto, &m_eventLog);
}

HRESULT CManager::ManagerPutSafeSearchRedirect(VARIANT_BOOL value) {
  return WriteSettingsSafeSearchRedirect(value, m_session, &m_crypto, &m_eventLog);
}

}  // namespace Qub::Manager
