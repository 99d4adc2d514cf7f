/*
 * Runs the Win32-style registry calls against a registry file in a temporary folder and checks
 * return codes, sizes, ordering and what is left in the file. Each fixture object builds its own
 * folder and points KALVEX_REGISTRY at a path in it, so a test starts without a registry file and
 * makes the keys it needs. The small helpers wrap the raw calls, and Key owns the handles they
 * return. The later part puts a storage in front of the real one that fails a chosen write or the
 * commit, to show that a change is applied whole or not at all. Plain SQLite, forked processes and
 * damaged paths cover locking and files that cannot be used.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/storage.h"
#include "tests/fixtures/forwarding_registry_storage.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;
using platform::registry::KeyRecord;
using platform::registry::Storage;
using platform::registry::Transaction;
using platform::registry::ValueRecord;

// The view bit is given outright, so these masks do not lean on the default view. Handles opened
// with kRead64 are refused writes, which PathsAndHandles relies on.
constexpr REGSAM kRead64 = KEY_READ | KEY_WOW64_64KEY;
constexpr REGSAM kWrite64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
constexpr char16_t kUser[] = u"S-1-5-21-1111111111-2222222222-3333333333-1001";

// An open key, closed at the end of its scope.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Gives up the handle held so far and hands out the address for the next one, so one Key can
  // serve several opens in turn. The old handle is closed before the registry call runs, so a Key
  // must not be both the base and the target of the same Create or Open.
  HKEY* out() {
    Close();
    return &m_key;
  }
  HKEY get() const { return m_key; }
  void Close() {
    // The null check is needed because RegCloseKey refuses a null handle with
    // ERROR_INVALID_HANDLE. Closing must also succeed for a handle whose key was deleted
    // meanwhile, as happens to `deep` and `gone` in the tests below.
    if (m_key != nullptr) {
      EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegCloseKey(m_key)));
    }
    m_key = nullptr;
  }

 private:
  HKEY m_key = nullptr;
};

// Creates the missing keys along the whole path, not just the last one. The default mask gives
// full access, so the key can be written through at once.
LONG Create(HKEY base, const char16_t* path, Key& key, REGSAM sam = kWrite64, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.out(), disposition);
}

// Read-only unless `sam` says otherwise: a test that means to write through the handle has to pass
// kWrite64 or KEY_WRITE.
LONG Open(HKEY base, const char16_t* path, Key& key, REGSAM sam = kRead64) {
  return RegOpenKeyExW(base, path, 0, sam, key.out());
}

// Stores the four bytes as they lie in memory, which is why 1 is compared below as {1, 0, 0, 0}.
LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// An empty vector gives size 0 and possibly a null data pointer, so this also covers storing a
// value without data.
LONG SetBytes(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Reads a value whole; the code of the read, with the data and type.
LONG ReadValue(HKEY key, const char16_t* name, std::vector<BYTE>* data, DWORD* type = nullptr) {
  // The first call passes no buffer and learns the size, the second fetches the bytes. When the
  // first fails, `data` keeps what it held before, so callers must look at the code first.
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data->assign(size, 0);
  rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  // The second call writes the size again, and the vector follows that one rather than the probe.
  data->resize(size);
  return rc;
}

// Names of the subkeys in enumeration order.
std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Set afresh on each round because the call uses it both ways: room in characters going in,
    // length of the name without terminator coming out. 256 holds the longest name of 255
    // characters and its terminator.
    DWORD count = 256;
    LONG rc = RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(rc));
    // An unexpected error has to end the loop as well, or an index that keeps failing would repeat
    // without end.
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, count);
  }
  return names;
}

// The members are initialised in the order they are declared: the folder, then the path in it,
// then the variable that names the path. Moving them would use one before it exists. The "state"
// folder is not made here, so the registry has to create it on its first write.
class RegistryTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  std::string m_path = m_dir.File("state/registry.db");
  ScopedEnv m_env{"KALVEX_REGISTRY", m_path};
};

TEST_F(RegistryTest, QueryValueSizesAndErrors) {
  Key key;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", key, kWrite64, &disposition)));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  EXPECT_TRUE(std::filesystem::exists(m_path));
  // "ab" and its terminator in UTF-16, low byte first: three characters, six bytes. The sizes in
  // the table below follow from this.
  const std::vector<BYTE> text = {'a', 0, 'b', 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetBytes(key.get(), u"Text", REG_SZ, text)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetBytes(key.get(), u"Empty", REG_BINARY, {})));

  struct Case {
    const char* name;
    const char16_t* value;
    bool withData;
    DWORD bufferSize;
    DWORD expectedRc;
    DWORD expectedSize;
    DWORD expectedType;
  };
  // Where the value exists, the size comes back as the value's own size, even when the buffer is
  // too small: with 5 bytes of room the answer is ERROR_MORE_DATA and 6. For a missing value both
  // size and type must stay as the caller set them, 4 and 0xEEEE.
  const Case cases[] = {
      {"size probe", u"Text", false, 0, ERROR_SUCCESS, 6, REG_SZ},
      {"exact buffer", u"Text", true, 6, ERROR_SUCCESS, 6, REG_SZ},
      {"large buffer", u"Text", true, 64, ERROR_SUCCESS, 6, REG_SZ},
      {"one byte short", u"Text", true, 5, ERROR_MORE_DATA, 6, REG_SZ},
      {"case of the name", u"tEXT", true, 6, ERROR_SUCCESS, 6, REG_SZ},
      {"empty value", u"Empty", true, 4, ERROR_SUCCESS, 0, REG_BINARY},
      {"missing value", u"Missing", true, 4, ERROR_FILE_NOT_FOUND, 4, 0xEEEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE buffer[64];
    // Buffer and type start with marks that the stored values do not produce here, so a call that
    // writes where it should not is noticed.
    std::memset(buffer, 0xCC, sizeof buffer);
    DWORD size = c.bufferSize;
    DWORD type = 0xEEEE;
    LONG rc = RegQueryValueExW(key.get(), c.value, nullptr, &type, c.withData ? buffer : nullptr, &size);
    EXPECT_EQ(c.expectedRc, static_cast<DWORD>(rc));
    EXPECT_EQ(c.expectedSize, size);
    EXPECT_EQ(c.expectedType, type);
    if (rc == ERROR_SUCCESS && c.withData) {
      // For the empty value this compares zero bytes and passes whatever the buffer holds; that
      // case is decided by the size and type checks above.
      EXPECT_EQ(0, std::memcmp(buffer, text.data(), c.expectedSize));
    } else {
      EXPECT_EQ(0xCC, buffer[0]) << "the buffer is left untouched";
    }
  }
  DWORD size = 4;
  BYTE buffer[4];
  // A buffer without a size pointer is refused, since the call could not know how much room there
  // is.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            static_cast<DWORD>(RegQueryValueExW(key.get(), u"Text", nullptr, nullptr, buffer, nullptr)));
  // A value set again keeps its place and takes the new type and data.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"TEXT", 7)));
  DWORD type = 0;
  // `size` is still 4 from its declaration, because the refused call above was not given it. That
  // is just enough for the DWORD that replaced the six-byte text.
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegQueryValueExW(key.get(), u"Text", nullptr, &type, buffer, &size)));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(4u, size);

  Key missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\Nope", missing)));
  EXPECT_EQ(nullptr, missing.get());
  // Here a key in the middle of the path is missing, and the code is the same as for a missing
  // last key.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"software\\NOPE\\Test", missing)));
}

TEST_F(RegistryTest, MissingFileReadsAsEmptyAndIsNotCreated) {
  Key key;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", key)));
  // An empty path opens the predefined key itself, which works even when there is no registry file
  // to read.
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_USERS, u"", key)));
  EXPECT_EQ(std::vector<std::u16string>{}, SubKeys(key.get()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X")));
  // Has to come last: it shows that neither the opens, the enumeration nor the failed delete made
  // the folder, let alone the file.
  EXPECT_FALSE(std::filesystem::exists(m_dir.File("state")));
}

TEST_F(RegistryTest, PathsAndHandles) {
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD expected;
  };
  // A null path stands for `longName`, which is built at run time and so cannot be a literal in
  // the table.
  const Case cases[] = {
      {"empty part", u"SOFTWARE\\\\X", ERROR_INVALID_PARAMETER},
      {"leading backslash", u"\\SOFTWARE", ERROR_INVALID_PARAMETER},
      {"trailing backslash", u"SOFTWARE\\", ERROR_INVALID_PARAMETER},
      {"255 characters", nullptr, ERROR_SUCCESS},
  };
  std::u16string longName = u"SOFTWARE\\" + std::u16string(255, u'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key;
    EXPECT_EQ(c.expected, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, c.path ? c.path : longName.c_str(), key)));
  }
  Key key;
  std::u16string tooLong = u"SOFTWARE\\" + std::u16string(256, u'k');
  // The limit counts each part of a path, not the whole: 255 characters passed in the loop above,
  // 256 do not.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, tooLong.c_str(), key)));
  // The two view bits contradict each other, so asking for both is an error rather than a choice
  // of one.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", key,
                                                               KEY_WRITE | KEY_WOW64_32KEY | KEY_WOW64_64KEY)));

  // Names keep their case and match in any case; reopening finds the same key.
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase", key)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"Value", 1)));
  Key again;
  ASSERT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE", again, kWrite64, &disposition)));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(again.get(), u"VALUE", &data)));
  Key software;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"Software", software)));
  // The long name comes first because the order ignores case: k stands before m, whereas by plain
  // character codes the capital M would lead. The list also shows that the refused paths above
  // left no keys behind, and that the second Create did not change the stored spelling.
  EXPECT_EQ((std::vector<std::u16string>{std::u16string(255, u'k'), u"MixedCase"}), SubKeys(software.get()));

  // Rights of a handle are checked; closed handles are refused.
  Key reader;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase", reader, kRead64)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(SetDword(reader.get(), u"Value", 2)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteValueW(reader.get(), u"Value")));
  Key writer;
  // KEY_WRITE carries no right to read values, so the query through this handle is refused
  // although the value exists.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase", writer, KEY_WRITE)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(ReadValue(writer.get(), u"Value", &data)));
  // Copied before closing, because Close sets the member to null and the test wants the old
  // number.
  HKEY stale = reader.get();
  reader.Close();
  EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(ReadValue(stale, u"Value", &data)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(RegCloseKey(stale)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(RegCloseKey(nullptr)));
  // Predefined keys are not opened by the caller, so closing one succeeds, and the tests after it
  // can go on using it.
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegCloseKey(HKEY_LOCAL_MACHINE)));
}

TEST_F(RegistryTest, EnumerationAndKeyInformation) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Enum", key)));
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma_long_name"}) {
    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(key.get(), name, sub)));
  }
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"Zed", 1)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetBytes(key.get(), u"a", REG_BINARY, std::vector<BYTE>(10, 7))));
  // A null name sets the key's unnamed value, which the enumeration below returns with an empty
  // name.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), nullptr, 3)));

  // Subkeys come in order of name, not in the order they were created, which was beta, Alpha,
  // gamma_long_name.
  EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"gamma_long_name"}), SubKeys(key.get()));
  char16_t name[8];
  DWORD count = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA,
            static_cast<DWORD>(RegEnumKeyExW(key.get(), 0, name, &count, nullptr, nullptr, nullptr, nullptr)));
  // Restored to the full buffer, since the call before may have changed it. Indexes 0 to 2 are
  // taken, so 3 is the first one past the end.
  count = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            static_cast<DWORD>(RegEnumKeyExW(key.get(), 3, name, &count, nullptr, nullptr, nullptr, nullptr)));

  struct Expected {
    std::u16string name;
    DWORD type;
    DWORD size;
  };
  // Unlike subkeys, values come in the order they were first set. Sorted by name, the unnamed one
  // would be first and Zed last.
  const Expected values[] = {{u"Zed", REG_DWORD, 4}, {u"a", REG_BINARY, 10}, {u"", REG_DWORD, 4}};
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    char16_t valueName[16];
    DWORD nameCount = 16, type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegEnumValueW(key.get(), i, valueName, &nameCount, nullptr, &type, nullptr, &size)));
    EXPECT_EQ(values[i].name, std::u16string(valueName, nameCount));
    EXPECT_EQ(values[i].type, type);
    EXPECT_EQ(values[i].size, size);
  }
  char16_t valueName[16];
  DWORD nameCount = 16, size = 4;
  BYTE data[4];
  // The name fits but the data does not: value 1 is "a" with 10 bytes and the buffer has 4. The
  // size needed is reported all the same.
  EXPECT_EQ(ERROR_MORE_DATA,
            static_cast<DWORD>(RegEnumValueW(key.get(), 1, valueName, &nameCount, nullptr, nullptr, data, &size)));
  EXPECT_EQ(10u, size);
  nameCount = 16;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            static_cast<DWORD>(RegEnumValueW(key.get(), 3, valueName, &nameCount, nullptr, nullptr, nullptr, nullptr)));

  DWORD subKeys = 0, maxSubKey = 0, valueCount = 0, maxValueName = 0, maxValue = 0;
  FILETIME written{};
  ASSERT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                                                &valueCount, &maxValueName, &maxValue, nullptr, &written)));
  // Name lengths are in characters without the terminator: "gamma_long_name" gives 15 and "Zed"
  // gives 3. The largest data is the 10 bytes of "a".
  EXPECT_EQ(3u, subKeys);
  EXPECT_EQ(15u, maxSubKey);
  EXPECT_EQ(3u, valueCount);
  EXPECT_EQ(3u, maxValueName);
  EXPECT_EQ(10u, maxValue);
  // A FILETIME counts 100 ns steps from 1601, so its high half passes zero after about seven
  // minutes. Any present-day time has it set, and zero would mean that no time was stored.
  EXPECT_NE(0u, written.dwHighDateTime);
}

TEST_F(RegistryTest, ThirtyTwoAndSixtyFourBitViewsAreSeparate) {
  Key wide, narrow;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", wide,
                                                     KEY_ALL_ACCESS | KEY_WOW64_64KEY)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", narrow,
                                                     KEY_ALL_ACCESS | KEY_WOW64_32KEY)));
  // Each copy holds its own width as the value, so the number read back tells which of the two
  // keys a path led to.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(wide.get(), u"V", 64)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(narrow.get(), u"V", 32)));

  struct Case {
    const char* name;
    HKEY base;
    const char16_t* path;
    REGSAM sam;
    DWORD expected;
  };
  Key software;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", software, KEY_READ)));
  // The 32-bit copy lies under WOW6432Node and can be reached there by name from the 64-bit view.
  // For the last two cases the view is chosen by the mask of the new open, even though the base
  // handle was opened without a view bit.
  const Case cases[] = {
      {"64-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", KEY_READ | KEY_WOW64_64KEY, 64},
      {"default is the 64-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", KEY_READ, 64},
      {"32-bit view", HKEY_LOCAL_MACHINE, u"software\\ostrel", KEY_READ | KEY_WOW64_32KEY, 32},
      {"32-bit copy seen from the 64-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Ostrel", KEY_READ, 32},
      {"32-bit view below an open SOFTWARE", software.get(), u"Ostrel", KEY_READ | KEY_WOW64_32KEY, 32},
      {"64-bit view below an open SOFTWARE", software.get(), u"Ostrel", KEY_READ, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(c.base, c.path, key, c.sam)));
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"V", &data)));
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    EXPECT_EQ(c.expected, value);
  }
  // Deleting in one view leaves the other.
  wide.Close();
  // RegDeleteKeyExW takes the view as an argument. `narrow` is still open on the deleted key and
  // is closed at the end of the test.
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", KEY_WOW64_32KEY, 0)));
  Key key;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", key, KEY_READ | KEY_WOW64_32KEY)));
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel", key, KEY_READ | KEY_WOW64_64KEY)));
}

TEST_F(RegistryTest, UserHivesMustBeLoaded) {
  const std::u16string path = std::u16string(kUser) + u"\\Software\\Policies";
  Key key;
  // A hive that is not loaded answers writes with access denied but reads with not found. A write
  // must not bring a user's hive into being by itself.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            static_cast<DWORD>(Create(HKEY_USERS, path.c_str(), key, KEY_WRITE | KEY_WOW64_64KEY)));
  EXPECT_EQ(nullptr, key.get());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(Open(HKEY_USERS, kUser, key)));

  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(kUser)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(u"S-1-5-18")));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(kUser)));  // again: no change
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_USERS, path.c_str(), key)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"NoRun", 1)));
  Key other;
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(Create(HKEY_USERS, u"S-1-5-21-9-9-9-9\\Software", other)));
  // The top key of a hive cannot be deleted through the registry calls even while loaded; it goes
  // out of view by UnloadUserHive, which keeps its contents.
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteKeyW(HKEY_USERS, kUser)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteTreeW(HKEY_USERS, kUser)));

  Key users;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_USERS, u"", users)));
  // S-1-5-18 was loaded second but sorts first. The handle `users` stays open across the unload
  // below, so the next listing shows that it follows the loaded hives as they change.
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-18", kUser}), SubKeys(users.get()));

  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::UnloadUserHive(kUser)));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(platform::registry::UnloadUserHive(kUser)));
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-18"}), SubKeys(users.get()));
  DWORD subKeys = 0;
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(users.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(1u, subKeys);
  std::vector<BYTE> data;
  // `key` was opened before the unload. Its handle stays valid but answers as if the key were
  // deleted, for reading and for writing.
  EXPECT_EQ(ERROR_KEY_DELETED, static_cast<DWORD>(ReadValue(key.get(), u"NoRun", &data)));
  EXPECT_EQ(ERROR_KEY_DELETED, static_cast<DWORD>(SetDword(key.get(), u"NoRun", 0)));
  Key reopened;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(Open(HKEY_USERS, path.c_str(), reopened)));

  // Loaded again, the hive holds what it held.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(kUser)));
  // The same handle works again after the reload, without a new open. The value is still 1, so the
  // refused write of 0 did not get through either.
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"NoRun", &data)));
  EXPECT_EQ((std::vector<BYTE>{1, 0, 0, 0}), data);

  // A hive's name is a single key name: it may be neither empty nor a path of several parts.
  for (const char16_t* bad : {u"", u"a\\b"}) {
    EXPECT_EQ(ERROR_INVALID_PARAMETER, static_cast<DWORD>(platform::registry::LoadUserHive(bad)));
  }
}

TEST_F(RegistryTest, CurrentUserAndClassesRootAreMapped) {
  const std::u16string sid = platform::registry::ProcessUserSid();
  // Compares two truths, so it fails both when root gets another SID and when an ordinary account
  // gets root's.
  ASSERT_EQ(geteuid() == 0, sid == u"S-1-5-18") << std::string(sid.begin(), sid.end());
  Key key;
  // HKEY_CURRENT_USER leads to the process's own hive below HKEY_USERS, so it is refused until
  // that hive is loaded, just as the direct path would be.
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(Create(HKEY_CURRENT_USER, u"Software\\App", key)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::LoadUserHive(sid)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_CURRENT_USER, u"Software\\App", key)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"X", 5)));
  Key viaUsers;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_USERS, (sid + u"\\SOFTWARE\\app").c_str(), viaUsers)));

  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_CLASSES_ROOT, u".kvx", key)));
  // A value can be set straight on the predefined handle. It lands on SOFTWARE\Classes, where the
  // checks below find it next to the .kvx key.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(HKEY_CLASSES_ROOT, u"Direct", 9)));
  Key classes;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes", classes)));
  EXPECT_EQ(std::vector<std::u16string>{u".kvx"}, SubKeys(classes.get()));
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(classes.get(), u"Direct", &data)));
}

TEST_F(RegistryTest, DeletingKeysValuesAndTrees) {
  Key root;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", root)));
  // The first path makes a, b and c, the second finds a and adds d. `v` is set just on the last
  // key of each path.
  for (const char16_t* path : {u"a\\b\\c", u"a\\d", u"e"}) {
    Key sub;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(root.get(), path, sub)));
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(sub.get(), u"v", 1)));
  }
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(root.get(), u"top", 1)));
  Key deep;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(root.get(), u"a\\b\\c", deep)));

  // RegDeleteKeyW refuses a key that still has subkeys. `e` further down has a value but no
  // subkeys, and goes.
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteKeyW(root.get(), u"a")));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(RegDeleteKeyW(root.get(), u"zz")));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(RegDeleteValueW(root.get(), u"zz")));
  // On a predefined key a null subkey would mean emptying everything under it, so it is refused.
  // On an ordinary key the same call is allowed, as shown further down.
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr)));
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteValueW(root.get(), u"TOP")));
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteKeyW(root.get(), u"E")));

  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeW(root.get(), u"a")));
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_KEY_DELETED, static_cast<DWORD>(ReadValue(deep.get(), u"v", &data)));
  EXPECT_EQ(std::vector<std::u16string>{}, SubKeys(root.get()));
  // Starts at 9 so that the zero expected below must have been written by the call.
  DWORD values = 9;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegQueryInfoKeyW(root.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, &values, nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(0u, values);

  // A null subkey empties the key and keeps it.
  Key sub;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(root.get(), u"x\\y", sub)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(root.get(), u"kept?", 1)));
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeW(root.get(), nullptr)));
  EXPECT_EQ(std::vector<std::u16string>{}, SubKeys(root.get()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(ReadValue(root.get(), u"kept?", &data)));
  Key reopened;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", reopened)));
}

// A handle of a deleted key stays dead when a new key is created after it:
// the new key must not take the deleted one's place behind the old handle.
TEST_F(RegistryTest, HandleOfADeletedKeyDoesNotReachALaterKey) {
  Key gone;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone", gone)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone")));
  Key later;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Later", later)));

  // The storage interface names keys by number. Were the number of Gone given to Later, this write
  // would succeed and put `v` into the wrong key; the read of `later` below checks for that as
  // well.
  EXPECT_EQ(ERROR_KEY_DELETED, static_cast<DWORD>(SetDword(gone.get(), u"v", 1)));
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(ReadValue(later.get(), u"v", &data)));
}

// Two processes write at the same time into the same key and keys of their
// own; afterwards every write of both is there.
TEST_F(RegistryTest, TwoProcessesWriteAndRead) {
  constexpr int kWrites = 100;
  // Runs in a forked child, where a failed gtest check would not reach the parent. Each step
  // therefore has its own return code, which becomes the exit status.
  auto work = [&](int who) -> int {
    for (int i = 0; i < kWrites; ++i) {
      HKEY shared = nullptr, own = nullptr;
      std::u16string ownPath = u"SOFTWARE\\Fork\\P" + std::u16string(1, static_cast<char16_t>(u'0' + who));
      const std::string number = std::to_string(i);
      // Builds names such as p0_7. The digit of the process keeps the names of both apart in the
      // shared key, so no write there replaces another.
      std::u16string name = u"p";
      name += static_cast<char16_t>(u'0' + who);
      name += u'_';
      name.append(number.begin(), number.end());
      // Both keys are opened anew for every number, so creating and opening run against the other
      // process's writes as well, not just the setting of values.
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fork\\Shared", 0, nullptr, 0, kWrite64, nullptr, &shared,
                          nullptr) != 0)
        return 1;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ownPath.c_str(), 0, nullptr, 0, kWrite64, nullptr, &own, nullptr) != 0)
        return 2;
      DWORD value = static_cast<DWORD>(i);
      if (SetDword(shared, name.c_str(), value) != 0) return 3;
      if (SetDword(own, name.c_str(), value) != 0) return 4;
      RegCloseKey(shared);
      RegCloseKey(own);
    }
    return 0;
  };
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = fork();
    ASSERT_GE(children[who], 0);
    // _exit leaves without running the fixture's destructors or the rest of the test program,
    // which belong to the parent.
    if (children[who] == 0) _exit(work(who));
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children are awaited before the parent reads, so the counts below are final.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  struct Case {
    const char16_t* path;
    DWORD values;
  };
  // The shared key must hold 100 values from each process, 200 together; a lost write would show
  // as a smaller count.
  for (const Case& c : {Case{u"SOFTWARE\\Fork\\Shared", 2 * kWrites}, Case{u"SOFTWARE\\Fork\\P0", kWrites},
                        Case{u"SOFTWARE\\Fork\\P1", kWrites}}) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, c.path, key)));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  &values, nullptr, nullptr, nullptr, nullptr)));
    EXPECT_EQ(c.values, values);
  }
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fork\\Shared", key)));
  std::vector<BYTE> data;
  // The last write of the second process, stored as p1_99 and asked for with a capital P.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"P1_99", &data)));
  EXPECT_EQ((std::vector<BYTE>{99, 0, 0, 0}), data);
}

// Passes everything to the real storage but fails the n-th write of a
// transaction, or its commit.
class FailingStorage : public Storage {
 public:
  int failWrite = 0;  // 1-based; 0 never
  bool failCommit = false;

  // The switches above are read when a write or commit happens, not here, so a test can change
  // them at any time without installing the storage again.
  LONG Begin(bool forWrite, std::unique_ptr<Transaction>* transaction) override {
    return kalvex::test::BeginForwarding<Failing>(forWrite, transaction, *this);
  }

 private:
  class Failing : public kalvex::test::ForwardingRegistryTransaction {
   public:
    Failing(std::unique_ptr<Transaction> inner, FailingStorage& owner)
        : ForwardingRegistryTransaction(std::move(inner)), m_owner(owner) {}
    // Like the other overrides that change something, this counts the call first and passes it on
    // just when it is not the one to fail. The methods not overridden here are not counted.
    LONG AddSubKey(std::int64_t parent, std::u16string_view name, std::u16string_view className, std::int64_t lastWrite,
                   KeyRecord* key) override {
      return Write() ? ForwardingRegistryTransaction::AddSubKey(parent, name, className, lastWrite, key) : Code();
    }
    LONG DeleteKey(std::int64_t id) override { return Write() ? ForwardingRegistryTransaction::DeleteKey(id) : Code(); }
    LONG TouchKey(std::int64_t id, std::int64_t lastWrite) override {
      return Write() ? ForwardingRegistryTransaction::TouchKey(id, lastWrite) : Code();
    }
    LONG SetValue(std::int64_t key, const ValueRecord& value) override {
      return Write() ? ForwardingRegistryTransaction::SetValue(key, value) : Code();
    }
    LONG DeleteValue(std::int64_t key, std::u16string_view name) override {
      return Write() ? ForwardingRegistryTransaction::DeleteValue(key, name) : Code();
    }
    LONG SetHiveLoaded(std::u16string_view name, bool loaded) override {
      return Write() ? ForwardingRegistryTransaction::SetHiveLoaded(name, loaded) : Code();
    }
    // A failing commit does not reach the real transaction at all, so its changes stay uncommitted
    // and have to vanish with it.
    LONG Commit() override { return m_owner.failCommit ? Code() : ForwardingRegistryTransaction::Commit(); }

   private:
    // Counts before comparing, so the first write is number 1 and a setting of 0 matches none.
    // With 3, writes 1 and 2 go through, the third fails and a fourth would pass again. The count
    // belongs to the transaction object, so each new one starts over.
    bool Write() { return ++m_writes != m_owner.failWrite; }
    static LONG Code() { return static_cast<LONG>(ERROR_CANTWRITE); }
    FailingStorage& m_owner;
    int m_writes = 0;
  };
};

class FailedWriteTest : public RegistryTest {
 protected:
  // The tree is written through the real storage first and the failing one installed afterwards,
  // so the setup itself cannot be hit by a failure.
  void SetUp() override {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep\\Inner", key)));
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"v", 1)));
    m_previous = platform::registry::internal::SetStorageForTesting(&m_failing);
  }
  // The registry holds a pointer to m_failing, a member of this fixture, so the former storage
  // must be back before the fixture is destroyed.
  void TearDown() override { platform::registry::internal::SetStorageForTesting(m_previous); }

  // The tree as it was set up, untouched.
  void ExpectUnchanged() {
    Key key;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep\\Inner", key)));
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"v", &data)));
    EXPECT_EQ((std::vector<BYTE>{1, 0, 0, 0}), data);
    Key software;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", software)));
    // Keep as the sole subkey shows that no part of New\Deep\Path was left over.
    EXPECT_EQ(std::vector<std::u16string>{u"Keep"}, SubKeys(software.get()));
  }

  FailingStorage m_failing;
  Storage* m_previous = nullptr;
};

TEST_F(FailedWriteTest, AFailedWriteLeavesNothingHalfWritten) {
  struct Case {
    const char* name;
    int failWrite;
    bool failCommit;
  };
  // Creating New\Deep\Path adds three keys, so a failure at the third write comes when two are
  // already in the transaction. The tree delete must make at least three writes too, or the first
  // case would see it succeed; a change to how many writes these operations make can upset the
  // cases.
  const Case cases[] = {
      {"third of several writes", 3, false},
      {"second of several writes", 2, false},
      {"commit", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_failing.failWrite = c.failWrite;
    m_failing.failCommit = c.failCommit;
    Key key;
    EXPECT_EQ(ERROR_CANTWRITE, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New\\Deep\\Path", key)));
    EXPECT_EQ(nullptr, key.get());
    EXPECT_EQ(ERROR_CANTWRITE, static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep")));
    // The failures are switched off before checking, so what ExpectUnchanged sees comes from the
    // stored tree and not from another induced error.
    m_failing.failWrite = 0;
    m_failing.failCommit = false;
    ExpectUnchanged();
  }
  m_failing.failCommit = true;
  Key inner;
  // Opened while commits already fail: an open for writing must succeed without needing a commit.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep\\Inner", inner, kWrite64)));
  EXPECT_EQ(ERROR_CANTWRITE, static_cast<DWORD>(SetDword(inner.get(), u"v", 2)));
  EXPECT_EQ(ERROR_CANTWRITE, static_cast<DWORD>(RegDeleteValueW(inner.get(), u"v")));
  m_failing.failCommit = false;
  ExpectUnchanged();
}

// A registry file that cannot be written, or is no registry file, gives an
// error code, and a registry whose writer is locked out leaves the file as it
// was.
TEST_F(RegistryTest, UnwritableRegistryFile) {
  TempDir other;
  // The temporary stream is closed at the end of the statement, so the contents are in the file
  // before the registry looks at it.
  std::ofstream(other.File("plain")) << "not a directory";
  std::ofstream(other.File("garbage.db")) << std::string(4096, 'x');
  std::filesystem::create_directory(other.File("directory.db"));
  struct Case {
    const char* name;
    std::string path;
    DWORD expected;
  };
  // In the first case the parent of the path is a plain file, so no folder can be made there. The
  // last file can be opened and read, but its 4096 letters lack SQLite's header, which gives a
  // code of its own.
  const Case cases[] = {
      {"directory is a file", other.File("plain/registry.db"), ERROR_CANTWRITE},
      {"file is a directory", other.File("directory.db"), ERROR_CANTWRITE},
      {"not a database", other.File("garbage.db"), ERROR_BADDB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop. The rest of the test works on m_path again, so the variable
    // must have its former value back by then.
    ScopedEnv env("KALVEX_REGISTRY", c.path);
    Key key;
    EXPECT_EQ(c.expected, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", key)));
    EXPECT_EQ(nullptr, key.get());
  }

  Key key;
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", key)));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(SetDword(key.get(), u"v", 1)));
  // Root is not held back by permission bits, so the write below would succeed for it and the
  // expected code would be wrong.
  if (geteuid() != 0) {
    // Only where permissions bind: a read-only file is read but not written.
    ASSERT_EQ(0, chmod(m_path.c_str(), 0444));
    EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(SetDword(key.get(), u"v", 2)));
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"v", &data)));
    // Must be writable again before the next part: on a read-only file BEGIN IMMEDIATE would fail
    // and no lock would be held.
    ASSERT_EQ(0, chmod(m_path.c_str(), 0644));
  }
  // Another writer holds the file's write lock past the busy time-out.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
  // Takes the write lock at once without changing anything. Readers are still let in, which the
  // read below depends on.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  EXPECT_EQ(ERROR_CANTWRITE, static_cast<DWORD>(SetDword(key.get(), u"v", 2)));
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadValue(key.get(), u"v", &data)));  // readers go on
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Still the 1 from the beginning: the write refused under the lock left no trace.
  EXPECT_EQ((std::vector<BYTE>{1, 0, 0, 0}), data);
}

}  // namespace
