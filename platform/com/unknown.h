// IUnknown, interface identities and the interface smart pointers.
#pragma once

#include <memory>
#include <utility>

#include "platform/com/guid.h"

// The identity of an interface or class type, as the type library gives it.
// Declared per type with KALVEX_DECLARE_UUID; read with uuidof<T>().
template <class T>
struct InterfaceIdentity;

template <class T>
constexpr const GUID& uuidof() {
  return InterfaceIdentity<T>::value;
}

#define KALVEX_DECLARE_UUID(Type, text)              \
  template <>                                        \
  struct InterfaceIdentity<Type> {                   \
    static constexpr GUID value = MakeGuid(text);    \
  }

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(object));
  }
};
KALVEX_DECLARE_UUID(IUnknown, "00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IUnknown = uuidof<IUnknown>();

// Owns one reference on an interface pointer, as ATL's CComPtr does.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : p(p) {  // NOLINT: implicit as in ATL
    if (p != nullptr) p->AddRef();
  }
  CComPtr(const CComPtr& other) : CComPtr(other.p) {}
  CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  ~CComPtr() { Release(); }

  CComPtr& operator=(T* other) {
    if (other != nullptr) other->AddRef();
    Release();
    p = other;
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      Release();
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }

  void Release() {
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }
  void Attach(T* other) {
    Release();
    p = other;
  }
  T* Detach() { return std::exchange(p, nullptr); }
  // The address of the pointer, for out arguments; the pointer must be empty.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  operator T*() const { return p; }  // NOLINT: implicit as in ATL
  explicit operator bool() const { return p != nullptr; }

  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    return p == nullptr ? E_POINTER : p->QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(out));
  }
  HRESULT CopyTo(T** out) const {
    if (out == nullptr) return E_POINTER;
    *out = p;
    if (p != nullptr) p->AddRef();
    return S_OK;
  }

  T* p = nullptr;
};

// A CComPtr filled by QueryInterface of another interface.
template <class T>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  explicit CComQIPtr(IUnknown* source) {
    if (source != nullptr) source->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(&this->p));
  }
};
