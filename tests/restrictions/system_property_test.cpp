// The SystemProperty class as its clients reach it: created through its
// ProgID from the built module, on a database from the shipped schema, with
// user hives the tests load.
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <cstdio>

#include "platform/com/memory.h"
#include "platform/kernel/event.h"
#include "platform/security/named_security.h"
#include "support/device_access.h"
#include "tests/fixtures/sql_writer_process.h"
#include "tests/restrictions/system_test_base.h"

namespace kalvex::test {
namespace {

using platform::com::GuidText;
using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

constexpr GUID kPolicyA = MakeGuid("A1A1A1A1-0000-4000-8000-00000000000A");
constexpr GUID kPolicyB = MakeGuid("B2B2B2B2-0000-4000-8000-00000000000B");
constexpr GUID kPolicyC = MakeGuid("D4D4D4D4-0000-4000-8000-00000000000D");
// Stands for a policy that is not in the database where a test expects DB_E_NOTFOUND.
// SynchronizeUserFollowsTheFilterStatus does add it, as a policy without a switch row.
constexpr GUID kUnknownPolicy = MakeGuid("C3C3C3C3-0000-4000-8000-00000000000C");
// The event that PutProcesses signals. The tests create it under this name before the call and
// then look at its state.
constexpr char16_t kProcessEvent[] = u"Global\\011036B8-7A34-4435-AAD9-9D9D02278108";

// Three interface pointers to one object, which is created before the test body runs. A test that
// changes the debug-log flag therefore has to create another object to see the effect.
class SystemProperty : public SystemTestBase {
 protected:
  void SetUp() override {
    SystemTestBase::SetUp();
    ASSERT_EQ(S_OK, SystemWorld::Create(&m_object));
    ASSERT_EQ(S_OK, m_object.QueryInterface(&m_processes));
    ASSERT_EQ(S_OK, m_object.QueryInterface(&m_devices));
  }

  CComPtr<ISystemProperty> m_object;
  CComPtr<IProccesses> m_processes;
  CComPtr<IDevices> m_devices;
};

TEST_F(SystemProperty, RegisteredAndCreatedThroughItsProgId) {
  const std::u16string cls = u"CLSID\\" + GuidText(CLSID_SystemProperty);
  struct Case {
    std::u16string path;
    // Null reads the default value of the key.
    const char16_t* name;
    std::u16string text;
  };
  const Case cases[] = {
      {cls, nullptr, u"SystemProperty Class"},
      {cls + u"\\ProgID", nullptr, u"zedidororud.system.1"},
      {cls + u"\\VersionIndependentProgID", nullptr, u"zedidororud.system"},
      {cls + u"\\InprocServer32", u"ThreadingModel", u"Both"},
      {cls + u"\\TypeLib", nullptr, u"{56BF72F1-C336-42C9-A903-B730B70A3D99}"},
      {u"zedidororud.system", nullptr, u"SystemProperty Class"},
      {u"zedidororud.system\\CurVer", nullptr, u"zedidororud.system.1"},
      {u"zedidororud.system.1", nullptr, u"SystemProperty Class"},
      {u"zedidororud.system.1\\CLSID", nullptr, u"{4607F453-BBA4-4628-A984-1F8D6F84DA7E}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, c.path.c_str(), 0, KEY_READ, &key));
    char16_t text[300] = {};
    // Two bytes are held back, so the zeroed buffer still ends in a null character if the stored
    // text has none: at most 598 of the 600 bytes are filled.
    DWORD size = sizeof text - 2;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, c.name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    RegCloseKey(key);
    EXPECT_EQ(c.text, std::u16string(text));
  }

  // ISystemProperty is the identity and answers for IDispatch.
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, m_object.QueryInterface(&unknown));
  EXPECT_EQ(static_cast<IUnknown*>(m_object.p), unknown.p);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, m_object.QueryInterface(&dispatch));
  EXPECT_EQ(static_cast<IDispatch*>(m_object.p), dispatch.p);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"UnblockAll")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
  // The identifier is the base plus the zero-based place of the method in the interface, 15 for
  // UnblockAll. Moving methods around would change the numbers that automation clients may have
  // stored.
  EXPECT_EQ(0x60020000 + 15, id);

  CComPtr<IUnknown> outer;
  // A second object serves merely as a non-null outer unknown for the attempt to aggregate.
  ASSERT_EQ(S_OK, SystemWorld::Create(reinterpret_cast<ISystemProperty**>(&outer)));
  // A non-null start value, so the check for nullptr below proves that the failing call cleared
  // the pointer.
  void* aggregate = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_SystemProperty, outer.p, CLSCTX_INPROC_SERVER, IID_IUnknown, &aggregate));
  EXPECT_EQ(nullptr, aggregate);
}

TEST_F(SystemProperty, AutomationClientsCallThroughIDispatch) {
  const LONG policy = AddPolicy(kPolicyA);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, m_object.QueryInterface(&dispatch));
  CComPtr<IRecordInfo> guidInfo;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(platform::com::kStdOleLibrary, 2, 0, 0, platform::com::kGuidRecord, &guidInfo));
  GUID guid = kPolicyA;
  VARIANT record;
  VariantInit(&record);
  // An automation client passes a GUID by value as a record. This VARIANT only borrows the local
  // `guid` and the pointer held by `guidInfo`, so it must not be cleared; the CComVariant objects
  // made from it hold copies of their own.
  record.vt = VT_RECORD;
  record.pvRecord = &guid;
  record.pRecInfo = guidInfo;

  struct Case {
    const char16_t* name;
    DISPID id;
  };
  // The places 5 and 11 (0x0B) in the interface: the six Block methods come first, then the six
  // getters in the same order.
  const Case cases[] = {{u"BlockNetwork", 0x60020005}, {u"GetBlockNetwork", 0x6002000B}};
  for (const Case& c : cases) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(c.id, id);
  }
  CComVariant block[] = {CComVariant(true), CComVariant(record)};  // right to left
  DISPPARAMS blockParams{block, nullptr, 2, 0};
  ASSERT_EQ(S_OK, dispatch->Invoke(0x60020005, IID_NULL, 0, DISPATCH_METHOD, &blockParams, nullptr, nullptr, nullptr));
  CComVariant read[] = {CComVariant(record)};
  // One argument is enough for a method with two parameters: the last one is the return value for
  // automation and arrives in `result`.
  DISPPARAMS readParams{read, nullptr, 1, 0};
  CComVariant result;
  ASSERT_EQ(S_OK, dispatch->Invoke(0x6002000B, IID_NULL, 0, DISPATCH_METHOD, &readParams, &result, nullptr, nullptr));
  ASSERT_EQ(VT_BOOL, result.vt);
  EXPECT_EQ(VARIANT_TRUE, result.boolVal);
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 0, 0, 1}}), SwitchRows(policy));
}

TEST_F(SystemProperty, AMissingDatabaseFailsTheCreationWithAForcedEntry) {
  const std::string moved = m_world.DatabasePath() + ".away";
  // Moved away instead of deleted, and moved back before the first assertion, so the fixture has
  // its database again whatever the outcome.
  ASSERT_EQ(0, std::rename(m_world.DatabasePath().c_str(), moved.c_str()));
  CComPtr<ISystemProperty> none;
  const HRESULT hr = SystemWorld::Create(&none);
  ASSERT_EQ(0, std::rename(moved.c_str(), m_world.DatabasePath().c_str()));
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(nullptr, none.p);
  // The debug-log flag is 0, yet the entry is written.
  EXPECT_EQ(std::vector<std::string>{Entry("Невозможно подключится к базе данных")}, m_world.Entries());
}

TEST_F(SystemProperty, BlockRunProgramWritesTheHivesOfThePolicysUsers) {
  const LONG policy = AddPolicy(kPolicyA);
  const LONG group = AddGroup(policy);
  AddUser(kUser1, group);
  AddUser(kUser2, group);  // hive not loaded
  Load(kUser1);

  ASSERT_EQ(S_OK, m_object->BlockRunProgram(kPolicyA, VARIANT_TRUE));
  // The list does not show the order of writing: BlockRunProgram sets DisableCMD before NoRun, as
  // TheRunProgramPairIsWrittenInTwoOrders records.
  EXPECT_EQ((std::vector<std::string>{"NoRun=1", "DisableCMD=2"}), Held(kUser1));
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 1, 0, 0}}), SwitchRows(policy));
  // Field6 holds the fourth switch, run program; the six switches are Field3 to Field8. The column
  // is read undecoded, to compare the cipher text itself.
  const std::string stored = Query("SELECT Field6 FROM USysTable33");

  // Blocking again leaves the same state, the same cipher text included.
  ASSERT_EQ(S_OK, m_object->BlockRunProgram(kPolicyA, VARIANT_TRUE));
  EXPECT_EQ((std::vector<std::string>{"NoRun=1", "DisableCMD=2"}), Held(kUser1));
  EXPECT_EQ(stored, Query("SELECT Field6 FROM USysTable33"));
  // The second call updated the row and did not add another.
  EXPECT_EQ(1, Count("USysTable33"));

  // Loaded only now, after both calls: the hive is empty because a user whose hive is not loaded
  // is passed over. It is unloaded again before the switch is taken back.
  Load(kUser2);
  EXPECT_TRUE(Held(kUser2).empty());
  Unload(kUser2);

  // Unblocking deletes the values instead of writing 0, while the switch row stays with a 0 in its
  // column.
  ASSERT_EQ(S_OK, m_object->BlockRunProgram(kPolicyA, VARIANT_FALSE));
  EXPECT_TRUE(Held(kUser1).empty());
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 0, 0, 0}}), SwitchRows(policy));
  EXPECT_TRUE(m_world.Entries().empty());
}

TEST_F(SystemProperty, EachSwitchWritesAndDeletesItsValues) {
  const LONG policy = AddPolicy(kPolicyA);
  AddUser(kUser1, AddGroup(policy));
  Load(kUser1);
  using Block = HRESULT (ISystemProperty::*)(GUID, VARIANT_BOOL);
  using Get = HRESULT (ISystemProperty::*)(GUID, VARIANT_BOOL*);
  // `column` is the zero-based place of the switch in a row from SwitchRows, so column 0 is Field3
  // and column 5 is Field8. `values` is what the hive must hold while this one switch is set.
  struct Case {
    const char* name;
    Block block;
    Get get;
    int column;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"task manager", &ISystemProperty::BlockTaskManager, &ISystemProperty::GetBlockTaskManager, 0,
       {"DisableTaskMgr=1"}},
      {"registry editor", &ISystemProperty::BlockRegistryEditor, &ISystemProperty::GetBlockRegistryEditor, 1,
       {"DisableRegistryTools=2"}},
      {"control panel", &ISystemProperty::BlockControlPanel, &ISystemProperty::GetBlockControlPanel, 2,
       {"NoControlPanel=1"}},
      {"run program", &ISystemProperty::BlockRunProgram, &ISystemProperty::GetBlockRunProgram, 3,
       {"NoRun=1", "DisableCMD=2"}},
      {"search", &ISystemProperty::BlockStartSearch, &ISystemProperty::GetBlockStartSearch, 4,
       {"NoFind=1", "NoSearchFilesInStartMenu=1", "NoSearchProgramsInStartMenu=1", "NoSearchInternetInStartMenu=1"}},
      {"network", &ISystemProperty::BlockNetwork, &ISystemProperty::GetBlockNetwork, 5,
       {"NoStartMenuNetworkPlaces=1", "NoNetworkConnections=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts without a row, so the setter has to create it. The hive is already empty,
    // since the former pass ended by unblocking.
    Exec("DELETE FROM USysTable33");
    // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a write by the refusing getter would
    // show.
    VARIANT_BOOL read = 7;
    // No switch row yet: the reader refuses and leaves the value alone.
    EXPECT_EQ(E_INVALIDARG, (m_object.p->*c.get)(kPolicyA, &read));
    EXPECT_EQ(7, read);
    // 1 is not VARIANT_FALSE: it blocks. The row is created, the other
    // switches at 0.
    ASSERT_EQ(S_OK, (m_object.p->*c.block)(kPolicyA, 1));
    EXPECT_EQ(c.values, Held(kUser1));
    // A whole row is compared, so a setter that touched a neighbouring column would be caught.
    std::vector<LONG> expected(6, 0);
    expected[c.column] = 1;
    EXPECT_EQ(std::vector<std::vector<LONG>>{expected}, SwitchRows(policy));
    EXPECT_EQ(S_OK, (m_object.p->*c.get)(kPolicyA, &read));
    EXPECT_EQ(VARIANT_TRUE, read);
    EXPECT_EQ(E_POINTER, (m_object.p->*c.get)(kPolicyA, nullptr));

    ASSERT_EQ(S_OK, (m_object.p->*c.block)(kPolicyA, VARIANT_FALSE));
    EXPECT_TRUE(Held(kUser1).empty());
    EXPECT_EQ(S_OK, (m_object.p->*c.get)(kPolicyA, &read));
    EXPECT_EQ(VARIANT_FALSE, read);
  }
  // A stored value other than 0 and 1 reads as set.
  Exec("UPDATE USysTable33 SET Field3='" + EncInt(-2) + "'");
  // The row changed above is the one left by the last pass of the loop, with its switches at 0.
  // `read` starts at false, so true can only come from the call.
  VARIANT_BOOL read = VARIANT_FALSE;
  EXPECT_EQ(S_OK, m_object->GetBlockTaskManager(kPolicyA, &read));
  EXPECT_EQ(VARIANT_TRUE, read);
  // A column that does not decrypt is a cipher error: E_FAIL.
  Exec("UPDATE USysTable33 SET Field8='broken'");
  // Field8 is the column of the network switch, so this getter meets the broken text.
  EXPECT_EQ(E_FAIL, m_object->GetBlockNetwork(kPolicyA, &read));
}

TEST_F(SystemProperty, AGuidThatNamesNoPolicyIsRefusedBeforeAnythingIsWritten) {
  // No default policy: GUID_NULL must not stand for it and reach every hive.
  AddPolicy(kPolicyA);
  // kUser1 is in no group, so a default policy would apply to it. That makes its hive the one to
  // watch for a GUID wrongly taken as the default.
  Load(kUser1);
  for (const GUID& guid : {kUnknownPolicy, GUID_NULL}) {
    SCOPED_TRACE(Utf16ToUtf8(GuidText(guid)));
    EXPECT_EQ(DB_E_NOTFOUND, m_object->BlockTaskManager(guid, VARIANT_TRUE));
    EXPECT_EQ(DB_E_NOTFOUND, m_object->SynchronizeToRegistry(guid));
    VARIANT_BOOL read = VARIANT_FALSE;
    // The getter does not tell a missing policy from a missing switch row: both give E_INVALIDARG,
    // while the writing methods return DB_E_NOTFOUND.
    EXPECT_EQ(E_INVALIDARG, m_object->GetBlockTaskManager(guid, &read));
  }
  EXPECT_EQ(0, Count("USysTable33"));
  EXPECT_TRUE(Held(kUser1).empty());
}

TEST_F(SystemProperty, TheDefaultPolicyReachesOnlyAccountHives) {
  SetDefaultPolicy(AddPolicy(kPolicyA));
  // Windows keeps a user's class registrations in a second hive with this suffix. It begins with a
  // valid account SID, so a test of the beginning alone would let it in.
  const std::u16string classes = kUser1 + u"_Classes";
  const std::u16string sid47 = u"S-1-5-21-1111111111-2222222222-3333333333-10047";
  const std::u16string sid48 = u"S-1-5-21-1111111111-2222222222-3333333333-100048";
  // As long as kUser1, 46 characters, but with a small s: the case of the first letter alone is
  // enough to leave it out.
  const std::u16string lower = u"s-1-5-21-1111111111-2222222222-3333333333-1009";
  // The three accepted SIDs have 46, 47 and 48 characters, so the outcome cannot hang on one fixed
  // length. The assertions keep the constants that way.
  ASSERT_EQ(46u, kUser1.size());
  ASSERT_EQ(47u, sid47.size());
  ASSERT_EQ(48u, sid48.size());
  for (const std::u16string& sid : {std::u16string(u"S-1-5-18"), std::u16string(u".DEFAULT"), kUser1, classes, sid47,
                                    sid48, lower}) {
    Load(sid);
  }
  ASSERT_EQ(S_OK, m_object->BlockTaskManager(kPolicyA, VARIANT_TRUE));
  // `sid` is a reference, so the strings are named locals that live as long as the table.
  struct Case {
    const std::u16string& sid;
    bool listed;
  };
  const std::u16string system = u"S-1-5-18";
  const std::u16string defaultHive = u".DEFAULT";
  const Case cases[] = {{system, false}, {defaultHive, false}, {kUser1, true}, {classes, false},
                        {sid47, true},   {sid48, true},        {lower, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sid));
    EXPECT_EQ(c.listed ? std::vector<std::string>{"DisableTaskMgr=1"} : std::vector<std::string>{}, Held(c.sid));
  }
  // UnblockAll works on the same hives.
  for (const Case& c : cases) SetValue(c.sid, kAllValues[1]);
  ASSERT_EQ(S_OK, m_object->UnblockAll());
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sid));
    EXPECT_EQ(c.listed ? std::vector<std::string>{} : std::vector<std::string>{"DisableRegistryTools=2"},
              Held(c.sid));
  }
}

TEST_F(SystemProperty, SynchronizeUserFollowsTheFilterStatus) {
  const LONG policyA = AddPolicy(kPolicyA);
  const LONG policyB = AddPolicy(kPolicyB);
  // Policy B is the default, so it decides for a user who is in no group.
  SetDefaultPolicy(policyB);
  AddSwitchRow(policyA, {1, 1, 1, 1, 1, 1});
  // A stored 2 counts as set like a 1. Decoded, this row means registry editor and network: one
  // value for the first and two for the second, which are the three values expected for kUser2.
  AddSwitchRow(policyB, {0, 2, 0, 0, 0, 1});
  AddUser(kUser1, AddGroup(policyA));
  // The policy exists and has a group, but no switch row is added for it.
  const LONG groupWithoutRow = AddGroup(AddPolicy(kUnknownPolicy));
  AddUser(kUser3, groupWithoutRow);
  Load(kUser1);
  Load(kUser2);  // in no group: the default policy's row
  Load(kUser3);  // the group's policy has no row: cleared, not the default row

  ASSERT_EQ(S_OK, m_object->SynchronizeUserToRegistry(CComBSTR(kUser1)));
  EXPECT_EQ(AllHeld(), Held(kUser1));
  ASSERT_EQ(S_OK, m_object->SynchronizeUserToRegistry(CComBSTR(kUser2)));
  EXPECT_EQ((std::vector<std::string>{"DisableRegistryTools=2", "NoStartMenuNetworkPlaces=1",
                                      "NoNetworkConnections=1"}),
            Held(kUser2));
  // The hive is filled first, since clearing an empty hive would show nothing.
  for (const HiveValue& value : kAllValues) SetValue(kUser3, value);
  ASSERT_EQ(S_OK, m_object->SynchronizeUserToRegistry(CComBSTR(kUser3)));
  EXPECT_TRUE(Held(kUser3).empty());

  struct Case {
    const char* name;
    std::optional<LONG> status;  // none: no settings row
  };
  // Status 1 is the one under which the switches were applied above. Each case here must lead to
  // cleared hives, the missing settings row included.
  const Case cases[] = {{"stop", 2}, {"pause", 3}, {"disabled", 0}, {"no settings row", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      SetSettings(*c.status, 0);
    } else {
      Exec("DELETE FROM USysTable1");
    }
    // Filled again in each pass, so the empty hive below is the work of this call and not of the
    // pass before.
    for (const HiveValue& value : kAllValues) SetValue(kUser1, value);
    ASSERT_EQ(S_OK, m_object->SynchronizeUserToRegistry(CComBSTR(kUser1)));
    EXPECT_TRUE(Held(kUser1).empty());
    // The policy-level synchronisation does not look at the status.
    ASSERT_EQ(S_OK, m_object->SynchronizeToRegistry(kPolicyA));
    EXPECT_EQ(AllHeld(), Held(kUser1));
    // The policy-level call has just filled kUser1's hive regardless of the status, so this call
    // has something to clear.
    ASSERT_EQ(S_OK, m_object->SynchronizeAllUserToRegistry());
    for (const std::u16string& sid : {kUser1, kUser2, kUser3}) EXPECT_TRUE(Held(sid).empty());
  }

  SetSettings(1, 0);
  ASSERT_EQ(S_OK, m_object->SynchronizeAllUserToRegistry());
  EXPECT_EQ(AllHeld(), Held(kUser1));
  EXPECT_EQ(3u, Held(kUser2).size());
  EXPECT_TRUE(Held(kUser3).empty());

  // A hive that is not loaded is skipped without error.
  Unload(kUser2);
  // The SID is well formed and only its hive is absent. Text that is no account SID gives
  // E_INVALIDARG instead, as the next test shows.
  EXPECT_EQ(S_OK, m_object->SynchronizeUserToRegistry(CComBSTR(kUser2)));

  // UnblockAll clears the loaded hives and zeroes every switch row.
  ASSERT_EQ(S_OK, m_object->UnblockAll());
  EXPECT_TRUE(Held(kUser1).empty());
  // The rows are kept with zeros, not deleted, so the getters still find one and report false.
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 0, 0, 0}}), SwitchRows(policyA));
  EXPECT_EQ((std::vector<std::vector<LONG>>{{0, 0, 0, 0, 0, 0}}), SwitchRows(policyB));
  Load(kUser2);
  EXPECT_EQ(3u, Held(kUser2).size());  // it was not loaded: left as it was
}

TEST_F(SystemProperty, SynchronizeUserRefusesWhatIsNoAccountSid) {
  // Both hives exist, so the refusal below is about the name. A missing hive would not explain it
  // either, since that case returns S_OK.
  Load(u".DEFAULT");
  Load(u"S-1-5-18");
  // Two hives that belong to no account, a path to a subkey, a small first letter, a number with a
  // leading zero, the classes hive and an empty text. Each must be refused before it is used as a
  // key name.
  const char16_t* const bad[] = {u".DEFAULT", u"S-1-5-18", u"S-1-5-21-1-2-3-4\\Software", u"s-1-5-21-1-2-3-4",
                                 u"S-1-5-21-01-2-3-4", u"S-1-5-21-1-2-3-4_Classes", u""};
  for (const char16_t* sid : bad) {
    SCOPED_TRACE(Utf16ToUtf8(sid));
    EXPECT_EQ(E_INVALIDARG, m_object->SynchronizeUserToRegistry(CComBSTR(sid)));
  }
  EXPECT_EQ(E_INVALIDARG, m_object->SynchronizeUserToRegistry(nullptr));
}

// A LIST_PROCESSES or LIST_DEVICES array of `count` entries.
template <class Entry>
SAFEARRAY* MakeList(const GUID& record, const std::vector<std::pair<std::u16string, LONG>>& entries) {
  // `record` has to describe the same structure as the template argument, because the data of the
  // array is written through an Entry pointer.
  CComPtr<IRecordInfo> info;
  if (FAILED(GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, record, &info))) return nullptr;
  SAFEARRAY* array = SafeArrayCreateVectorEx(VT_RECORD, 0, static_cast<ULONG>(entries.size()), info.p);
  Entry* data = nullptr;
  if (array == nullptr || FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return array;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A value that must not come back: the tests put 42 into this member before reading and expect
    // to find 42.
    data[i].fake_param = 99;
    // The member types differ between the two structures, so the cast takes its target from the
    // member itself.
    data[i].m_access = static_cast<decltype(data[i].m_access)>(entries[i].second);
    // The string belongs to the array from here on and is freed with its record by
    // SafeArrayDestroy.
    data[i].m_name = SysAllocStringLen(entries[i].first.data(), static_cast<UINT>(entries[i].first.size()));
  }
  // The lock has to be given back, because SafeArrayDestroy refuses an array that is still locked.
  SafeArrayUnaccessData(array);
  return array;
}

// Frees the array and the strings in its records at the end of the scope. It must not be copied:
// both copies would destroy the same array.
struct ArrayOwner {
  SAFEARRAY* array;
  ~ArrayOwner() { SafeArrayDestroy(array); }
};

// A time-out of 0 asks without waiting. The tests create a manual-reset event, so asking does not
// reset it and they call ResetEvent themselves.
bool EventIsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST_F(SystemProperty, PutProcessesReplacesTheListAndSignalsAfterwards) {
  AddPolicy(kPolicyA);
  const LONG other = AddPolicy(kPolicyB);
  // A row of another policy, which has to survive both the replacement and the emptying of policy
  // A's list.
  Exec("INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES(" + std::to_string(other) + ",'" +
       EncText(u"other.exe") + "','" + EncShort(1) + "')");
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kProcessEvent);
  ASSERT_NE(nullptr, event);

  // Longer than the 2047 characters that are kept of a name; the next one has exactly that length
  // and must come back whole.
  const std::u16string long3000(3000, u'a');
  const std::u16string exact2047(2047, u'b');
  // Six entries are built but 5 is passed, so extra.exe must not be stored. The access is kept in
  // 16 bits: 65538 is 0x10002 and becomes 2, and 65535 is 0xFFFF and becomes -1.
  ArrayOwner list{MakeList<LIST_PROCESSES>(
      kListProcessesRecord,
      {{long3000, 0}, {exact2047, 1}, {u"", 2}, {u"game.exe", 65538}, {u"chat.exe", 65535}, {u"extra.exe", 1}})};
  ASSERT_EQ(S_OK, m_processes->PutProcesses(5, list.array, kPolicyA));
  EXPECT_TRUE(EventIsSet(event));
  // Reset so that the later checks see the effect of their own call.
  ResetEvent(event);

  int count = 0;
  ASSERT_EQ(S_OK, m_processes->GetCountProcesses(kPolicyA, &count));
  EXPECT_EQ(5, count);
  LIST_PROCESSES read[6] = {};
  for (LIST_PROCESSES& entry : read) entry.fake_param = 42;
  // On input the count is the capacity of the array, on output the number of entries filled: 6
  // goes in and 5 comes back.
  count = 6;
  ASSERT_EQ(S_OK, m_processes->GetProcesses(kPolicyA, &count, read));
  ASSERT_EQ(5, count);
  struct Expected {
    std::u16string name;
    LONG access;
  };
  const Expected expected[] = {
      {std::u16string(2047, u'a'), 0}, {exact2047, 1}, {u"", 2}, {u"game.exe", 2}, {u"chat.exe", -1}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The length is taken from the BSTR, not from a terminator, which also suits the entry with
    // the empty name.
    EXPECT_EQ(expected[i].name, std::u16string(read[i].m_name, SysStringLen(read[i].m_name)));
    EXPECT_EQ(expected[i].access, static_cast<LONG>(read[i].m_access));
    EXPECT_EQ(42, read[i].fake_param);
    // The strings returned by GetProcesses belong to the caller.
    SysFreeString(read[i].m_name);
  }
  // The sixth slot is beyond the list and was not touched.
  EXPECT_EQ(nullptr, read[5].m_name);

  // A capacity of 2 gets the first two; 0 gets none.
  LIST_PROCESSES two[2] = {};
  count = 2;
  ASSERT_EQ(S_OK, m_processes->GetProcesses(kPolicyA, &count, two));
  EXPECT_EQ(2, count);
  EXPECT_EQ(2047u, SysStringLen(two[0].m_name));
  for (LIST_PROCESSES& entry : two) SysFreeString(entry.m_name);
  // With no capacity the array pointer may be null. With a capacity of 1 the same null gives
  // E_POINTER, as BadListArgumentsChangeNothing expects.
  count = 0;
  EXPECT_EQ(S_OK, m_processes->GetProcesses(kPolicyA, &count, nullptr));
  EXPECT_EQ(0, count);

  // An unknown GUID changes nothing and signals nothing.
  EXPECT_EQ(DB_E_NOTFOUND, m_processes->PutProcesses(1, list.array, kUnknownPolicy));
  EXPECT_FALSE(EventIsSet(event));
  // Counting is milder than writing: an unknown policy simply has 0 entries and the call succeeds.
  ASSERT_EQ(S_OK, m_processes->GetCountProcesses(kUnknownPolicy, &count));
  EXPECT_EQ(0, count);

  // nItems 0 empties the list and signals.
  ASSERT_EQ(S_OK, m_processes->PutProcesses(0, list.array, kPolicyA));
  EXPECT_TRUE(EventIsSet(event));
  ASSERT_EQ(S_OK, m_processes->GetCountProcesses(kPolicyA, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, Count("USysTable34 WHERE Field2=" + std::to_string(other)));
  CloseHandle(event);
}

TEST_F(SystemProperty, BadListArgumentsChangeNothing) {
  const LONG policy = AddPolicy(kPolicyA);
  // An existing row shows whether a refused call had already begun to delete the former list.
  Exec("INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES(" + std::to_string(policy) + ",'" +
       EncText(u"kept.exe") + "','" + EncShort(1) + "')");
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kProcessEvent);
  ArrayOwner processes{MakeList<LIST_PROCESSES>(kListProcessesRecord, {{u"a.exe", 1}, {u"b.exe", 1}})};
  ArrayOwner devices{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\A", 1}})};
  // Two dimensions of two elements each, with lower bound 0. The record type is the right one, so
  // the number of dimensions is the one thing wrong with this array.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  CComPtr<IRecordInfo> info;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, kListProcessesRecord, &info));
  ArrayOwner twoDimensions{SafeArrayCreateEx(VT_RECORD, 2, bounds, info.p)};
  ArrayOwner texts{SafeArrayCreateVector(VT_BSTR, 0, 2)};
  struct Case {
    const char* name;
    int count;
    SAFEARRAY* array;
    HRESULT hr;
  };
  // The process list has two elements, so a count of 3 would read beyond its end. A missing array
  // is E_FAIL, unlike the wrong kinds of array, which are E_INVALIDARG.
  const Case cases[] = {
      {"more items than elements", 3, processes.array, E_INVALIDARG},
      {"two dimensions", 1, twoDimensions.array, E_INVALIDARG},
      {"a device list", 1, devices.array, E_INVALIDARG},
      {"texts", 1, texts.array, E_INVALIDARG},
      {"no array", 1, nullptr, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hr, m_processes->PutProcesses(c.count, c.array, kPolicyA));
  }
  // The check works in the other direction too: a process list is no device list, although
  // MakeList fills the same three members in both.
  EXPECT_EQ(E_INVALIDARG, m_devices->PutDevices(1, processes.array, kPolicyA));
  EXPECT_EQ(E_FAIL, m_devices->PutDevices(1, nullptr, kPolicyA));
  EXPECT_EQ(1, Count("USysTable34"));
  EXPECT_EQ(0, Count("USysTable35"));
  EXPECT_FALSE(EventIsSet(event));
  EXPECT_EQ(E_POINTER, m_processes->GetCountProcesses(kPolicyA, nullptr));
  EXPECT_EQ(E_POINTER, m_devices->GetCountDevices(kPolicyA, nullptr));
  int count = 1;
  // A capacity of 1 needs somewhere to put the entry. The call below lacks the count itself.
  EXPECT_EQ(E_POINTER, m_processes->GetProcesses(kPolicyA, &count, nullptr));
  EXPECT_EQ(E_POINTER, m_devices->GetDevices(kPolicyA, nullptr, nullptr));
  CloseHandle(event);
}

// The entries of `sid` in the DACL of `device`.
std::vector<AclEntry> DeviceEntries(const char16_t* device, const std::u16string& sid) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<AclEntry> found;
  if (GetNamedSecurityInfoW(device, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return found;
  }
  // A descriptor without a DACL gives an empty list here, just like a DACL that does not name the
  // user.
  if (acl != nullptr) {
    const CSid user = CSid::FromString(sid);
    const CDacl dacl(*acl);
    for (const AclEntry& entry : dacl.Entries()) {
      if (entry.sid == user) found.push_back(entry);
    }
  }
  // `acl` points into the descriptor, so the descriptor is freed after the entries have been
  // copied out, and `acl` is not freed on its own.
  LocalFree(sd);
  return found;
}

// Gives one word per entry in the order of the DACL, so one comparison checks number, type and
// inheritance together. Two entries for one user would read, for example, as "deny;deny;".
std::string Describe(const std::vector<AclEntry>& entries) {
  std::string text;
  for (const AclEntry& entry : entries) {
    text += (entry.type == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny");
    if (entry.flags & Qub::kDeviceInherit) text += "+inherit";
    text += ";";
  }
  return text;
}

TEST_F(SystemProperty, PutDevicesTakesEveryEntryOffAndPutsTheNewRulesOn) {
  const LONG policyA = AddPolicy(kPolicyA);
  const LONG policyB = AddPolicy(kPolicyB);
  AddUser(kUser1, AddGroup(policyA));
  AddUser(kUser2, AddGroup(policyB));
  // The access numbers used here: 0 allows, 1 denies with inheritance and 2 denies without it, as
  // the expected texts below show.
  ArrayOwner first{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\Old", 1}})};
  ArrayOwner other{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\Other", 2}})};
  ASSERT_EQ(S_OK, m_devices->PutDevices(1, first.array, kPolicyA));
  ASSERT_EQ(S_OK, m_devices->PutDevices(1, other.array, kPolicyB));
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\Old", kUser1)));
  EXPECT_EQ("deny;", Describe(DeviceEntries(u"\\Device\\Other", kUser2)));

  ArrayOwner modes{MakeList<LIST_DEVICES>(
      kListDevicesRecord, {{u"\\Device\\Allowed", 0}, {u"\\Device\\Blocked", 1}, {u"\\Device\\OnlyOne", 2}})};
  ASSERT_EQ(S_OK, m_devices->PutDevices(3, modes.array, kPolicyA));
  // The device is not in the new list, so the entry from the former list has to be gone, not
  // merely left out of the table.
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\Old", kUser1)));
  EXPECT_EQ("allow;", Describe(DeviceEntries(u"\\Device\\Allowed", kUser1)));
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\Blocked", kUser1)));
  EXPECT_EQ("deny;", Describe(DeviceEntries(u"\\Device\\OnlyOne", kUser1)));
  // The other policy's entry was taken off and put on again.
  EXPECT_EQ("deny;", Describe(DeviceEntries(u"\\Device\\Other", kUser2)));
  // A rule is applied to the users of its own policy and does not reach those of another.
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\Allowed", kUser2)));

  int count = 0;
  ASSERT_EQ(S_OK, m_devices->GetCountDevices(kPolicyA, &count));
  EXPECT_EQ(3, count);
  LIST_DEVICES read[3] = {};
  count = 3;
  ASSERT_EQ(S_OK, m_devices->GetDevices(kPolicyA, &count, read));
  ASSERT_EQ(3, count);
  EXPECT_EQ(u"\\Device\\OnlyOne", std::u16string(read[2].m_name));
  EXPECT_EQ(OnlyOneBlock, read[2].m_access);
  for (LIST_DEVICES& entry : read) SysFreeString(entry.m_name);

  EXPECT_EQ(DB_E_NOTFOUND, m_devices->PutDevices(1, first.array, kUnknownPolicy));
  // The refused call for an unknown policy came before anything was taken off.
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\Blocked", kUser1)));

  ASSERT_EQ(S_OK, m_devices->RemoveAllDevices());
  EXPECT_EQ(0, Count("USysTable35"));
  for (const char16_t* device : {u"\\Device\\Allowed", u"\\Device\\Blocked", u"\\Device\\OnlyOne"}) {
    EXPECT_EQ("", Describe(DeviceEntries(device, kUser1)));
  }
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\Other", kUser2)));
  // With no list left there is nothing to do, and that is a success.
  EXPECT_EQ(S_OK, m_devices->RemoveAllDevices());
}

// Gives `device` a DACL with no room left for another entry.
void FillDacl(std::u16string device) {
  CDacl full;
  // An access list gives its size in 16 bits, so it cannot grow for ever and the loop ends when
  // AddAllowedAce refuses. The counter at the end makes each SID a different one, so no entry can
  // replace an earlier one.
  for (DWORD i = 0;; ++i) {
    const CSid filler = CSid::FromString(u"S-1-5-21-9-9-9-" + platform::com::Utf8ToUtf16(std::to_string(i)));
    if (!full.AddAllowedAce(filler, Qub::kDeviceUserAccess, 0)) break;
  }
  // The function takes a pointer to writable text, which is why `device` is passed by value and is
  // a copy of its own.
  ASSERT_EQ(ERROR_SUCCESS, SetNamedSecurityInfoW(device.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, const_cast<PACL>(full.GetPACL()), nullptr));
}

TEST_F(SystemProperty, ADeviceThatCannotBeWrittenLeavesTheFormerListInForce) {
  const LONG policy = AddPolicy(kPolicyA);
  AddUser(kUser1, AddGroup(policy));
  ArrayOwner first{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\Kept", 1}})};
  ASSERT_EQ(S_OK, m_devices->PutDevices(1, first.array, kPolicyA));

  // A DACL with no room left for the user's entry.
  FillDacl(u"\\Device\\Full");

  // The full device comes second, so the failure arrives when \Device\New may already have its
  // entry. That entry must be gone afterwards and the former list back in force, in the table and
  // on the device.
  ArrayOwner next{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\New", 2}, {u"\\Device\\Full", 1}})};
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALLOCATED_SPACE_EXCEEDED), m_devices->PutDevices(2, next.array, kPolicyA));
  EXPECT_EQ(1, Count("USysTable35"));
  EXPECT_EQ(u"\\Device\\Kept", DecText(Query("SELECT Field3 FROM USysTable35")));
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\Kept", kUser1)));
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\New", kUser1)));
}

// The devices of a SystemProperty object created with the debug log on, so
// that its entries are written.
class LoggedDevices : public SystemProperty {
 protected:
  void SetUp() override {
    SystemProperty::SetUp();
    SetSettings(1, 1);
    ASSERT_EQ(S_OK, SystemWorld::Create(&m_logged));
    // The pointer has to be empty before it can receive another interface; otherwise the reference
    // to the first object would be lost.
    m_devices.Release();
    ASSERT_EQ(S_OK, m_logged.QueryInterface(&m_devices));
  }
  // Inserts the row directly, so a test can have stored rules that PutDevices would refuse, such
  // as a device without a name.
  void AddDevice(LONG policy, const std::u16string& name, SHORT access) {
    Exec("INSERT INTO USysTable35 (Field2,Field3,Field4) VALUES(" + std::to_string(policy) + ",'" +
         (name.empty() ? std::string() : EncText(name)) + "','" + EncShort(access) + "')");
  }
  static std::string Warning(const std::string& text) {
    return "Logining\twarning\t0\t0xC0001000\tS-1-5-18\t" + text;
  }
  // Sorted, so the expectations do not depend on the order in which the policies and their devices
  // are visited.
  std::vector<std::string> SortedEntries() {
    std::vector<std::string> entries = m_world.Entries();
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  CComPtr<ISystemProperty> m_logged;
};

TEST_F(LoggedDevices, StoredRulesThatCannotBeAppliedAreSkippedWithOneEntryEach) {
  const LONG policyA = AddPolicy(kPolicyA);
  const LONG policyB = AddPolicy(kPolicyB);
  const LONG policyC = AddPolicy(kPolicyC);
  AddUser(kUser1, AddGroup(policyA));
  AddUser(kUser2, AddGroup(policyB));
  AddUser(u"bob", AddGroup(policyC));
  // Policy B: a device without a name and one whose DACL is full; policy C:
  // a user whose SID text is no SID.
  AddDevice(policyB, u"", 1);
  AddDevice(policyB, u"\\Device\\Full", 1);
  FillDacl(u"\\Device\\Full");
  AddDevice(policyC, u"\\Device\\C", 1);
  // From here on the log holds only what the call under test writes.
  m_world.ClearEntries();

  // The new list belongs to policy A and has no fault. The unusable rules are those of B and C,
  // which come into play because PutDevices applies the stored rules of the other policies again.
  ArrayOwner list{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\A", 1}})};
  // A rule of another policy that fails is skipped and the call succeeds. A failure in the list
  // being stored makes the call fail, as ADeviceThatCannotBeWrittenLeavesTheFormerListInForce
  // shows.
  ASSERT_EQ(S_OK, m_devices->PutDevices(1, list.array, kPolicyA));
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\A", kUser1)));
  const std::string skipped = "Правило устройства пропущено: устройство ";
  // The entries show each backslash of a device name doubled. The code 0x80070540 is
  // ERROR_ALLOCATED_SPACE_EXCEEDED, 1344 or 0x540, the error that a full DACL gives; 0x80070057 is
  // E_INVALIDARG.
  EXPECT_EQ((std::vector<std::string>{
                Warning(skipped + "\"\", учётная запись \"" + Utf16ToUtf8(kUser2) + "\", код 0x8007007B"),
                Warning(skipped + "\"\\\\Device\\\\C\", учётная запись \"bob\", код 0x80070057"),
                Warning(skipped + "\"\\\\Device\\\\Full\", учётная запись \"" + Utf16ToUtf8(kUser2) +
                        "\", код 0x80070540"),
            }),
            SortedEntries());

  // Removing every list skips the two rules that cannot be used; the full
  // device never got an entry, so nothing is written to it.
  m_world.ClearEntries();
  ASSERT_EQ(S_OK, m_devices->RemoveAllDevices());
  EXPECT_EQ(0, Count("USysTable35"));
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\A", kUser1)));
  EXPECT_EQ((std::vector<std::string>{
                Warning(skipped + "\"\", учётная запись \"" + Utf16ToUtf8(kUser2) + "\", код 0x8007007B"),
                Warning(skipped + "\"\\\\Device\\\\C\", учётная запись \"bob\", код 0x80070057"),
            }),
            SortedEntries());
}

TEST_F(LoggedDevices, ADeviceWithoutANameIsRefusedBeforeAnythingChanges) {
  const LONG policy = AddPolicy(kPolicyA);
  AddUser(kUser1, AddGroup(policy));
  ArrayOwner first{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\Kept", 1}})};
  ASSERT_EQ(S_OK, m_devices->PutDevices(1, first.array, kPolicyA));
  m_world.ClearEntries();

  // The nameless device comes second, so the check has to cover the whole list before the first
  // device is written.
  ArrayOwner next{MakeList<LIST_DEVICES>(kListDevicesRecord, {{u"\\Device\\New", 2}, {u"", 1}})};
  EXPECT_EQ(E_INVALIDARG, m_devices->PutDevices(2, next.array, kPolicyA));
  EXPECT_EQ(1, Count("USysTable35"));
  EXPECT_EQ(u"\\Device\\Kept", DecText(Query("SELECT Field3 FROM USysTable35")));
  EXPECT_EQ("deny+inherit;", Describe(DeviceEntries(u"\\Device\\Kept", kUser1)));
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\New", kUser1)));
  const std::vector<std::string> entries = m_world.Entries();
  ASSERT_EQ(1u, entries.size());
  // A result of 0 means that the entry starts with this text. The rest is only searched for the
  // code, here that of E_INVALIDARG.
  EXPECT_EQ(0u, entries[0].find(Entry("Ошибка сохранения списка устройств: Cause an error!")));
  EXPECT_NE(std::string::npos, entries[0].find("Code = 80070057"));
}

TEST_F(SystemProperty, AnotherWriterIsNotHeldUpWhileTheAccessListsAreWritten) {
  const LONG policy = AddPolicy(kPolicyA);
  const LONG group = AddGroup(policy);
  AddUser(kUser1, group);
  AddUser(kUser2, group);
  // With 200 devices and two users there are 400 entries to put on and as many to take off, which
  // gives the other process time to get in between.
  std::vector<std::pair<std::u16string, LONG>> devices;
  for (int i = 0; i < 200; ++i) devices.push_back({u"\\Device\\Disk" + Utf8ToUtf16(std::to_string(i)), i % 3});
  ArrayOwner list{MakeList<LIST_DEVICES>(kListDevicesRecord, devices)};

  // A cache writer of another process with the server's busy time-out.
  SqlWriterProcess writer({"--busy-ms", "1000", "--until-eof", m_world.DatabasePath(),
                           "BEGIN IMMEDIATE; INSERT INTO USysTable15 (Field2,Field3,Field4) VALUES('h','s','c'); "
                           "COMMIT"});
  std::string line;
  // Waits for the writer's first line, so the calls below really run beside it.
  ASSERT_TRUE(writer.ReadLine(line)) << writer.Finish() << " " << writer.Errors();
  ASSERT_EQ("running", line);
  EXPECT_EQ(S_OK, m_devices->PutDevices(200, list.array, kPolicyA));
  EXPECT_EQ(S_OK, m_devices->RemoveAllDevices());
  ASSERT_EQ(0, writer.Finish()) << writer.Errors();
  EXPECT_EQ(0u, writer.Output().rfind("runs ", 0)) << writer.Output();
  EXPECT_EQ("", Describe(DeviceEntries(u"\\Device\\Disk199", kUser2)));
  // Takes away the rows that the writer has inserted.
  Exec("DELETE FROM USysTable15");
}

TEST_F(SystemProperty, WithTheDebugLogFailuresWriteTheirEntries) {
  SetSettings(1, 1);
  // A second object is needed, since m_object was created with the flag off and keeps to that.
  CComPtr<ISystemProperty> logging;
  ASSERT_EQ(S_OK, SystemWorld::Create(&logging));
  CComPtr<IProccesses> processes;
  ASSERT_EQ(S_OK, logging.QueryInterface(&processes));
  AddPolicy(kPolicyA);

  // Without their tables the statements fail inside the database. The names are put back before
  // the first assertion, so a failed check does not leave the database changed.
  Exec("ALTER TABLE USysTable34 RENAME TO Moved34; ALTER TABLE USysTable33 RENAME TO Moved33");
  LIST_PROCESSES entries[1] = {};
  int count = 1;
  const HRESULT processesResult = processes->GetProcesses(kPolicyA, &count, entries);
  const HRESULT synchronizeResult = logging->SynchronizeToRegistry(kPolicyA);
  Exec("ALTER TABLE Moved34 RENAME TO USysTable34; ALTER TABLE Moved33 RENAME TO USysTable33");
  EXPECT_TRUE(FAILED(processesResult));
  EXPECT_TRUE(FAILED(synchronizeResult));
  // A failed read leaves the caller's count alone instead of setting it to 0.
  EXPECT_EQ(1, count);
  const std::vector<std::string> entriesWritten = m_world.Entries();
  ASSERT_EQ(2u, entriesWritten.size());
  EXPECT_EQ(0u, entriesWritten[0].find(Entry("Ошибка получения списка процессов: ")));
  EXPECT_NE(std::string::npos, entriesWritten[0].find("no such table: USysTable34"));
  // Compared as a whole: this entry ends after its prefix, while the one before goes on with the
  // database's message.
  EXPECT_EQ(Entry("Ошибка синхронизации с реестром: "), entriesWritten[1]);

  // The object created with the flag off writes nothing for the same.
  m_world.ClearEntries();
  int none = 0;
  Exec("ALTER TABLE USysTable34 RENAME TO Moved34");
  const HRESULT quiet = m_processes->GetCountProcesses(kPolicyA, &none);
  Exec("ALTER TABLE Moved34 RENAME TO USysTable34");
  EXPECT_TRUE(FAILED(quiet));
  EXPECT_TRUE(m_world.Entries().empty());
}

TEST_F(SystemProperty, AnUnprivilegedProcessIsRefused) {
  const LONG policy = AddPolicy(kPolicyA);
  AddUser(kUser1, AddGroup(policy));
  Load(kUser1);
  SetValue(kUser1, kAllValues[0]);
  // Empties the stdio buffers, so the child does not start with a copy of pending output that
  // could be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The order matters: groups first and the user last, because a process that has given up root
    // may no longer change its groups. The code 10 tells a failed switch apart from a missing
    // refusal, 11.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(10);
    }
    // The child inherits the object made by the privileged parent, so the refusal has to come from
    // the identity at the time of the call.
    const bool refused = m_object->UnblockAll() == E_ACCESSDENIED &&
                         m_object->BlockTaskManager(kPolicyA, VARIANT_FALSE) == E_ACCESSDENIED;
    // Leaves with _exit, so the child runs no destructors and none of the test program's own
    // closing work. Its verdict travels in the exit code.
    _exit(refused ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Checked in the parent: neither UnblockAll nor BlockTaskManager removed the value, and no
  // switch row was created.
  EXPECT_EQ(std::vector<std::string>{"DisableTaskMgr=1"}, Held(kUser1));
  EXPECT_EQ(0, Count("USysTable33"));
}

}  // namespace
}  // namespace kalvex::test
