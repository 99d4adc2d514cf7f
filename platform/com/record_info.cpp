/*
 * Keeps a process-wide table of record layouts and hands out IRecordInfo objects built from them.
 * RegisterRecordLayout fills the table, and GetRecordInfoFromGuids looks a layout up, both under
 * the table's mutex. The object returned works on raw record memory, using the layout's size and
 * its list of BSTR offsets to initialise, clear, copy and free records.
 */
#include "platform/com/record_info.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/com/memory.h"

namespace {

struct LayoutTable {
  std::mutex lock;
  std::vector<platform::com::RecordLayout> layouts;
};

// Built on first use, because KALVEX_DECLARE_RECORD registers layouts during static initialisation
// of other translation units, whose order relative to this one is not fixed.
LayoutTable& Table() {
  static LayoutTable table{{}, {platform::com::RecordLayout{platform::com::kStdOleLibrary, 2, 0,
                                                             platform::com::kGuidRecord, sizeof(GUID), {}}}};
  return table;
}

class RecordInfo final : public IRecordInfo {
 public:
  explicit RecordInfo(platform::com::RecordLayout layout) : m_layout(std::move(layout)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == uuidof<IRecordInfo>()) {
      *object = static_cast<IRecordInfo*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The result of the decrement is kept in a local, since m_refs may not be read once the object
    // is deleted.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT RecordInit(PVOID pvNew) override {
    if (pvNew == nullptr) return E_INVALIDARG;
    std::memset(pvNew, 0, m_layout.size);
    return S_OK;
  }
  HRESULT RecordClear(PVOID pvExisting) override {
    if (pvExisting == nullptr) return E_INVALIDARG;
    for (const std::size_t offset : m_layout.bstrOffsets) {
      BSTR& field = Field(pvExisting, offset);
      SysFreeString(field);
      field = nullptr;
    }
    return S_OK;
  }
  HRESULT RecordCopy(PVOID pvExisting, PVOID pvNew) override {
    if (pvExisting == nullptr || pvNew == nullptr) return E_INVALIDARG;
    if (pvExisting == pvNew) return S_OK;
    // The target's old strings are freed first; the memcpy would overwrite their pointers and leak
    // them.
    RecordClear(pvNew);
    std::memcpy(pvNew, pvExisting, m_layout.size);
    HRESULT hr = S_OK;
    for (const std::size_t offset : m_layout.bstrOffsets) {
      BSTR source = Field(pvExisting, offset);
      BSTR& target = Field(pvNew, offset);
      // After the memcpy this field still points at the source's string. It is set null before
      // anything can fail, and the loop goes on after a failure to do the same for the remaining
      // fields, so that the RecordClear below frees new copies and not the source's strings.
      target = nullptr;
      if (source != nullptr && SUCCEEDED(hr)) {
        target = SysAllocStringLen(source, SysStringLen(source));
        if (target == nullptr) hr = E_OUTOFMEMORY;
      }
    }
    if (FAILED(hr)) RecordClear(pvNew);
    return hr;
  }
  HRESULT GetGuid(GUID* pguid) override {
    if (pguid == nullptr) return E_INVALIDARG;
    *pguid = m_layout.guid;
    return S_OK;
  }
  HRESULT GetSize(ULONG* pcbSize) override {
    if (pcbSize == nullptr) return E_INVALIDARG;
    *pcbSize = m_layout.size;
    return S_OK;
  }
  PVOID RecordCreate() override {
    // A record of size 0 still gets one byte, so that null means that memory ran out.
    void* record = CoTaskMemAlloc(m_layout.size == 0 ? 1 : m_layout.size);
    if (record != nullptr) RecordInit(record);
    return record;
  }
  HRESULT RecordDestroy(PVOID pvRecord) override {
    if (pvRecord == nullptr) return S_OK;
    RecordClear(pvRecord);
    CoTaskMemFree(pvRecord);
    return S_OK;
  }

 private:
  static BSTR& Field(void* record, std::size_t offset) {
    return *reinterpret_cast<BSTR*>(static_cast<char*>(record) + offset);
  }

  // A copy of the table's entry, so the object does not depend on the vector, which may reallocate
  // when layouts are added.
  const platform::com::RecordLayout m_layout;
  // The first reference belongs to the caller of GetRecordInfoFromGuids.
  std::atomic<ULONG> m_refs{1};
};

}  // namespace

HRESULT GetRecordInfoFromGuids(REFGUID rGuidTypeLib, ULONG uVerMajor, ULONG uVerMinor, LCID /*lcid*/,
                               REFGUID rGuidTypeInfo, IRecordInfo** ppRecInfo) {
  if (ppRecInfo == nullptr) return E_INVALIDARG;
  *ppRecInfo = nullptr;
  LayoutTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  bool libraryKnown = false;
  for (const platform::com::RecordLayout& layout : table.layouts) {
    // A library registered as 1.3 answers a request for 1.2, but not one for 1.4 or 2.0.
    if (layout.libid != rGuidTypeLib || layout.verMajor != uVerMajor || layout.verMinor < uVerMinor) continue;
    libraryKnown = true;
    if (layout.guid == rGuidTypeInfo) {
      try {
        *ppRecInfo = new RecordInfo(layout);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      return S_OK;
    }
  }
  return libraryKnown ? TYPE_E_ELEMENTNOTFOUND : TYPE_E_LIBNOTREGISTERED;
}

namespace platform::com {

bool RegisterRecordLayout(const RecordLayout& layout) {
  LayoutTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const RecordLayout& known : table.layouts) {
    // The version is not compared: a record known under the same library and record GUID keeps its
    // first entry.
    if (known.libid == layout.libid && known.guid == layout.guid) return true;
  }
  table.layouts.push_back(layout);
  return true;
}

}  // namespace platform::com
