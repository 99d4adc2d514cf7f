// IDispatch for dual interfaces, over a per-interface table of members.
//
// A dual interface I declares its dispatch members once, in vtable order:
//   template <>
//   struct platform::com::DispatchInterface<IThing> {
//     static const DispatchTable& Table() {
//       static const DispatchTable table{
//           DispMethod<&IThing::Add, VT_I4, VT_I4, VT_I4>(u"Add"),  // two in, retval
//           DispPropertyGet<&IThing::get_Name, VT_BSTR>(u"Name"),
//           DispPropertyPut<&IThing::put_Name, VT_BSTR>(u"Name"),
//       };
//       return table;
//     }
//   };
// and the class derives from IDispatchImpl<IThing>. Each member gets the
// dispatch id that a type library gives a member without an explicit id:
// 0x60020000 plus its position in the table; a property's put shares the
// id of its get. The VARTYPE list names one type per C++ parameter; the last
// parameter may be a pointer to that type's value, the [out, retval]. A
// record (GUID among them) is passed by value as VT_RECORD: the argument
// must be a VT_RECORD variant whose IRecordInfo names that record.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/record_info.h"
#include "platform/com/variant.h"

using DISPID = LONG;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr IID IID_NULL = GUID_NULL;

// The arguments of one call, right to left: rgvarg[0] is the last argument.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// Type information objects do not exist here: there is no type library file.
struct ITypeInfo;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
KALVEX_DECLARE_UUID(IDispatch, "00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = uuidof<IDispatch>();

namespace platform::com {

inline constexpr DISPID kFirstDispid = 0x60020000;

// One member: its name, kind (DISPATCH_METHOD, _PROPERTYGET or _PROPERTYPUT),
// the types of its in-arguments (left to right), the type of its retval
// (VT_EMPTY for none) and the function that calls it on an interface
// pointer with the converted arguments.
struct DispatchMember {
  const char16_t* name;
  WORD kind;
  std::vector<VARTYPE> argTypes;
  std::vector<GUID> argRecords;  // the record of each VT_RECORD argument, else GUID_NULL
  VARTYPE resultType;
  HRESULT (*call)(void* itf, VARIANT* args, VARIANT* result);
};

class DispatchTable {
 public:
  DispatchTable(std::initializer_list<DispatchMember> members);

  // The id of `names[0]` (compared without regard to ASCII case) in ids[0].
  // Parameter names are not known: ids[1..] become DISPID_UNKNOWN with
  // DISP_E_UNKNOWNNAME. An unknown member name gives DISP_E_UNKNOWNNAME with
  // every id DISPID_UNKNOWN. DISP_E_UNKNOWNINTERFACE unless riid is IID_NULL;
  // E_INVALIDARG for null arrays or no names.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const;

  // Calls member `id` of kind `flags` on `itf`:
  // - DISP_E_UNKNOWNINTERFACE unless riid is IID_NULL; E_INVALIDARG for null
  //   parameters; DISP_E_MEMBERNOTFOUND for an id or kind the table lacks;
  //   DISP_E_NONAMEDARGS for named arguments (but DISPID_PROPERTYPUT);
  //   DISP_E_BADPARAMCOUNT for a wrong number of arguments;
  // - each argument is converted to its type (a VT_BYREF argument is read
  //   through its pointer, a VARIANT by reference one level deep; a record
  //   argument must be of the member's record); one that cannot be gives
  //   DISP_E_TYPEMISMATCH (or DISP_E_OVERFLOW) with *argErr its index in
  //   rgvarg;
  // - the retval goes to *result (which the caller owns; null discards it);
  // - a failing member gives its HRESULT, or DISP_E_EXCEPTION with
  //   *excep filled (scode, and the thread's error object's source and
  //   description) when `excep` is not null.
  HRESULT Invoke(void* itf, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) const;

  // The id of a member name, DISPID_UNKNOWN when it has none.
  DISPID IdOf(const char16_t* name) const;

 private:
  struct Entry {
    DispatchMember member;
    DISPID id;
  };
  std::vector<Entry> m_entries;
};

// Specialised for every dual interface with its table (see above).
template <class I>
struct DispatchInterface;

namespace internal {

template <VARTYPE vt>
struct VarStorage;
#define KALVEX_VAR_STORAGE(vt, Type, member)                \
  template <>                                               \
  struct VarStorage<vt> {                                   \
    using type = Type;                                      \
    static Type& Of(VARIANT& v) { return v.member; }        \
  }
KALVEX_VAR_STORAGE(VT_I2, SHORT, iVal);
KALVEX_VAR_STORAGE(VT_BOOL, VARIANT_BOOL, boolVal);
KALVEX_VAR_STORAGE(VT_I4, LONG, lVal);
KALVEX_VAR_STORAGE(VT_INT, INT, intVal);
KALVEX_VAR_STORAGE(VT_UI1, BYTE, bVal);
KALVEX_VAR_STORAGE(VT_UI2, USHORT, uiVal);
KALVEX_VAR_STORAGE(VT_UI4, ULONG, ulVal);
KALVEX_VAR_STORAGE(VT_I8, LONGLONG, llVal);
KALVEX_VAR_STORAGE(VT_R4, FLOAT, fltVal);
KALVEX_VAR_STORAGE(VT_R8, DOUBLE, dblVal);
KALVEX_VAR_STORAGE(VT_DATE, DATE, date);
KALVEX_VAR_STORAGE(VT_BSTR, BSTR, bstrVal);
KALVEX_VAR_STORAGE(VT_UNKNOWN, IUnknown*, punkVal);
KALVEX_VAR_STORAGE(VT_DISPATCH, IDispatch*, pdispVal);
#undef KALVEX_VAR_STORAGE
template <>
struct VarStorage<VT_VARIANT> {
  using type = VARIANT;
  static VARIANT& Of(VARIANT& v) { return v; }
};

template <auto Method>
struct MethodOf;
template <class I, class... P, HRESULT (I::*M)(P...)>
struct MethodOf<M> {
  using Itf = I;
  using Params = std::tuple<P...>;
};

// Whether C++ parameter type P carries an argument of type vt: by value (an
// [in] argument) or as a pointer to the value (the [out, retval]).
template <class P, VARTYPE vt>
struct ArgTraits {
  static constexpr bool in = std::is_same_v<P, typename VarStorage<vt>::type>;
  static constexpr bool retval = std::is_same_v<P, typename VarStorage<vt>::type*>;
};
// A record passed by value: a type with a registered record identity.
template <class P>
struct ArgTraits<P, VT_RECORD> {
  static constexpr bool in = HasRecordIdentity<P>;
  static constexpr bool retval = false;
};

template <auto M, VARTYPE... vts>
struct Invoker {
  using Itf = typename MethodOf<M>::Itf;
  using Params = typename MethodOf<M>::Params;
  static constexpr std::size_t kCount = sizeof...(vts);
  static constexpr VARTYPE kTypes[] = {vts..., VT_EMPTY};
  static_assert(kCount == std::tuple_size_v<Params>, "one VARTYPE per parameter of the method");

  template <std::size_t K>
  using Param = std::tuple_element_t<K, Params>;
  template <std::size_t K>
  static constexpr bool IsIn = ArgTraits<Param<K>, kTypes[K]>::in;
  template <std::size_t K>
  static constexpr bool IsRetval = ArgTraits<Param<K>, kTypes[K]>::retval;

  static constexpr bool HasRetval() {
    if constexpr (kCount == 0) {
      return false;
    } else {
      return !IsIn<kCount - 1> && IsRetval<kCount - 1>;
    }
  }
  static constexpr std::size_t kInCount = HasRetval() ? kCount - 1 : kCount;

  template <std::size_t K>
  static decltype(auto) Arg([[maybe_unused]] VARIANT* args, [[maybe_unused]] VARIANT* result) {
    if constexpr (K < kInCount) {
      static_assert(IsIn<K>, "parameter type does not hold its VARTYPE's value");
      if constexpr (kTypes[K] == VT_RECORD) {
        return *static_cast<Param<K>*>(args[K].pvRecord);
      } else {
        return VarStorage<kTypes[K]>::Of(args[K]);
      }
    } else {
      return &VarStorage<kTypes[K]>::Of(*result);
    }
  }

  template <std::size_t... K>
  static HRESULT Apply(Itf* itf, [[maybe_unused]] VARIANT* args, [[maybe_unused]] VARIANT* result,
                       std::index_sequence<K...>) {
    return (itf->*M)(Arg<K>(args, result)...);
  }

  static HRESULT Call(void* itf, VARIANT* args, VARIANT* result) {
    return Apply(static_cast<Itf*>(itf), args, result, std::make_index_sequence<kCount>{});
  }

  template <std::size_t K>
  static GUID RecordOf() {
    if constexpr (kTypes[K] == VT_RECORD) {
      return RecordIdentity<Param<K>>::value;
    } else {
      return GUID_NULL;
    }
  }
  template <std::size_t... K>
  static std::vector<GUID> Records(std::index_sequence<K...>) {
    return {RecordOf<K>()...};
  }

  static DispatchMember Member(const char16_t* name, WORD kind) {
    return DispatchMember{name,
                          kind,
                          std::vector<VARTYPE>(kTypes, kTypes + kInCount),
                          Records(std::make_index_sequence<kInCount>{}),
                          HasRetval() ? kTypes[kCount - 1] : static_cast<VARTYPE>(VT_EMPTY),
                          &Call};
  }
};

}  // namespace internal

template <auto M, VARTYPE... vts>
DispatchMember DispMethod(const char16_t* name) {
  return internal::Invoker<M, vts...>::Member(name, DISPATCH_METHOD);
}
template <auto M, VARTYPE... vts>
DispatchMember DispPropertyGet(const char16_t* name) {
  return internal::Invoker<M, vts...>::Member(name, DISPATCH_PROPERTYGET);
}
template <auto M, VARTYPE... vts>
DispatchMember DispPropertyPut(const char16_t* name) {
  return internal::Invoker<M, vts...>::Member(name, DISPATCH_PROPERTYPUT);
}

}  // namespace platform::com

// The class library's dispatch implementation of dual interface I over its
// table. The interfaces of a dual interface derive singly, so the pointer of
// I is also the pointer of each of its bases.
template <class I>
class IDispatchImpl : public I {
 public:
  // No type information: there is no type library file.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    return platform::com::DispatchInterface<I>::Table().GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
  }
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return platform::com::DispatchInterface<I>::Table().Invoke(static_cast<I*>(this), dispIdMember, riid, wFlags,
                                                               pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
};
