// The process and device list records as a client hands them to the server:
// found by the type library's and the record's GUIDs, in safe arrays.
#include "module/records.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/safearray.h"

namespace {

// The tests look up record descriptions by GUID and then use one to carry process entries through
// a safe array. The lookup gives the size and layout, the array is created from that description,
// and copying or destroying the array then handles the strings inside each entry.
TEST(Records, ListRecordsAreFoundByTheirGuids) {
  struct Case {
    const char* name;
    GUID record;
    ULONG size;
  };
  const Case cases[] = {{"LIST_PROCESSES", kListProcessesRecord, sizeof(LIST_PROCESSES)},
                        {"LIST_DEVICES", kListDevicesRecord, sizeof(LIST_DEVICES)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IRecordInfo> info;
    ASSERT_EQ(S_OK, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, c.record, &info));
    ULONG size = 0;
    EXPECT_EQ(S_OK, info->GetSize(&size));
    EXPECT_EQ(c.size, size);
    GUID guid{};
    EXPECT_EQ(S_OK, info->GetGuid(&guid));
    EXPECT_EQ(c.record, guid);
  }
  IRecordInfo* info = nullptr;
  // The library is found under version 1.0 only, so asking for major version 2 fails at the
  // library. The next call finds the library but passes an identifier that is no record in it,
  // which gives the other error.
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, GetRecordInfoFromGuids(LIBID_Kalvex, 2, 0, 0, kListProcessesRecord, &info));
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, LIBID_Kalvex, &info));
}

TEST(Records, ProcessListTravelsInASafeArray) {
  CComPtr<IRecordInfo> info;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(LIBID_Kalvex, 1, 0, 0, kListProcessesRecord, &info));
  SAFEARRAY* array = SafeArrayCreateVectorEx(VT_RECORD, 0, 2, info.p);
  ASSERT_NE(nullptr, array);
  LIST_PROCESSES* entries = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, reinterpret_cast<void**>(&entries)));
  // The strings now belong to the array: SafeArrayDestroy frees them through the record
  // description, so the test must not free them itself.
  entries[0] = {7, RunBlock, SysAllocString(u"game.exe")};
  entries[1] = {0, NetworkBlock, SysAllocString(u"chat.exe")};
  SafeArrayUnaccessData(array);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(S_OK, SafeArrayCopy(array, &copy));
  LONG upper = 0;
  EXPECT_EQ(S_OK, SafeArrayGetUBound(copy, 1, &upper));
  // Two elements from lower bound 0 give upper bound 0 + 2 - 1 = 1.
  EXPECT_EQ(1, upper);
  LIST_PROCESSES* copied = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(copy, reinterpret_cast<void**>(&copied)));
  EXPECT_EQ(7, copied[0].fake_param);
  EXPECT_EQ(AllBlock, copied[0].m_access);
  EXPECT_EQ(u"chat.exe", std::u16string(copied[1].m_name));
  // Equal text at different addresses shows a deep copy; a shared string would be freed twice by
  // the two destroys below.
  EXPECT_NE(entries[1].m_name, copied[1].m_name);
  // The access lock has to be dropped first, since SafeArrayDestroy refuses a locked array.
  SafeArrayUnaccessData(copy);
  EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));
}

}  // namespace
