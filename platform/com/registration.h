// The registry keys of an in-process class: what registration writes and
// unregistration removes again.
#pragma once

#include <string>

#include "platform/com/atlcom.h"

namespace platform::com {

// Where and with what a class is registered.
struct RegistrationTarget {
  std::u16string modulePath;  // the InprocServer32 value
  GUID libid;                 // the TypeLib key
  GUID appid;                 // the AppID value
  bool perUser;               // HKEY_CURRENT_USER\Software\Classes, else the machine's classes
};

// Writes, under the classes key of `target`:
//   CLSID\{clsid}               = description (rewritten whole), with value AppID,
//     ProgID                    = progId
//     VersionIndependentProgID  = versionIndependentProgId
//     Programmable              (empty key)
//     InprocServer32            = module path, with value ThreadingModel
//     TypeLib                   = {libid}
//   <progId>                    = description, with subkey CLSID = {clsid}
//   <versionIndependentProgId>  = description, with subkeys CLSID = {clsid}
//                                 and CurVer = progId
// Null or empty ProgIDs are left out. The registry's error as an HRESULT.
HRESULT RegisterClassKeys(const ClassRegistration& registration, const RegistrationTarget& target);

// Removes what RegisterClassKeys writes: the class key whole, and of each
// ProgID key its CLSID and CurVer subkeys and its default value; a ProgID key
// that holds nothing else is then removed. Keys already gone are no error.
HRESULT UnregisterClassKeys(const ClassRegistration& registration, const RegistrationTarget& target);

// The absolute path of the binary (executable or shared object) that holds
// this code: the module path of the server that registers itself.
std::u16string ModulePath();

}  // namespace platform::com
