// Record descriptions of the type library's records (IRecordInfo), found by
// the library's and the record's GUIDs. There is no type library file: each
// record registers its layout (size, and the BSTR fields that clearing
// frees and copying duplicates) in a process-wide table, with
// KALVEX_DECLARE_RECORD next to the record's definition.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IRecordInfo : IUnknown {
  // Zero-fills a record of GetSize bytes. E_INVALIDARG for null.
  virtual HRESULT RecordInit(PVOID pvNew) = 0;
  // Frees the record's BSTR fields and sets them null; the other bytes stay.
  virtual HRESULT RecordClear(PVOID pvExisting) = 0;
  // Clears `pvNew` (which must hold an initialised record), then copies
  // `pvExisting` into it with new copies of the BSTR fields. On
  // E_OUTOFMEMORY `pvNew` is left cleared.
  virtual HRESULT RecordCopy(PVOID pvExisting, PVOID pvNew) = 0;
  virtual HRESULT GetGuid(GUID* pguid) = 0;
  virtual HRESULT GetSize(ULONG* pcbSize) = 0;
  // A new, initialised record from the task allocator (null when memory is
  // short); RecordDestroy clears and frees it.
  virtual PVOID RecordCreate() = 0;
  virtual HRESULT RecordDestroy(PVOID pvRecord) = 0;
};
KALVEX_DECLARE_UUID(IRecordInfo, "0000002F-0000-0000-C000-000000000046");

// The description of record `rGuidTypeInfo` of type library `rGuidTypeLib`
// in version uVerMajor.uVerMinor (a registered library of the same major
// and an equal or later minor version answers). E_INVALIDARG for a null
// `ppRecInfo`; TYPE_E_LIBNOTREGISTERED for an unknown library or version;
// TYPE_E_ELEMENTNOTFOUND for a record the library does not have. *ppRecInfo
// is null on failure.
HRESULT GetRecordInfoFromGuids(REFGUID rGuidTypeLib, ULONG uVerMajor, ULONG uVerMinor, LCID lcid,
                               REFGUID rGuidTypeInfo, IRecordInfo** ppRecInfo);

namespace platform::com {

struct RecordLayout {
  GUID libid;
  WORD verMajor;
  WORD verMinor;
  GUID guid;
  ULONG size;
  std::vector<std::size_t> bstrOffsets;
};

// The record identity of a C++ record type, for the dispatch tables:
// specialised by KALVEX_DECLARE_RECORD (and for GUID, the record of the
// standard OLE library).
template <class T>
struct RecordIdentity;
template <class T>
concept HasRecordIdentity = requires { RecordIdentity<T>::value; };

// The standard OLE library (version 2.0) and its GUID record, which the
// table always holds.
inline constexpr GUID kStdOleLibrary = MakeGuid("00020430-0000-0000-C000-000000000046");
inline constexpr GUID kGuidRecord = MakeGuid("5A33D256-EB9F-410B-9239-5F01D37AA71B");
template <>
struct RecordIdentity<GUID> {
  static constexpr GUID value = kGuidRecord;
};

// Adds a layout to the process-wide table; thread-safe. Registering the same
// record twice keeps the first layout. Returns true.
bool RegisterRecordLayout(const RecordLayout& layout);

// The layout of record type T with the BSTR members `fields`.
template <class T, class... Fields>
RecordLayout MakeRecordLayout(const GUID& libid, WORD verMajor, WORD verMinor, const GUID& guid,
                              Fields T::*... fields) {
  static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
  const T probe{};
  const auto offset = [&probe](auto T::*field) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*field)) -
                                    reinterpret_cast<const char*>(&probe));
  };
  return RecordLayout{libid, verMajor, verMinor, guid, static_cast<ULONG>(sizeof(T)), {offset(fields)...}};
}

}  // namespace platform::com

// Registers the layout of record `Type` (GUID text `guidText`) of library
// `libid` version verMajor.verMinor, with its BSTR members, when the binary starts:
//   KALVEX_DECLARE_RECORD(LIST_PROCESSES, LIBID_X, 1, 0, "8B53...", &LIST_PROCESSES::m_name);
#define KALVEX_DECLARE_RECORD(Type, libid, verMajor, verMinor, guidText, ...)                    \
  template <>                                                                                     \
  struct platform::com::RecordIdentity<Type> {                                                    \
    static constexpr GUID value = MakeGuid(guidText);                                             \
  };                                                                                              \
  inline const bool kalvexRecordRegistered_##Type = platform::com::RegisterRecordLayout(         \
      platform::com::MakeRecordLayout<Type>(libid, verMajor, verMinor, MakeGuid(guidText) __VA_OPT__(, ) __VA_ARGS__))
