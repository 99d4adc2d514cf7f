/*
 * Writes and removes the registry keys that describe an in-process class. Both directions open the
 * classes key of the user or the machine, then handle the CLSID tree first and the ProgID keys
 * after it. Inside, errors travel as registry error codes, and the two public functions turn them
 * into HRESULTs. A failure stops the remaining steps and leaves the finished ones in place, as
 * nothing is rolled back. ModulePath finds the path of the binary that contains this code.
 */
#include "platform/com/registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/com/unicode.h"
#include "platform/registry/registry.h"

namespace platform::com {

namespace {

// An open registry key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Gives the registry functions the place to store a handle. It does not close a handle already
  // held, so a Key is filled once.
  HKEY* operator&() { return &m_key; }
  operator HKEY() const { return m_key; }  // NOLINT: handed to the registry functions

 private:
  HKEY m_key = nullptr;
};

// The classes key that registration writes to: the user's classes or the
// machine's (which HKEY_CLASSES_ROOT names).
HKEY RootKey(bool perUser) { return perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
const char16_t* RootPath(bool perUser) { return perUser ? u"Software\\Classes" : u"SOFTWARE\\Classes"; }

// `&key` here is Key's own operator, so the new handle lands in the caller's object, which closes
// it.
LONG CreateKey(HKEY parent, const std::u16string& path, Key& key) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                         nullptr);
}

LONG SetText(HKEY key, const char16_t* name, const std::u16string& text) {
  // The size is in bytes and counts the terminator: a text of 2 characters is stored as 6 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// A subkey with a text default value.
LONG CreateTextKey(HKEY parent, const std::u16string& path, const std::u16string& text) {
  Key key;
  if (const LONG error = CreateKey(parent, path, key); error != ERROR_SUCCESS) return error;
  return SetText(key, nullptr, text);
}

// Null and empty both count as absent, so optional texts produce no key or value.
bool Present(const char16_t* text) { return text != nullptr && *text != 0; }

// Writes the class key and then the ProgID keys that point back to it. Needs a non-null reg.clsid,
// which RegisterClassKeys checks.
LONG WriteClass(const ClassRegistration& reg, const RegistrationTarget& target) {
  Key root;
  if (const LONG error = CreateKey(RootKey(target.perUser), RootPath(target.perUser), root); error != ERROR_SUCCESS) {
    return error;
  }
  const std::u16string clsid = GuidText(*reg.clsid);
  const std::u16string description = reg.description == nullptr ? u"" : reg.description;
  const std::u16string classPath = u"CLSID\\" + clsid;

  // The class key is rewritten whole.
  if (const LONG error = RegDeleteTreeW(root, classPath.c_str()); error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
    return error;
  }
  Key cls;
  // From here on each step runs if the ones before it succeeded, so `error` ends up holding the
  // first failure.
  LONG error = CreateKey(root, classPath, cls);
  if (error == ERROR_SUCCESS) error = SetText(cls, nullptr, description);
  if (error == ERROR_SUCCESS) error = SetText(cls, u"AppID", GuidText(target.appid));
  if (error == ERROR_SUCCESS && Present(reg.progId)) error = CreateTextKey(cls, u"ProgID", reg.progId);
  if (error == ERROR_SUCCESS && Present(reg.versionIndependentProgId)) {
    error = CreateTextKey(cls, u"VersionIndependentProgID", reg.versionIndependentProgId);
  }
  if (error == ERROR_SUCCESS) {
    Key programmable;
    error = CreateKey(cls, u"Programmable", programmable);
  }
  if (error == ERROR_SUCCESS) {
    Key server;
    error = CreateKey(cls, u"InprocServer32", server);
    if (error == ERROR_SUCCESS) error = SetText(server, nullptr, target.modulePath);
    if (error == ERROR_SUCCESS && Present(reg.threadingModel)) error = SetText(server, u"ThreadingModel", reg.threadingModel);
  }
  if (error == ERROR_SUCCESS) error = CreateTextKey(cls, u"TypeLib", GuidText(target.libid));
  // The ProgID keys are written after the class key is complete, so a failure above does not leave
  // a new ProgID that names a half-written class.
  if (error != ERROR_SUCCESS) return error;

  // Unlike the class key, a ProgID key is not deleted first: other subkeys and values already in
  // it survive.
  if (Present(reg.progId)) {
    Key progId;
    error = CreateKey(root, reg.progId, progId);
    if (error == ERROR_SUCCESS) error = SetText(progId, nullptr, description);
    if (error == ERROR_SUCCESS) error = CreateTextKey(progId, u"CLSID", clsid);
    if (error != ERROR_SUCCESS) return error;
  }
  if (Present(reg.versionIndependentProgId)) {
    Key progId;
    error = CreateKey(root, reg.versionIndependentProgId, progId);
    if (error == ERROR_SUCCESS) error = SetText(progId, nullptr, description);
    if (error == ERROR_SUCCESS) error = CreateTextKey(progId, u"CLSID", clsid);
    // CurVer names the versioned ProgID, so it is written when there is one.
    if (error == ERROR_SUCCESS && Present(reg.progId)) error = CreateTextKey(progId, u"CurVer", reg.progId);
  }
  return error;
}

// Lets removal be repeated: a key or value that is already gone counts as removed.
LONG IgnoreMissing(LONG error) { return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error; }

// Removes the named subkeys and the default value of a ProgID key, then the
// key itself when nothing else is left in it.
LONG RemoveProgId(HKEY root, const char16_t* name, std::initializer_list<const char16_t*> subkeys) {
  {
    // The inner scope closes this handle before the key is deleted below.
    Key key;
    const LONG error = RegOpenKeyExW(root, name, 0, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS) return IgnoreMissing(error);
    for (const char16_t* subkey : subkeys) {
      if (const LONG e = IgnoreMissing(RegDeleteTreeW(key, subkey)); e != ERROR_SUCCESS) return e;
    }
    if (const LONG e = IgnoreMissing(RegDeleteValueW(key, nullptr)); e != ERROR_SUCCESS) return e;
    DWORD subKeys = 0;
    DWORD values = 0;
    // Counted after the removals above, so whatever remains was not written by registration.
    if (const LONG e = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr);
        e != ERROR_SUCCESS) {
      return e;
    }
    // Something else still lives in the key, so it stays, and that is a success.
    if (subKeys != 0 || values != 0) return ERROR_SUCCESS;
  }
  return IgnoreMissing(RegDeleteKeyW(root, name));
}

LONG RemoveClass(const ClassRegistration& reg, const RegistrationTarget& target) {
  Key root;
  LONG error = RegOpenKeyExW(RootKey(target.perUser), RootPath(target.perUser), 0, KEY_ALL_ACCESS, &root);
  // Without a classes key there is nothing to remove, which is reported as success.
  if (error != ERROR_SUCCESS) return IgnoreMissing(error);
  const std::u16string classPath = u"CLSID\\" + GuidText(*reg.clsid);
  error = IgnoreMissing(RegDeleteTreeW(root, classPath.c_str()));
  // This key gets the CLSID subkey alone from registration, so CurVer is not in its list; the
  // version-independent key below has both.
  if (error == ERROR_SUCCESS && Present(reg.progId)) error = RemoveProgId(root, reg.progId, {u"CLSID"});
  if (error == ERROR_SUCCESS && Present(reg.versionIndependentProgId)) {
    error = RemoveProgId(root, reg.versionIndependentProgId, {u"CLSID", u"CurVer"});
  }
  return error;
}

}  // namespace

HRESULT RegisterClassKeys(const ClassRegistration& registration, const RegistrationTarget& target) {
  if (registration.clsid == nullptr) return E_INVALIDARG;
  // ERROR_SUCCESS becomes S_OK.
  return HRESULT_FROM_WIN32(static_cast<DWORD>(WriteClass(registration, target)));
}

HRESULT UnregisterClassKeys(const ClassRegistration& registration, const RegistrationTarget& target) {
  if (registration.clsid == nullptr) return E_INVALIDARG;
  return HRESULT_FROM_WIN32(static_cast<DWORD>(RemoveClass(registration, target)));
}

std::u16string ModulePath() {
  Dl_info info{};
  // Asking for the address of this very function yields the shared object that it was linked into,
  // or the executable. An empty string is returned when the loader cannot tell.
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  // The loader's name may be relative or go through symbolic links; realpath makes it absolute.
  // When that fails, the loader's name is used as it is.
  const char* path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  return Utf8ToUtf16(path);
}

}  // namespace platform::com
