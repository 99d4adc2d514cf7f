/*
 * Drives a small COM object through IDispatch the way a script would: names become ids, variants
 * become typed arguments, and failures become HRESULTs or exception info. ICalc is described by a
 * dispatch table, CCalc implements it and keeps what it received, and the fixture holds one CCalc
 * per test. Calls go in through Invoke, mostly by way of the Call helper, and the tests then look
 * at the result variant or directly at the object's fields. The ids the tests expect depend on the
 * order of the table's entries.
 */
#include "platform/com/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/atlcom.h"
#include "platform/com/errorinfo.h"
#include "platform/com/unicode.h"

namespace {

struct ICalc : IDispatch {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT Describe(BSTR name, VARIANT_BOOL loud, DOUBLE factor, BSTR* text) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT Fail() = 0;
  virtual HRESULT TypeOf(VARIANT value, LONG* vt) = 0;
  virtual HRESULT Block(GUID policy, VARIANT_BOOL disable) = 0;
};

}  // namespace

KALVEX_DECLARE_UUID(ICalc, "3F0C7A52-9E61-4C1B-8D2E-61A4B3C2D101");

template <>
struct platform::com::DispatchInterface<ICalc> {
  static const DispatchTable& Table() {
    // Each entry lists the VARTYPEs of the parameters in order, with an [out, retval] one last.
    // The position sets the id: the first entry is 0x60020000 and each one after it adds one, so
    // inserting or moving an entry shifts the ids below it and the constants must follow.
    static const DispatchTable table{
        DispMethod<&ICalc::Add, VT_I4, VT_I4, VT_I4>(u"Add"),
        DispMethod<&ICalc::Describe, VT_BSTR, VT_BOOL, VT_R8, VT_BSTR>(u"Describe"),
        DispPropertyGet<&ICalc::get_Name, VT_BSTR>(u"Name"),
        DispPropertyPut<&ICalc::put_Name, VT_BSTR>(u"Name"),
        DispMethod<&ICalc::Fail>(u"Fail"),
        DispMethod<&ICalc::TypeOf, VT_VARIANT, VT_I4>(u"TypeOf"),
        DispMethod<&ICalc::Block, VT_RECORD, VT_BOOL>(u"Block"),
    };
    return table;
  }
};

namespace {

CAtlModule g_module;

class CCalc : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<ICalc> {
 public:
  BEGIN_COM_MAP(CCalc)
    COM_INTERFACE_ENTRY(ICalc)
    COM_INTERFACE_ENTRY2(IDispatch, ICalc)
  END_COM_MAP()

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  // Compares with VARIANT_TRUE (-1) rather than testing for nonzero, so a raw 1 that reached it
  // unconverted would add no "!". The returned string belongs to the caller.
  HRESULT Describe(BSTR name, VARIANT_BOOL loud, DOUBLE factor, BSTR* text) override {
    m_loud = loud;
    m_factor = factor;
    std::u16string result(name, SysStringLen(name));
    if (loud == VARIANT_TRUE) result += u"!";
    *text = SysAllocString(result.c_str());
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override { return m_name.CopyTo(name); }
  HRESULT put_Name(BSTR name) override {
    m_name = name;
    return S_OK;
  }
  // The text is left with the thread, not returned; the dispatch layer has to collect it after
  // seeing the failure code.
  HRESULT Fail() override {
    platform::com::SetThreadError(u"Calc", u"nothing to do");
    return E_ACCESSDENIED;
  }
  HRESULT TypeOf(VARIANT value, LONG* vt) override {
    *vt = value.vt;
    return S_OK;
  }

  HRESULT Block(GUID policy, VARIANT_BOOL disable) override {
    m_policy = policy;
    m_loud = disable;
    return S_OK;
  }

  GUID m_policy{};
  VARIANT_BOOL m_loud = 0;
  DOUBLE m_factor = 0;
  CComBSTR m_name;
};

constexpr DISPID kAdd = 0x60020000;
constexpr DISPID kDescribe = 0x60020001;
// The getter and the setter share this id but fill two table positions, 2 and 3. That is why kFail
// continues at 0x60020004 and 0x60020003 is not used.
constexpr DISPID kName = 0x60020002;
constexpr DISPID kFail = 0x60020004;
constexpr DISPID kTypeOf = 0x60020005;
constexpr DISPID kBlock = 0x60020006;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    CComObject<CCalc>* object = nullptr;
    ASSERT_EQ(S_OK, CComObject<CCalc>::CreateInstance(&object));
    // CreateInstance hands over an object with no references, so the QueryInterface below takes
    // the first one. m_calc is a plain view for reading the fields and never keeps the object
    // alive.
    m_calc = object;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_dispatch)));
  }
  void TearDown() override {
    // This drops the fixture's only reference. A lock count still above zero afterwards means that
    // a call leaked a reference to the object.
    m_dispatch.Release();
    m_calc = nullptr;
    EXPECT_EQ(0, g_module.GetLockCount());
  }

  // Invokes with the arguments given left to right.
  HRESULT Call(DISPID id, WORD flags, std::vector<CComVariant> args, VARIANT* result, UINT* argErr = nullptr,
               EXCEPINFO* excep = nullptr) {
    // DISPPARAMS wants the last argument first: {40, 2} is passed as rgvarg[0] = 2 and rgvarg[1] =
    // 40. Copying into plain VARIANTs runs no destructor on the copies, so each value is freed
    // once, by `args`.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // views: `args` owns the values
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return m_dispatch->Invoke(id, IID_NULL, 0, flags, &params, result, excep, argErr);
  }

  CComObject<CCalc>* m_calc = nullptr;
  CComPtr<IDispatch> m_dispatch;
};

TEST_F(Dispatch, NamesGetTheIdsOfTheTypeLibrary) {
  struct Case {
    const char16_t* name;
    DISPID id;
  };
  // The changed case of "describe" and "NAME" is deliberate: lookup must ignore case.
  const Case cases[] = {{u"Add", kAdd}, {u"describe", kDescribe}, {u"NAME", kName}, {u"Fail", kFail},
                        {u"TypeOf", kTypeOf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.name));
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = 0;
    EXPECT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(c.id, id);
  }
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Subtract")};
  DISPID id = 0;
  EXPECT_EQ(DISP_E_UNKNOWNNAME, m_dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id));
  EXPECT_EQ(DISPID_UNKNOWN, id);
  LPOLESTR withParameter[] = {const_cast<LPOLESTR>(u"Add"), const_cast<LPOLESTR>(u"a")};
  DISPID ids[2] = {0, 0};
  // Parameter names are not known to the table, so the call as a whole fails, yet the member's own
  // id is still filled in and only the second slot becomes DISPID_UNKNOWN.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, m_dispatch->GetIDsOfNames(IID_NULL, withParameter, 2, 0, ids));
  EXPECT_EQ(kAdd, ids[0]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, m_dispatch->GetIDsOfNames(IID_IDispatch, unknown, 1, 0, &id));
  EXPECT_EQ(E_INVALIDARG, m_dispatch->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id));

  UINT count = 9;
  EXPECT_EQ(S_OK, m_dispatch->GetTypeInfoCount(&count));
  EXPECT_EQ(0u, count);
  // A non-null start value shows that the failing call itself clears the out pointer.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(DISP_E_BADINDEX, m_dispatch->GetTypeInfo(0, 0, &info));
  EXPECT_EQ(nullptr, info);
}

TEST_F(Dispatch, CallByNameReachesTheMethodWithConvertedArguments) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"Add")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
  CComVariant sum;
  // Text "40" and a 16-bit 2 both have to be coerced to the VT_I4 that the table asks for before
  // Add sees them.
  ASSERT_EQ(S_OK, Call(id, DISPATCH_METHOD, {CComVariant(u"40"), CComVariant(SHORT{2})}, &sum));
  EXPECT_EQ(VT_I4, sum.vt);
  EXPECT_EQ(42, sum.lVal);

  // An integer 1 for a VARIANT_BOOL becomes VARIANT_TRUE, as the type
  // library's coercion makes it; the number text becomes a double.
  CComVariant text;
  ASSERT_EQ(S_OK, Call(kDescribe, DISPATCH_METHOD, {CComVariant(u"hi"), CComVariant(LONG{1}), CComVariant(u"2.5")},
                       &text));
  EXPECT_EQ(VARIANT_TRUE, m_calc->m_loud);
  EXPECT_EQ(2.5, m_calc->m_factor);
  ASSERT_EQ(VT_BSTR, text.vt);
  EXPECT_EQ(u"hi!", std::u16string(text.bstrVal));

  // Arguments by reference are read through their pointers.
  LONG five = 5;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_I4;
  byRef.plVal = &five;
  CComVariant inner(LONG{6});
  VARIANT variantRef;
  VariantInit(&variantRef);
  variantRef.vt = VT_BYREF | VT_VARIANT;
  variantRef.pvarVal = &inner;
  // Copying a by-reference variant copies only its pointer, so `five` and `inner` must outlive the
  // call. The second argument points to a variant holding 6, giving 5 + 6 = 11.
  ASSERT_EQ(S_OK, Call(kAdd, DISPATCH_METHOD, {CComVariant(byRef), CComVariant(variantRef)}, &sum));
  EXPECT_EQ(11, sum.lVal);

  // A VARIANT parameter takes the argument as it is; a method also answers
  // a property get; the retval may be discarded.
  CComVariant type;
  ASSERT_EQ(S_OK, Call(kTypeOf, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {CComVariant(u"x")}, &type));
  // TypeOf returns the type tag it was given as a number, so lVal holds VT_BSTR here while the
  // result itself is a VT_I4.
  EXPECT_EQ(VT_BSTR, type.lVal);
  EXPECT_EQ(S_OK, Call(kAdd, DISPATCH_METHOD, {CComVariant(LONG{1}), CComVariant(LONG{2})}, nullptr));
}

// A GUID travels as a VT_RECORD of the GUID record.
TEST_F(Dispatch, GuidArgumentsAreRecords) {
  constexpr GUID policy = MakeGuid("3F0C7A52-9E61-4C1B-8D2E-61A4B3C2D1FF");
  CComPtr<IRecordInfo> guidInfo;
  ASSERT_EQ(S_OK, GetRecordInfoFromGuids(platform::com::kStdOleLibrary, 2, 0, 0, platform::com::kGuidRecord, &guidInfo));
  GUID value = policy;
  VARIANT record;
  VariantInit(&record);
  // The plain VARIANT only borrows `value` and guidInfo and is never cleared. Clearing it would
  // try to free a record on the stack; the CComVariant made for the call holds its own copy.
  record.vt = VT_RECORD;
  record.pvRecord = &value;
  record.pRecInfo = guidInfo;
  ASSERT_EQ(S_OK, Call(kBlock, DISPATCH_METHOD, {CComVariant(record), CComVariant(true)}, nullptr));
  EXPECT_EQ(policy, m_calc->m_policy);
  EXPECT_EQ(VARIANT_TRUE, m_calc->m_loud);

  UINT argErr = 99;
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            Call(kBlock, DISPATCH_METHOD, {CComVariant(u"{3F0C7A52-9E61-4C1B-8D2E-61A4B3C2D1FF}"), CComVariant(true)},
                 nullptr, &argErr));
  // The GUID's text form is not parsed into a record. Index 1 is the first of the two arguments,
  // as the array runs from right to left.
  EXPECT_EQ(1u, argErr);
}

TEST_F(Dispatch, PropertyPutAndGetShareTheirId) {
  CComVariant value(u"Widget");
  // A property put must name its value DISPID_PROPERTYPUT. Call passes no named arguments, so this
  // test builds DISPPARAMS itself; the flags alone then choose between the setter and the getter
  // behind kName.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&value, &named, 1, 1};
  ASSERT_EQ(S_OK, m_dispatch->Invoke(kName, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr));
  CComVariant name;
  ASSERT_EQ(S_OK, Call(kName, DISPATCH_PROPERTYGET, {}, &name));
  ASSERT_EQ(VT_BSTR, name.vt);
  EXPECT_EQ(u"Widget", std::u16string(name.bstrVal));
}

TEST_F(Dispatch, BadCallsGetTheirErrors) {
  // Lies outside the index range of these calls, so finding it unchanged proves that argErr was
  // not written for errors that concern no single argument.
  constexpr UINT kNone = 99;
  struct Case {
    const char* name;
    DISPID id;
    WORD flags;
    std::vector<CComVariant> args;  // left to right
    HRESULT hr;
    UINT argErr;  // index in rgvarg (right to left)
  };
  IUnknown* unknown = m_calc->GetUnknown();
  // With two arguments, index 0 is the last and 1 the first. That is why "abc" in first place
  // reports 1, as does 1e20, which does not fit a LONG.
  const Case cases[] = {
      {"too few arguments", kAdd, DISPATCH_METHOD, {CComVariant(LONG{1})}, DISP_E_BADPARAMCOUNT, kNone},
      {"too many arguments",
       kAdd,
       DISPATCH_METHOD,
       {CComVariant(LONG{1}), CComVariant(LONG{2}), CComVariant(LONG{3})},
       DISP_E_BADPARAMCOUNT,
       kNone},
      {"last argument not a number", kAdd, DISPATCH_METHOD, {CComVariant(LONG{1}), CComVariant(u"abc")},
       DISP_E_TYPEMISMATCH, 0},
      {"first argument not a number", kAdd, DISPATCH_METHOD, {CComVariant(u"abc"), CComVariant(LONG{1})},
       DISP_E_TYPEMISMATCH, 1},
      {"empty argument is zero", kAdd, DISPATCH_METHOD, {CComVariant(LONG{1}), CComVariant()}, S_OK, kNone},
      {"number too large", kAdd, DISPATCH_METHOD, {CComVariant(1e20), CComVariant(LONG{1})}, DISP_E_OVERFLOW, 1},
      {"unknown member", 0x12345, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, kNone},
      {"put of a method", kAdd, DISPATCH_PROPERTYPUT, {CComVariant(LONG{1}), CComVariant(LONG{2})},
       DISP_E_MEMBERNOTFOUND, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UINT argErr = kNone;
    CComVariant result;
    EXPECT_EQ(c.hr, Call(c.id, c.flags, c.args, &result, &argErr));
    EXPECT_EQ(c.argErr, argErr);
  }
  VARIANT object;
  VariantInit(&object);
  object.vt = VT_UNKNOWN;
  object.punkVal = unknown;
  UINT argErr = kNone;
  CComVariant result;
  // Already in rgvarg order, so the object is Add's second argument and the expected error index
  // is 0.
  VARIANT args[] = {object, CComVariant(LONG{1})};
  DISPPARAMS params{args, nullptr, 2, 0};
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            m_dispatch->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argErr));
  EXPECT_EQ(0u, argErr);
  // A by-reference variant is followed one level, as automation allows; a
  // chain of them (here one that refers to itself) is refused, not walked.
  VARIANT looped;
  VariantInit(&looped);
  looped.vt = VT_BYREF | VT_VARIANT;
  looped.pvarVal = &looped;
  VARIANT loopedArgs[] = {looped, CComVariant(LONG{1})};
  // The copy in the array still points at `looped`; aiming it at its own slot makes the argument
  // itself the loop.
  loopedArgs[0].pvarVal = &loopedArgs[0];
  DISPPARAMS loopedParams{loopedArgs, nullptr, 2, 0};
  argErr = kNone;
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            m_dispatch->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &loopedParams, &result, nullptr, &argErr));
  EXPECT_EQ(0u, argErr);
  LONG two = 2;
  VARIANT byRefLong;
  VariantInit(&byRefLong);
  byRefLong.vt = VT_BYREF | VT_I4;
  byRefLong.plVal = &two;
  VARIANT oneLevel;
  VariantInit(&oneLevel);
  oneLevel.vt = VT_BYREF | VT_VARIANT;
  // Two pointers are followed here, but only one leads to a VARIANT: oneLevel to byRefLong, then
  // the typed pointer to 2. The sum is 2 + 1 = 3.
  oneLevel.pvarVal = &byRefLong;
  VARIANT oneLevelArgs[] = {oneLevel, CComVariant(LONG{1})};
  DISPPARAMS oneLevelParams{oneLevelArgs, nullptr, 2, 0};
  EXPECT_EQ(S_OK, m_dispatch->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &oneLevelParams, &result, nullptr, nullptr));
  EXPECT_EQ(3, result.lVal);
  DISPID named = 0;
  DISPPARAMS withNames{args, &named, 2, 1};
  EXPECT_EQ(DISP_E_NONAMEDARGS,
            m_dispatch->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &withNames, &result, nullptr, nullptr));
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
            m_dispatch->Invoke(kAdd, IID_IDispatch, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, m_dispatch->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr));
}

TEST_F(Dispatch, FailingMethodFillsTheExceptionInfo) {
  // Without an EXCEPINFO to fill, the method's own code comes back; with one, Invoke returns
  // DISP_E_EXCEPTION and the code moves to scode.
  EXPECT_EQ(E_ACCESSDENIED, Call(kFail, DISPATCH_METHOD, {}, nullptr));
  // Given no initial value, so Invoke has to set all three strings, the help file included, before
  // they are freed below. The caller owns them.
  EXCEPINFO excep;
  EXPECT_EQ(DISP_E_EXCEPTION, Call(kFail, DISPATCH_METHOD, {}, nullptr, nullptr, &excep));
  EXPECT_EQ(E_ACCESSDENIED, excep.scode);
  EXPECT_EQ(u"Calc", std::u16string(excep.bstrSource));
  EXPECT_EQ(u"nothing to do", std::u16string(excep.bstrDescription));
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
}

}  // namespace
