// The process, device and standby queries of the filtering client, for all
// users of the computer at once, and the re-application of every device
// rule to the device objects' access lists. Each call works on a session
// (and, but for the device count, a keyed context) of its own.
#include <cmath>
#include <mutex>

#include "filter/call_results.h"
#include "filter/filter_call.h"
#include "filter/filter.h"
#include "filter/policy_queries.h"
#include "platform/com/date.h"
#include "schema/policy_info_accessors.h"
#include "support/device_access.h"
#include "support/shared_record_sets.h"

namespace {

constexpr CFilter::ErrorTexts kCountAllProcessesTexts{
    u"Ошибка при обращении к БД GetCountAllProcesses: ",
    u"Криптографическая ошибка при обращении к БД GetCountAllProcesses: ", u""};
constexpr CFilter::ErrorTexts kAllProcessesTexts{u"Ошибка при обращении к БД GetAllProcesses: ",
                                                 u"Криптографическая ошибка при обращении к БД GetAllProcesses: ", u""};
constexpr CFilter::ErrorTexts kCountAllDevicesTexts{u"Ошибка при обращении к БД GetCountAllDevices: ",
                                                    u"Ошибка при обращении к БД GetCountAllDevices: ", u""};
constexpr CFilter::ErrorTexts kAllDevicesTexts{u"Ошибка при обращении к БД GetAllDevices: ",
                                               u"Криптографическая ошибка при обращении к БД GetAllDevices: ", u""};
constexpr const char16_t* kUpdateDevicesPrefix = u"Ошибка сохранения списка устройств: ";
constexpr const char16_t* kStandbyPrefix = u"Ошибка получения времени отключения PC: ";

// The table expression of the (user, device) pairs.
constexpr const char16_t* kAllDevicePairs = u"USysTable35,USysView1 WHERE USysTable35.Field2=USysView1.Field1";

// The removal and application passes of UpdateAllDevices of every object
// of the process run one at a time: two interleaved runs would remove the
// entries the other has just applied.
std::mutex g_deviceUpdateLock;

CSid ProcessUser() { return Qub::GetProcessUserSid(); }

// Today's date (of `now`) at the time of day of `stored` (its date is not
// used). False when `stored` is no valid date and time.
bool TodayAt(DATE now, DATE stored, DATE& result) {
  SYSTEMTIME time{};
  SYSTEMTIME today{};
  if (!VariantTimeToSystemTime(stored, &time) || !VariantTimeToSystemTime(std::floor(now), &today)) return false;
  today.wHour = time.wHour;
  today.wMinute = time.wMinute;
  today.wSecond = time.wSecond;
  today.wMilliseconds = 0;
  return SystemTimeToVariantTime(&today, &result) != FALSE;
}

// Remembers the first failure of a pass: the thread's last error of a
// device rule that could not be written, or the error it threw.
class FirstFailure {
 public:
  template <class Step>
  void Run(Step&& step) {
    try {
      if (step()) return;
      const DWORD error = GetLastError();
      Keep(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL);
    } catch (const _com_error& e) {
      Keep(e.Error());
    }
  }
  HRESULT Result() const { return m_hr; }

 private:
  void Keep(HRESULT hr) {
    if (SUCCEEDED(m_hr)) m_hr = hr;
  }
  HRESULT m_hr = S_OK;
};

}  // namespace

HRESULT CFilter::GetCountAllProcesses(ProcessesAccess access, int* nItemsProcesses, int* nItemsUsids) {
  if (nItemsProcesses == nullptr || nItemsUsids == nullptr) return E_POINTER;
  return Guarded(kCountAllProcessesTexts, nullptr, ProcessUser, [&] {
    filter::FilterCall frame(*this);
    const LONG pairs = filter::CountAllUserProcesses(frame.Session(), frame.Crypto(), static_cast<SHORT>(access));
    const LONG users = GetRowCount(frame.Session(), u"USysTable10");
    *nItemsProcesses = pairs;
    *nItemsUsids = users;
  });
}

HRESULT CFilter::GetAllProcesses(ProcessesAccess access, int* nItemsProcesses, PROCESS* processes, int* nItemsUsids,
                                 BSTR* usids) {
  if (nItemsProcesses == nullptr || nItemsUsids == nullptr) return E_POINTER;
  if ((*nItemsProcesses > 0 && processes == nullptr) || (*nItemsUsids > 0 && usids == nullptr)) return E_POINTER;
  const int processCapacity = *nItemsProcesses;
  const int usidCapacity = *nItemsUsids;
  if (processCapacity <= 0) return S_OK;
  return Guarded(kAllProcessesTexts, nullptr, ProcessUser, [&] {
    filter::FilterCall frame(*this);
    CColumnCrypto& crypto = frame.Crypto();
    Qub::OLEDB::OLEDBSession& session = frame.Session();
    const CStringW sql = filter::BuildAllUserProcessesSql(crypto, static_cast<SHORT>(access));
    OLEDBCryptoRecordSet<CAllProcessesAccessor> pairs(session, &crypto, sql.c_str());
    const int filledProcesses = filter::FillFromRows(pairs, pairs.MoveFirst(), processCapacity, [&](int i) {
      processes[i].m_userSid = filter::DecryptedBstr(crypto, pairs.m_sid.value);
      processes[i].m_processName = filter::DecryptedBstr(crypto, pairs.m_process.value);
    });
    int filledUsids = usidCapacity;
    if (usidCapacity > 0) {
      OLEDBCryptoRecordSet<CShortUserAccessor> users(session, &crypto);
      filledUsids = filter::FillFromRows(users, users.MoveFirst(), usidCapacity,
                                         [&](int i) { usids[i] = filter::DecryptedBstr(crypto, users.m_sid.value); });
    }
    *nItemsProcesses = filledProcesses;
    *nItemsUsids = filledUsids;
  });
}

HRESULT CFilter::GetCountAllDevices(int* nItems) {
  if (nItems == nullptr) return E_POINTER;
  return Guarded(kCountAllDevicesTexts, nullptr, ProcessUser, [&] {
    Qub::OLEDB::OLEDBSession session;
    m_dataSource.OpenSession(session);
    *nItems = GetRowCount(session, kAllDevicePairs);
  });
}

HRESULT CFilter::GetAllDevices(int* nItems, DEVICE* devices) {
  if (nItems == nullptr || (*nItems > 0 && devices == nullptr)) return E_POINTER;
  const int capacity = *nItems;
  return Guarded(kAllDevicesTexts, nullptr, ProcessUser, [&] {
    filter::FilterCall frame(*this);
    CColumnCrypto& crypto = frame.Crypto();
    Qub::OLEDB::OLEDBSession& session = frame.Session();
    OLEDBCryptoRecordSet<CAllDevicesAccessor> rows(session, &crypto);
    if (capacity <= 0) {
      *nItems = 0;
      return;
    }
    *nItems = filter::FillFromRows(rows, rows.MoveFirst(), capacity, [&](int i) {
      SHORT access = 0;
      crypto.Decrypt(rows.m_access.value, access);
      devices[i].m_userSid = filter::DecryptedBstr(crypto, rows.m_sid.value);
      devices[i].m_deviceName = filter::DecryptedBstr(crypto, rows.m_device.value);
      devices[i].m_access = static_cast<DevicesAccess>(access);
    });
  });
}

HRESULT CFilter::UpdateAllDevices() {
  const ErrorTexts texts{kUpdateDevicesPrefix, kUpdateDevicesPrefix, kUpdateDevicesPrefix};
  std::lock_guard<std::mutex> guard(g_deviceUpdateLock);
  return Guarded(texts, nullptr, ProcessUser, [&] {
    // The rules are read once, before any access list changes: a read that
    // failed after the removal pass would leave every device unblocked.
    Qub::DeviceRuleList rules;
    {
      filter::FilterCall frame(*this);
      Qub::LoadDeviceRules(rules, frame.Session(), &frame.Crypto());
    }
    // Every rule is removed before any is applied, so that several rules on
    // one device object all end up applied. A rule that cannot be written
    // does not stop the others; the first failure is the call's result.
    FirstFailure failure;
    for (const Qub::DeviceRule& rule : rules) failure.Run([&] { return Qub::RemoveDeviceRule(rule); });
    for (const Qub::DeviceRule& rule : rules) failure.Run([&] { return Qub::ApplyDeviceRule(rule); });
    if (FAILED(failure.Result())) throw _com_error(failure.Result());
  });
}

HRESULT CFilter::GetNearStandbyPC(EnumStandbyMode* mode, DATE* timeStandby) {
  if (mode == nullptr || timeStandby == nullptr) return E_POINTER;
  const ErrorTexts texts{kStandbyPrefix, kStandbyPrefix, kStandbyPrefix};
  return Guarded(texts, nullptr, ProcessUser, [&] {
    filter::FilterCall frame(*this);
    CColumnCrypto& crypto = frame.Crypto();
    Qub::OLEDB::OLEDBSession& session = frame.Session();
    OLEDBCryptoRecordSet<CPolicyNearStandbyPCAccessor> rows(session, &crypto);
    SHORT current = Online;
    DATE best = 0.0;
    if (rows.MoveFirst()) {
      const DATE now = platform::com::LocalNow();
      DATE stored = 0.0;
      crypto.Decrypt(rows.m_standbyMode.value, current);
      crypto.Decrypt(rows.m_standbyTime.value, stored);
      // The first row's time counts also when it is now exactly; a time
      // that cannot be put on today counts as none yet, as a time passed.
      if (!TodayAt(now, stored, best) || now > best) best = 0.0;
      while (rows.MoveNext() == S_OK) {
        DATE candidate = 0.0;
        crypto.Decrypt(rows.m_standbyTime.value, stored);
        if (!TodayAt(now, stored, candidate) || !(candidate > now)) continue;
        if (best != 0.0 && !(best > candidate)) continue;
        crypto.Decrypt(rows.m_standbyMode.value, current);
        best = candidate;
      }
    }
    *mode = static_cast<EnumStandbyMode>(current);
    *timeStandby = best;
  });
}
