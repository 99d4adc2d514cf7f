// The SystemProperty class linked into the test program, where the process
// identity and the registry's storage can be changed underneath it: the
// refusal of every method to an unprivileged token, a registry write that
// fails in a loaded hive, and calls that overlap on one object.
#include <atomic>
#include <functional>
#include <thread>

#include "platform/registry/storage.h"
#include "tests/fixtures/forwarding_registry_storage.h"
#include "platform/security/token.h"
#include "restrictions/system_property.h"
#include "tests/restrictions/system_test_base.h"

// The module object of this program, which the objects lock.
CAtlModule g_testModule;

namespace kalvex::test {
namespace {

using platform::registry::Storage;
using platform::registry::Transaction;
using platform::security::TokenIdentity;

constexpr GUID kPolicy = MakeGuid("D4D4D4D4-0000-4000-8000-00000000000D");

// The fixture puts kUser1 and kUser2 into one group of one policy and loads both hives. A call for
// kPolicy therefore has two hives to write, and a test can make one fail and look at the other.
class LinkedObject : public SystemTestBase {
 protected:
  void SetUp() override {
    SystemTestBase::SetUp();
    m_policy = AddPolicy(kPolicy);
    const LONG group = AddGroup(m_policy);
    AddUser(kUser1, group);
    AddUser(kUser2, group);
    Load(kUser1);
    Load(kUser2);
  }
  // The identity set for testing belongs to the whole process. It is reset here, so a test that
  // ends early at a failed ASSERT does not leave its unprivileged identity to the next one.
  void TearDown() override { platform::security::testing::SetProcessTokenIdentity(std::nullopt); }

  // A new object; with the debug-log flag on when `logging`.
  CComPtr<ISystemProperty> Create(bool logging) {
    // The settings must be stored before the object is made: an object works with the debug-log
    // flag it found at its creation, so a later change would not reach it.
    SetSettings(1, logging ? 1 : 0);
    CComObject<CSystemProperty>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<CSystemProperty>::CreateInstance(&object));
    CComPtr<ISystemProperty> result;
    // CreateInstance returns an object with a reference count of zero. This QueryInterface takes
    // the first reference, which `result` then owns and releases.
    if (object != nullptr) object->QueryInterface(uuidof<ISystemProperty>(), reinterpret_cast<void**>(&result));
    return result;
  }

  LONG m_policy = 0;
};

// Expected log texts go through FormatComError instead of being spelled out, so the tests compare
// the prefix and the error code and do not depend on the wording of a system message.
std::string ComText(HRESULT hr) {
  CStringW text;
  FormatComError(text, _com_error(hr));
  return platform::com::Utf16ToUtf8(std::u16string_view(text));
}

TEST_F(LinkedObject, EveryMethodRefusesAnUnprivilegedToken) {
  CComPtr<ISystemProperty> object = Create(false);
  ASSERT_NE(nullptr, object.p);
  CComPtr<IProccesses> processes;
  CComPtr<IDevices> devices;
  ASSERT_EQ(S_OK, object.QueryInterface(&processes));
  ASSERT_EQ(S_OK, object.QueryInterface(&devices));
  // State that a call slipping past the check would alter: switches that are set, a registry value
  // in kUser1's hive and one process row. The expectations after the loop look for exactly this
  // state again.
  AddSwitchRow(m_policy, {1, 1, 1, 1, 1, 1});
  SetValue(kUser1, kAllValues[0]);
  Exec("INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES(" + std::to_string(m_policy) + ",'" +
       EncText(u"a.exe") + "','" + EncShort(1) + "')");

  CComPtr<IRecordInfo> info;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, kListProcessesRecord, &info));
  // An array without elements goes with the item count 0 below. That is a valid request to empty
  // the list, so the refusal cannot come from a bad argument, and a call let through would delete
  // the process row.
  SAFEARRAY* processList = SafeArrayCreateVectorEx(VT_RECORD, 0, 0, info.p);
  CComPtr<IRecordInfo> deviceInfo;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, kListDevicesRecord, &deviceInfo));
  SAFEARRAY* deviceList = SafeArrayCreateVectorEx(VT_RECORD, 0, 0, deviceInfo.p);
  // The stored switches are 1, so a getter that got through would turn this into VARIANT_TRUE. In
  // the same way `count` starts at 5, while the policy has one process and no device.
  VARIANT_BOOL flag = VARIANT_FALSE;
  int count = 5;
  LIST_PROCESSES processEntry{};
  LIST_DEVICES deviceEntry{};
  CComBSTR sid(kUser1);
  struct Case {
    const char* prefix;
    std::function<HRESULT()> call;
  };
  // A setter and the getter of the same switch share one prefix, and so do the three list calls
  // for devices. The lambdas capture by reference, so the locals above have to outlive this table.
  const Case cases[] = {
      {"Ошибка блокировки менеджера задач: ", [&] { return object->BlockTaskManager(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки редактора реестра: ", [&] { return object->BlockRegistryEditor(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки панели управления: ", [&] { return object->BlockControlPanel(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки запуска программ: ", [&] { return object->BlockRunProgram(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки поиска: ", [&] { return object->BlockStartSearch(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки сети: ", [&] { return object->BlockNetwork(kPolicy, VARIANT_FALSE); }},
      {"Ошибка блокировки менеджера задач: ", [&] { return object->GetBlockTaskManager(kPolicy, &flag); }},
      {"Ошибка блокировки редактора реестра: ", [&] { return object->GetBlockRegistryEditor(kPolicy, &flag); }},
      {"Ошибка блокировки панели управления: ", [&] { return object->GetBlockControlPanel(kPolicy, &flag); }},
      {"Ошибка блокировки запуска программ: ", [&] { return object->GetBlockRunProgram(kPolicy, &flag); }},
      {"Ошибка блокировки поиска: ", [&] { return object->GetBlockStartSearch(kPolicy, &flag); }},
      {"Ошибка блокировки сети: ", [&] { return object->GetBlockNetwork(kPolicy, &flag); }},
      {"Ошибка синхронизации с реестром: ", [&] { return object->SynchronizeToRegistry(kPolicy); }},
      {"Ошибка синхронизации с реестром: ", [&] { return object->SynchronizeUserToRegistry(sid); }},
      {"Ошибка синхронизации с реестром: ", [&] { return object->SynchronizeAllUserToRegistry(); }},
      {"Ошибка UnblockAll: ", [&] { return object->UnblockAll(); }},
      {"Ошибка получения списка процессов: ", [&] { return processes->GetCountProcesses(kPolicy, &count); }},
      {"Ошибка получения списка процессов: ", [&] { return processes->GetProcesses(kPolicy, &count, &processEntry); }},
      {"Ошибка сохранения списка процессов: ", [&] { return processes->PutProcesses(0, processList, kPolicy); }},
      {"Ошибка сохранения списка устройств: ", [&] { return devices->GetCountDevices(kPolicy, &count); }},
      {"Ошибка сохранения списка устройств: ", [&] { return devices->GetDevices(kPolicy, &count, &deviceEntry); }},
      {"Ошибка сохранения списка устройств: ", [&] { return devices->PutDevices(0, deviceList, kPolicy); }},
      {"Ошибка RemoveAllDevices: ", [&] { return devices->RemoveAllDevices(); }},
  };
  // An ordinary account, also one whose primary group is gid 0.
  for (const TokenIdentity& identity : {TokenIdentity{1000, 1000, {}}, TokenIdentity{1000, 0, {0}}}) {
    SCOPED_TRACE(identity.gid);
    // The object was created under the former identity. A refusal now shows that the token is
    // looked at during the call, not just at creation.
    platform::security::testing::SetProcessTokenIdentity(identity);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.prefix);
      // Cleared before each call, so the comparison below also fails when a call writes two
      // entries or none.
      m_world.ClearEntries();
      EXPECT_EQ(E_ACCESSDENIED, c.call());
      // Forced: the debug-log flag of the object is off.
      EXPECT_EQ(std::vector<std::string>{Entry(c.prefix + ComText(E_ACCESSDENIED))}, m_world.Entries());
    }
  }
  // The output arguments were left as they were, and so was the stored state seeded above.
  EXPECT_EQ(VARIANT_FALSE, flag);
  EXPECT_EQ(5, count);
  EXPECT_EQ(nullptr, processEntry.m_name);
  EXPECT_EQ(std::vector<std::string>{"DisableTaskMgr=1"}, Held(kUser1));
  EXPECT_EQ((std::vector<std::vector<LONG>>{{1, 1, 1, 1, 1, 1}}), SwitchRows(m_policy));
  EXPECT_EQ(1, Count("USysTable34"));

  // Local system is let through.
  platform::security::testing::SetProcessTokenIdentity(TokenIdentity{0, 0, {}});
  // The same object that refused before now works: a refusal leaves nothing behind in it.
  EXPECT_EQ(S_OK, object->UnblockAll());
  EXPECT_TRUE(Held(kUser1).empty());
  SafeArrayDestroy(processList);
  SafeArrayDestroy(deviceList);
}

// The real storage, but the first `failures` value writes fail with
// ERROR_CANTWRITE.
class FailingValueStorage : public Storage {
 public:
  // A countdown that the test sets again before each call. With 1, the first SetValue fails and
  // brings it to 0, and the second one goes through to the real storage.
  int failures = 0;

  // The transactions get a reference to this storage and count down its member, so the count
  // carries on from one transaction to the next instead of starting afresh.
  LONG Begin(bool forWrite, std::unique_ptr<Transaction>* transaction) override {
    return BeginForwarding<Failing>(forWrite, transaction, *this);
  }

 private:
  class Failing : public ForwardingRegistryTransaction {
   public:
    Failing(std::unique_ptr<Transaction> inner, FailingValueStorage& owner)
        : ForwardingRegistryTransaction(std::move(inner)), m_owner(owner) {}
    // A failing write returns before the inner transaction is reached, so the hive keeps what it
    // had. Deletions are not overridden here and are not made to fail.
    LONG SetValue(std::int64_t key, const ValueRecord& value) override {
      if (m_owner.failures > 0) {
        --m_owner.failures;
        return static_cast<LONG>(ERROR_CANTWRITE);
      }
      return ForwardingRegistryTransaction::SetValue(key, value);
    }

   private:
    FailingValueStorage& m_owner;
  };
};

TEST_F(LinkedObject, AFailedWriteIntoALoadedHiveIsReportedAfterTheOthers) {
  // The debug log is on because the test also expects one entry for each failed call.
  CComPtr<ISystemProperty> object = Create(true);
  ASSERT_NE(nullptr, object.p);
  Load(kUser3);  // loaded, but no user of the policy
  FailingValueStorage failing;
  // The results are collected first and the former storage is put back before the first assertion.
  // `failing` is a local, and a test that ended in between would leave a pointer to it installed.
  Storage* previous = platform::registry::internal::SetStorageForTesting(&failing);
  failing.failures = 1;  // the first user's value
  const HRESULT block = object->BlockTaskManager(kPolicy, VARIANT_TRUE);
  // BlockTaskManager used up the failure on kUser1's value, so the countdown is set again for the
  // second call.
  failing.failures = 1;
  const HRESULT synchronize = object->SynchronizeToRegistry(kPolicy);
  platform::registry::internal::SetStorageForTesting(previous);

  const HRESULT cantWrite = HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  EXPECT_EQ(cantWrite, block);
  EXPECT_EQ(cantWrite, synchronize);
  // The row is stored and the other user written.
  EXPECT_EQ((std::vector<std::vector<LONG>>{{1, 0, 0, 0, 0, 0}}), SwitchRows(m_policy));
  // kUser1's write failed first, yet kUser2 has its value: the loop over the hives goes on after
  // an error and reports it at the end.
  EXPECT_EQ(std::vector<std::string>{"DisableTaskMgr=1"}, Held(kUser2));
  EXPECT_EQ(std::vector<std::string>{}, Held(kUser1));
  EXPECT_EQ((std::vector<std::string>{Entry("Ошибка блокировки менеджера задач: " + ComText(cantWrite)),
                                      Entry("Ошибка синхронизации с реестром: " + ComText(cantWrite))}),
            m_world.Entries());
  // Without the failure the same call succeeds.
  EXPECT_EQ(S_OK, object->SynchronizeToRegistry(kPolicy));
  // The value comes from the row stored by the failed BlockTaskManager, so a later synchronisation
  // makes up for the missed write.
  EXPECT_EQ(std::vector<std::string>{"DisableTaskMgr=1"}, Held(kUser1));
}

// The real storage, recording the names of the values set, in order.
class RecordingStorage : public Storage {
 public:
  // Names pile up over all transactions until the test clears them.
  std::vector<std::u16string> names;

  LONG Begin(bool forWrite, std::unique_ptr<Transaction>* transaction) override {
    return BeginForwarding<Recording>(forWrite, transaction, *this);
  }

 private:
  class Recording : public ForwardingRegistryTransaction {
   public:
    Recording(std::unique_ptr<Transaction> inner, RecordingStorage& owner)
        : ForwardingRegistryTransaction(std::move(inner)), m_owner(owner) {}
    // The name is noted before the write is forwarded, so the list shows attempts in their order,
    // whatever their result. Deletions do not appear in it.
    LONG SetValue(std::int64_t key, const ValueRecord& value) override {
      m_owner.names.push_back(value.name);
      return ForwardingRegistryTransaction::SetValue(key, value);
    }

   private:
    RecordingStorage& m_owner;
  };
};

TEST_F(LinkedObject, TheRunProgramPairIsWrittenInTwoOrders) {
  CComPtr<ISystemProperty> object = Create(false);
  ASSERT_NE(nullptr, object.p);
  // With kUser2's hive loaded, BlockRunProgram would write the pair once for each user and the
  // recorded list would hold four names.
  platform::registry::UnloadUserHive(kUser2);
  AddSwitchRow(m_policy, {1, 1, 1, 1, 1, 1});
  SetDefaultPolicy(m_policy);  // without a default policy no user's row is found
  RecordingStorage recording;
  Storage* previous = platform::registry::internal::SetStorageForTesting(&recording);
  const HRESULT synchronize = object->SynchronizeUserToRegistry(CComBSTR(kUser1));
  // Copied and then cleared, since the next call would append to the same list.
  const std::vector<std::u16string> tableOrder = recording.names;
  recording.names.clear();
  const HRESULT block = object->BlockRunProgram(kPolicy, VARIANT_TRUE);
  const std::vector<std::u16string> blockOrder = recording.names;
  platform::registry::internal::SetStorageForTesting(previous);

  EXPECT_EQ(S_OK, synchronize);
  EXPECT_EQ(S_OK, block);
  // Every switch in the row is set, so the synchronisation has to write each value of kAllValues
  // once, in the order of that table.
  std::vector<std::u16string> expected;
  for (const HiveValue& value : kAllValues) expected.push_back(value.name);
  EXPECT_EQ(expected, tableOrder);  // "NoRun", then "DisableCMD"
  EXPECT_EQ((std::vector<std::u16string>{u"DisableCMD", u"NoRun"}), blockOrder);
}

// Four threads make ten rounds each on one object. The parity of t + i makes neighbouring threads
// ask for opposite states: in round 0 threads 0 and 2 block while 1 and 3 unblock.
TEST_F(LinkedObject, OverlappingCallsOnOneObjectKeepItConsistent) {
  CComPtr<ISystemProperty> object = Create(false);
  ASSERT_NE(nullptr, object.p);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The other
    // captures are references, which hold because the threads are joined before the locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        VARIANT_BOOL read = VARIANT_FALSE;
        if (object->BlockNetwork(kPolicy, (t + i) % 2 == 0 ? VARIANT_TRUE : VARIANT_FALSE) != S_OK) ++failures;
        // Only the result code is counted, since another thread may have changed the switch in
        // between. The thread's own BlockNetwork has already made sure of a row, without which the
        // getter would return E_INVALIDARG.
        if (object->GetBlockNetwork(kPolicy, &read) != S_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  // The last of the overlapping calls is not known, so one more call brings the switch to a known
  // state.
  ASSERT_EQ(S_OK, object->BlockNetwork(kPolicy, VARIANT_TRUE));
  // Exactly one row: first calls that overlap must not each insert their own.
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 0, 0, 1}}), SwitchRows(m_policy));
  EXPECT_EQ((std::vector<std::string>{"NoStartMenuNetworkPlaces=1", "NoNetworkConnections=1"}), Held(kUser2));
}

}  // namespace
}  // namespace kalvex::test
