// The interfaces and classes of the server module that exists only for the
// tests (test_server.cpp): what its clients in the tests know of it.
#pragma once

#include "platform/com/dispatch.h"

struct ITestBase : IUnknown {
  virtual HRESULT GetValue(LONG* value) = 0;
};

struct ITestDerived : ITestBase {
  virtual HRESULT SetValue(LONG value) = 0;
};

// Dual: Scale(value, factor) answers the text of value * factor.
struct ITestDual : IDispatch {
  virtual HRESULT Scale(LONG value, DOUBLE factor, BSTR* text) = 0;
  virtual HRESULT get_Value(LONG* value) = 0;
  virtual HRESULT put_Value(LONG value) = 0;
};

struct ITestOther : IUnknown {
  virtual HRESULT Ping() = 0;
};

KALVEX_DECLARE_UUID(ITestBase, "9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A01");
KALVEX_DECLARE_UUID(ITestDerived, "9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A02");
KALVEX_DECLARE_UUID(ITestDual, "9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A03");
KALVEX_DECLARE_UUID(ITestOther, "9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A04");

// Interface map of the widget, in order: ITestBase, ITestDerived (one
// pointer with ITestBase), ITestDual, IDispatch (the ITestDual pointer),
// ITestOther.
inline constexpr CLSID CLSID_TestWidget = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A10");
// A second class: ITestOther alone, threading model "Apartment".
inline constexpr CLSID CLSID_TestGadget = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A11");

inline constexpr GUID LIBID_TestServer = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A20");
inline constexpr GUID APPID_TestServer = MakeGuid("9A0E3C41-2B7D-4E15-8F6A-1C2D3E4F5A21");
