/*
 * Checks who owns what in records, safe arrays and variants. Entry is registered as a record with
 * two strings, and its IRecordInfo is then used alone, as the element type of an array and inside
 * a variant. Copies must get strings of their own and take their own interface references, and
 * destroying or clearing must give back exactly what was held. Counted makes the references
 * visible as a number, while the array tests also cover locking, bounds and refused arguments.
 */
#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/record_info.h"

namespace {

struct Entry {
  int id;
  // The two BSTR fields are the ones named in the registration, so they are duplicated and freed
  // one by one. A further string field would have to be added there as well.
  BSTR name;
  LONG kind;
  BSTR note;
};

constexpr GUID kLibrary = MakeGuid("0D6C5E71-4B2A-4F8E-9C1D-7A3B2E1F0C01");
constexpr GUID kEntryRecord = MakeGuid("0D6C5E71-4B2A-4F8E-9C1D-7A3B2E1F0C02");
// Registered nowhere in these tests; it serves both as an unknown library and as an unknown
// record.
constexpr GUID kOtherRecord = MakeGuid("0D6C5E71-4B2A-4F8E-9C1D-7A3B2E1F0C03");

}  // namespace

// Registers library version 1.2. The GUID text must stay equal to kEntryRecord, since EntryInfo
// looks the record up by that constant.
KALVEX_DECLARE_RECORD(Entry, kLibrary, 1, 2, "0D6C5E71-4B2A-4F8E-9C1D-7A3B2E1F0C02", &Entry::name, &Entry::note);

namespace {

// Keeps a null BSTR apart from an empty one, so a copy that turned "" into null would fail the
// comparison.
std::u16string Text(BSTR s) { return s == nullptr ? u"<null>" : std::u16string(s, SysStringLen(s)); }

CComPtr<IRecordInfo> EntryInfo() {
  CComPtr<IRecordInfo> info;
  EXPECT_EQ(S_OK, GetRecordInfoFromGuids(kLibrary, 1, 0, 0, kEntryRecord, &info));
  return info;
}

// An object that counts its references and has no IDispatch.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    // The out pointer is already null when an interface is refused, so a failed query leaves the
    // caller nothing to release.
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, as the tests keep the object on the stack. The count starts at 1 for the test
  // itself and must be back at 1 in the end.
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

TEST(RecordInfo, FoundByLibraryAndRecordGuids) {
  struct Case {
    const char* name;
    GUID library;
    ULONG major;
    ULONG minor;
    GUID record;
    HRESULT hr;
  };
  // The major version must match exactly and the requested minor must not exceed the registered
  // one: 1.0 is served by 1.2, but 1.3 is not. The library is checked before the record, hence the
  // two different errors.
  const Case cases[] = {
      {"registered version", kLibrary, 1, 2, kEntryRecord, S_OK},
      {"earlier minor version", kLibrary, 1, 0, kEntryRecord, S_OK},
      {"later minor version", kLibrary, 1, 3, kEntryRecord, TYPE_E_LIBNOTREGISTERED},
      {"other major version", kLibrary, 2, 0, kEntryRecord, TYPE_E_LIBNOTREGISTERED},
      {"unknown library", kOtherRecord, 1, 0, kEntryRecord, TYPE_E_LIBNOTREGISTERED},
      {"unknown record", kLibrary, 1, 0, kOtherRecord, TYPE_E_ELEMENTNOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRecordInfo* info = reinterpret_cast<IRecordInfo*>(0x1);
    EXPECT_EQ(c.hr, GetRecordInfoFromGuids(c.library, c.major, c.minor, 0, c.record, &info));
    if (FAILED(c.hr)) {
      EXPECT_EQ(nullptr, info);
    } else {
      ASSERT_NE(nullptr, info);
      ULONG size = 0;
      GUID guid{};
      EXPECT_EQ(S_OK, info->GetSize(&size));
      EXPECT_EQ(sizeof(Entry), size);
      EXPECT_EQ(S_OK, info->GetGuid(&guid));
      EXPECT_EQ(kEntryRecord, guid);
      info->Release();
    }
  }
  EXPECT_EQ(E_INVALIDARG, GetRecordInfoFromGuids(kLibrary, 1, 0, 0, kEntryRecord, nullptr));
}

TEST(RecordInfo, CopyDuplicatesAndClearFreesTheStrings) {
  CComPtr<IRecordInfo> info = EntryInfo();
  ASSERT_TRUE(info);
  Entry source{};
  EXPECT_EQ(S_OK, info->RecordInit(&source));
  source.id = 4;
  source.name = SysAllocString(u"first");
  Entry copy{};
  copy.note = SysAllocString(u"replaced");  // an initialised record: cleared before the copy
  EXPECT_EQ(S_OK, info->RecordCopy(&source, &copy));
  EXPECT_EQ(4, copy.id);
  EXPECT_NE(source.name, copy.name);
  EXPECT_EQ(u"first", Text(copy.name));
  EXPECT_EQ(nullptr, copy.note);
  // Since a copy clears its target first, copying a record onto itself is a special case: its
  // strings must not be freed before they are read.
  EXPECT_EQ(S_OK, info->RecordCopy(&copy, &copy));
  EXPECT_EQ(S_OK, info->RecordClear(&source));
  EXPECT_EQ(nullptr, source.name);
  // Clearing frees the strings and nulls their pointers but leaves plain fields such as id alone.
  EXPECT_EQ(4, source.id);
  EXPECT_EQ(S_OK, info->RecordClear(&copy));
  EXPECT_EQ(E_INVALIDARG, info->RecordInit(nullptr));
  EXPECT_EQ(E_INVALIDARG, info->RecordCopy(nullptr, &copy));
}

TEST(SafeArray, RecordVectorHoldsItsRecordsAndCopiesThemDeeply) {
  CComPtr<IRecordInfo> info = EntryInfo();
  ASSERT_TRUE(info);
  // Records need an IRecordInfo to know their size and strings, so creation without one is
  // refused.
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_RECORD, 0, 2));
  EXPECT_EQ(nullptr, SafeArrayCreateVectorEx(VT_RECORD, 0, 2, nullptr));
  SAFEARRAY* array = SafeArrayCreateVectorEx(VT_RECORD, 0, 3, info.p);
  ASSERT_NE(nullptr, array);
  EXPECT_EQ(sizeof(Entry), SafeArrayGetElemsize(array));
  EXPECT_NE(0, array->fFeatures & FADF_RECORD);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(array, &vt));
  EXPECT_EQ(VT_RECORD, vt);
  CComPtr<IRecordInfo> held;
  ASSERT_EQ(S_OK, SafeArrayGetRecordInfo(array, &held));
  GUID guid{};
  held->GetGuid(&guid);
  EXPECT_EQ(kEntryRecord, guid);

  Entry* entries = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, reinterpret_cast<void**>(&entries)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nullptr, entries[i].name);
    entries[i].id = i;
    // One name is empty rather than null, to check that the copy keeps the difference.
    entries[i].name = SysAllocString(i == 1 ? u"" : u"name");
  }
  entries[2].note = SysAllocString(u"note");
  // Access holds a lock, and a locked array refuses to be destroyed and stays usable. The second
  // unaccess below fails because no lock is left.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  ASSERT_EQ(S_OK, SafeArrayUnaccessData(array));
  EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(array));

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(S_OK, SafeArrayCopy(array, &copy));
  Entry* copied = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(copy, reinterpret_cast<void**>(&copied)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, copied[i].id);
    // Different pointers with equal text prove a deep copy. `entries` is still readable after the
    // unaccess because the data stays in place until the array is destroyed.
    EXPECT_NE(entries[i].name, copied[i].name);
    EXPECT_EQ(Text(entries[i].name), Text(copied[i].name));
  }
  EXPECT_EQ(u"note", Text(copied[2].note));
  SafeArrayUnaccessData(copy);
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));
  EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
  EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
}

TEST(SafeArray, BoundsCountDimensionsFromTheLeft) {
  // Each bound is {count, lower}. The upper bound is lower + count - 1, so {3, 1} gives 1 to 3 and
  // {4, -2} gives -2 to 1. Dimensions are numbered from 1, which makes 0 and 3 invalid here.
  SAFEARRAYBOUND bounds[] = {{3, 1}, {4, -2}};
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(nullptr, array);
  struct Case {
    UINT dim;
    HRESULT hr;
    LONG lower;
    LONG upper;
  };
  const Case cases[] = {{1, S_OK, 1, 3}, {2, S_OK, -2, 1}, {0, DISP_E_BADINDEX, 0, 0}, {3, DISP_E_BADINDEX, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    LONG lower = 0;
    LONG upper = 0;
    EXPECT_EQ(c.hr, SafeArrayGetLBound(array, c.dim, &lower));
    EXPECT_EQ(c.hr, SafeArrayGetUBound(array, c.dim, &upper));
    EXPECT_EQ(c.lower, lower);
    EXPECT_EQ(c.upper, upper);
  }
  EXPECT_EQ(2u, SafeArrayGetDim(array));
  EXPECT_EQ(4u, SafeArrayGetElemsize(array));
  LONG* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, reinterpret_cast<void**>(&data)));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(0, data[i]);
  SafeArrayUnaccessData(array);
  LONG ignored = 0;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetUBound(nullptr, 1, &ignored));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetUBound(array, 1, nullptr));
  EXPECT_EQ(E_INVALIDARG, SafeArrayAccessData(array, nullptr));
  IRecordInfo* info = nullptr;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetRecordInfo(array, &info));
  SafeArrayDestroy(array);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 5, 0);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(S_OK, SafeArrayGetUBound(empty, 1, &ignored));
  // An empty vector's upper bound lies one below its lower bound: 5 + 0 - 1 = 4.
  EXPECT_EQ(4, ignored);
  SafeArrayDestroy(empty);

  // The byte size of so many elements overflows 64 bits; creation must notice that instead of
  // allocating a wrapped, smaller size.
  SAFEARRAYBOUND huge[] = {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}};
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_VARIANT, 3, huge));
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 0, bounds));
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_VOID, 1, bounds));
}

TEST(SafeArray, OwnsStringsVariantsAndInterfaces) {
  Counted object;
  {
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    ASSERT_TRUE(strings && variants && objects);
    static_cast<BSTR*>(strings->pvData)[0] = SysAllocString(u"a");
    auto* v = static_cast<VARIANT*>(variants->pvData);
    v[0].vt = VT_BSTR;
    v[0].bstrVal = SysAllocString(u"b");
    // This reference passes to the array through the raw store below, and destroying the array
    // releases it.
    object.AddRef();
    static_cast<IUnknown**>(objects->pvData)[0] = &object;

    SAFEARRAY* copies[3] = {};
    ASSERT_EQ(S_OK, SafeArrayCopy(strings, &copies[0]));
    ASSERT_EQ(S_OK, SafeArrayCopy(variants, &copies[1]));
    ASSERT_EQ(S_OK, SafeArrayCopy(objects, &copies[2]));
    EXPECT_EQ(u"a", Text(static_cast<BSTR*>(copies[0]->pvData)[0]));
    EXPECT_EQ(nullptr, static_cast<BSTR*>(copies[0]->pvData)[1]);
    EXPECT_EQ(u"b", Text(static_cast<VARIANT*>(copies[1]->pvData)[0].bstrVal));
    // One reference each for the test, the array and its copy.
    EXPECT_EQ(3u, object.refs.load());
    for (SAFEARRAY* array : {strings, variants, objects, copies[0], copies[1], copies[2]}) {
      EXPECT_EQ(S_OK, SafeArrayDestroy(array));
    }
  }
  EXPECT_EQ(1u, object.refs.load());
  SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(0x1);
  EXPECT_EQ(E_INVALIDARG, SafeArrayCopy(nullptr, &copy));
  EXPECT_EQ(nullptr, copy);
}

TEST(Variant, HoldsArraysAndRecords) {
  CComPtr<IRecordInfo> info = EntryInfo();
  ASSERT_TRUE(info);
  CComVariant record;
  record.vt = VT_RECORD;
  record.pRecInfo = info;
  // The variant releases its record info when cleared, so it needs a reference besides the one
  // `info` holds.
  info->AddRef();
  record.pvRecord = info->RecordCreate();
  ASSERT_NE(nullptr, record.pvRecord);
  static_cast<Entry*>(record.pvRecord)->name = SysAllocString(u"in a variant");

  CComVariant copy(record);
  ASSERT_EQ(VT_RECORD, copy.vt);
  EXPECT_NE(record.pvRecord, copy.pvRecord);
  EXPECT_EQ(u"in a variant", Text(static_cast<Entry*>(copy.pvRecord)->name));
  EXPECT_EQ(S_OK, VariantClear(&copy));
  EXPECT_EQ(VT_EMPTY, copy.vt);

  CComVariant array;
  array.vt = VT_ARRAY | VT_BSTR;
  array.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  static_cast<BSTR*>(array.parray->pvData)[0] = SysAllocString(u"element");
  CComVariant arrayCopy(array);
  ASSERT_EQ(VT_ARRAY | VT_BSTR, arrayCopy.vt);
  EXPECT_NE(array.parray, arrayCopy.parray);
  EXPECT_EQ(u"element", Text(static_cast<BSTR*>(arrayCopy.parray->pvData)[0]));

  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array.parray, &data));
  // The clear is refused while the array is locked, and the type must stay as it was, so that the
  // variant still owns the array and can free it after the unlock.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&array));
  EXPECT_EQ(VT_ARRAY | VT_BSTR, array.vt);
  SafeArrayUnaccessData(array.parray);
  EXPECT_EQ(S_OK, VariantClear(&array));
}

TEST(Variant, InterfaceConversionsQueryTheObject) {
  Counted object;
  CComVariant unknown;
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = &object;
  object.AddRef();
  CComVariant result;
  // Converting to VT_DISPATCH asks the object for IDispatch, which Counted refuses; the result
  // must stay empty.
  EXPECT_EQ(E_NOINTERFACE, VariantChangeType(&result, &unknown, 0, VT_DISPATCH));
  EXPECT_EQ(VT_EMPTY, result.vt);
  EXPECT_EQ(S_OK, VariantChangeType(&result, &unknown, 0, VT_UNKNOWN));
  // The test, `unknown` and `result` hold one reference each.
  EXPECT_EQ(3u, object.refs.load());
  result.Clear();
  unknown.Clear();
  EXPECT_EQ(1u, object.refs.load());
  CComVariant nothing;
  nothing.vt = VT_DISPATCH;
  nothing.pdispVal = nullptr;
  // A null pointer has no object to query, so it converts to a null of the new type instead of
  // failing.
  EXPECT_EQ(S_OK, VariantChangeType(&result, &nothing, 0, VT_UNKNOWN));
  EXPECT_EQ(VT_UNKNOWN, result.vt);
  EXPECT_EQ(nullptr, result.punkVal);
}

}  // namespace
