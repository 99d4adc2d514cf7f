// The identifiers of the product's client modules. Each is a setting of
// the product's registry key (SOFTWARE\Ostrel\NorvaneHome2 of the local
// machine, 64-bit view) with a built-in default: a value that is missing
// or empty gives the default. They are compared exactly (case-sensitive,
// whole text) and are shared secrets of the product's modules, so entries
// never show one: a module that is not a built-in component appears as the
// first 8 characters of its identifier and "…".
#pragma once

#include "platform/com/atlstr.h"

namespace Qub::Manager {

enum class ClientComponent { kFilter, kServiceTarnThread, kTray, kGui, kInit };

struct ModuleIdSetting {
  ClientComponent component;
  const char16_t* componentName;  // "FILTER", ...
  const char16_t* valueName;      // the registry value
  const char16_t* defaultId;      // the built-in identifier
};

// The five components in the order of the component table.
inline constexpr ModuleIdSetting kModuleIdSettings[] = {
    {ClientComponent::kFilter, u"FILTER", u"Module FILTER", u"6CFAED8A-BFFE-4893-944C-ED2ECCB4EB1D"},
    {ClientComponent::kServiceTarnThread, u"SERVICE TARN THREAD", u"Module SERVICE TARN THREAD",
     u"ABAE885D-F9CB-4CFD-AEF2-258A4D14B860"},
    {ClientComponent::kTray, u"TRAY", u"Module TRAY", u"4739FD27-6DDD-4802-B9B1-B5769B194172"},
    {ClientComponent::kGui, u"GUI", u"Module GUI", u"7A172EF4-3613-4F17-A896-3EB9E921D553"},
    {ClientComponent::kInit, u"INIT", u"Module INIT", u"C3B05E79-4D1A-4e28-B6F3-0A9C27D5E184"},
};

// The identifier of `component`: its setting, else its default. Reads the
// registry at each call; throws _com_error(HRESULT_FROM_WIN32(ERROR_BUSY))
// when the registry stays busy, never giving the default for it.
// Thread-safe.
CStringW ModuleIdentifier(ClientComponent component);

// The component name of `moduleId` ("FILTER", ...), or `moduleId` itself
// when it is none of the five identifiers or the registry stays busy.
CStringW ComponentNameFromModuleId(const CStringW& moduleId);

// The name that entries show for `moduleId`: its component name, or the
// first 8 characters of the identifier and "…".
CStringW MaskedModuleName(const CStringW& moduleId);

}  // namespace Qub::Manager
