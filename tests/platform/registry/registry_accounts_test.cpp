// The registry file as root writes it and other accounts read it: modes,
// folders another account made, and writers killed midway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/storage.h"
#include "tests/fixtures/other_account.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::NobodyChild;
using kalvex::test::Pipe;
using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

constexpr const char16_t* kKey = u"SOFTWARE\\Kalvex.Accounts";

// Sets the DWORD `name` (and, when given, the binary value "pad") of kKey.
LONG WriteNumber(DWORD value, const std::vector<BYTE>* pad = nullptr) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (pad != nullptr) rc = RegSetValueExW(key, u"pad", 0, REG_BINARY, pad->data(), static_cast<DWORD>(pad->size()));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  RegCloseKey(key);
  return rc;
}

LONG ReadNumber(DWORD* value) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD size = sizeof *value;
  rc = RegQueryValueExW(key, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc;
}

// Reads the number as nobody: 0 with the value checked against `expected`
// (either of two), 10 for ERROR_BUSY, 20 for another error, 30 for another
// value.
int ReadAsNobody(DWORD expected, DWORD orNext) {
  NobodyChild reader([&] {
    DWORD value = 0;
    const LONG rc = ReadNumber(&value);
    if (rc == static_cast<LONG>(ERROR_BUSY)) return 10;
    if (rc != ERROR_SUCCESS) return 20;
    return value == expected || value == orNext ? 0 : 30;
  });
  return reader.Wait();
}

class RegistryAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
    ASSERT_EQ(0, chmod(m_dir.path().c_str(), 0755));
  }

  TempDir m_dir;
  std::string m_path = m_dir.File("state/registry.db");
  ScopedEnv m_env{"KALVEX_REGISTRY", m_path};
};

TEST_F(RegistryAccountsTest, WriterKilledMidTransactionLeavesBusyNotDenied) {
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(0)));
  // A transaction that dies after SQLite has written into the file: a
  // small cache spills the changed pages before the commit.
  const pid_t writer = fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(m_path.c_str(), &db) != SQLITE_OK) _exit(1);
    sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN IMMEDIATE; UPDATE reg_values SET data = randomblob(100);"
                     "CREATE TABLE spill(x); INSERT INTO spill SELECT randomblob(4000) FROM"
                     " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) SELECT i FROM n);",
                 nullptr, nullptr, nullptr);
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(m_path + "-journal"));
  EXPECT_EQ(10, ReadAsNobody(0, 0));
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::RecoverRegistry()));
  EXPECT_FALSE(std::filesystem::exists(m_path + "-journal"));
  EXPECT_EQ(0, ReadAsNobody(0, 0));
}

TEST_F(RegistryAccountsTest, WriterKilledTwentyTimesLosesNothingAcknowledged) {
  const std::vector<BYTE> pad(256 * 1024, 0x5A);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(0)));
  std::mt19937 random(21);
  DWORD base = 0;
  int busy = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pipe acks;
    const pid_t writer = fork();
    if (writer == 0) {
      for (DWORD i = 1;; ++i) {
        if (WriteNumber(base + i, &pad) != ERROR_SUCCESS || !acks.Send('a')) _exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    DWORD acknowledged = 0;
    while (acks.Receive(0) != 0) ++acknowledged;
    // The value of the last acknowledged write, or of the one after it when
    // that committed before its acknowledgement.
    int result = ReadAsNobody(base + acknowledged, base + acknowledged + 1);
    if (result == 10) {
      ++busy;
      EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::RecoverRegistry()));
      result = ReadAsNobody(base + acknowledged, base + acknowledged + 1);
    }
    EXPECT_EQ(0, result);
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadNumber(&base)));
  }
  RecordProperty("busy", busy);
}

TEST_F(RegistryAccountsTest, ModesDoNotFollowTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(m_dir.File("state"));
    const mode_t old = umask(mask);
    const LONG rc = WriteNumber(1);
    umask(old);
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(rc));
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.File("state").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(m_path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0, ReadAsNobody(1, 1));
  }
}

TEST_F(RegistryAccountsTest, FoldersAndFilesAnotherAccountMadeAreRefused) {
  ASSERT_EQ(0, chmod(m_dir.path().c_str(), 01777));
  const std::string elsewhere = m_dir.File("elsewhere.db");
  struct Case {
    const char* name;
    std::function<bool()> make;  // run as nobody
  };
  const std::string folder = m_dir.File("state");
  const Case cases[] = {
      {"folder of another account", [&] { return mkdir(folder.c_str(), 0755) == 0; }},
      {"folder open to every account",
       [&] { return mkdir(folder.c_str(), 0777) == 0 && chmod(folder.c_str(), 0777) == 0; }},
      {"folder is a link", [&] { return symlink(m_dir.path().c_str(), folder.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    NobodyChild maker([&] { return c.make() ? 0 : 1; });
    ASSERT_EQ(0, maker.Wait());
    EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(WriteNumber(1)));
    DWORD value = 0;
    EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(ReadNumber(&value)));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("registry.db")));
    std::filesystem::remove(folder);
  }
  // In a folder of root's: the file as another account's, or a link.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, chmod(folder.c_str(), 01777));
  NobodyChild linker([&] { return symlink(elsewhere.c_str(), m_path.c_str()) == 0 ? 0 : 1; });
  ASSERT_EQ(0, linker.Wait());
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(WriteNumber(1)));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  ASSERT_EQ(0, unlink(m_path.c_str()));
  NobodyChild owner([&] { return std::ofstream(m_path).good() ? 0 : 1; });
  ASSERT_EQ(0, owner.Wait());
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(WriteNumber(1)));
}

}  // namespace
