// The registry file as root writes it and other accounts read it: modes,
// folders another account made, and writers killed midway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/security/public_copy.h"
#include "tests/fixtures/sqlite_file.h"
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
  // A writer killed in a transaction on the registry file leaves the copy
  // that other accounts read as it was. One killed while writing into the
  // copy itself (no writer of the registry does, but root may) leaves it
  // busy for them, never denied, until root's recovery makes it anew.
  struct Case {
    const char* name;
    std::string file;
    int readAsNobody;  // before the recovery
  };
  const Case cases[] = {
      {"registry file", m_path, 0},
      {"public copy", platform::security::PublicCopyPath(m_path), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(0)));
    // A transaction that dies after SQLite has written into the file: a
    // small cache spills the changed pages before the commit.
    const pid_t writer = fork();
    if (writer == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(c.file.c_str(), &db) != SQLITE_OK) _exit(1);
      sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN IMMEDIATE; UPDATE reg_values SET data = randomblob(100);"
                       "CREATE TABLE spill(x); INSERT INTO spill SELECT randomblob(4000) FROM"
                       " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) SELECT i FROM n);",
                   nullptr, nullptr, nullptr);
      raise(SIGKILL);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(std::filesystem::exists(c.file + "-journal"));
    EXPECT_EQ(c.readAsNobody, ReadAsNobody(0, 0));
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::RecoverRegistry()));
    EXPECT_FALSE(std::filesystem::exists(c.file + "-journal"));
    EXPECT_EQ(0, ReadAsNobody(0, 0));
    DWORD value = 1;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadNumber(&value)));
    EXPECT_EQ(0u, value);
  }
}

TEST_F(RegistryAccountsTest, WriterKilledTwentyTimesLosesNothingAcknowledged) {
  const std::vector<BYTE> pad(256 * 1024, 0x5A);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(0)));
  std::mt19937 random(21);
  DWORD base = 0;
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
    // that committed (and was published) before its acknowledgement.
    EXPECT_EQ(0, ReadAsNobody(base + acknowledged, base + acknowledged + 1));
    // Root reads the same, or the write after it when that committed but
    // was not published yet; after root's recovery (as at its next load)
    // every account reads what root reads.
    DWORD now = 0;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadNumber(&now)));
    EXPECT_TRUE(now == base + acknowledged || now == base + acknowledged + 1) << now;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(platform::registry::RecoverRegistry()));
    EXPECT_EQ(0, ReadAsNobody(now, now));
    base = now;
  }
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
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(platform::security::PublicCopyPath(m_path).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0, ReadAsNobody(1, 1));
  }
  // A file every account opened before it had a copy: root's next write
  // publishes the copy and closes the file.
  ASSERT_EQ(0, chmod(m_path.c_str(), 0644));
  ASSERT_EQ(0, unlink(platform::security::PublicCopyPath(m_path).c_str()));
  EXPECT_EQ(0, ReadAsNobody(1, 1));
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(2)));
  struct stat st;
  ASSERT_EQ(0, stat(m_path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0, ReadAsNobody(2, 2));
}

// Another account that keeps a read transaction open on whatever of the
// registry it can open holds nobody off: root writes and reads without
// waiting, the other account's new reads see every write, nothing is lost.
TEST_F(RegistryAccountsTest, AnotherAccountHoldingTheRegistryDelaysNoWriter) {
  constexpr DWORD kWrites = 40;
  constexpr auto kHold = std::chrono::seconds(6);  // past the 5 s busy time-out
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(0)));
  Pipe held, written;
  NobodyChild holder([&] {
    DWORD before = 1;
    if (ReadNumber(&before) != ERROR_SUCCESS || before != 0) return 1;
    // The file itself does not open for another account; its copy does.
    if (kalvex::test::ReadHold(m_path).held()) return 2;
    kalvex::test::ReadHold copy(platform::security::PublicCopyPath(m_path));
    if (!copy.held()) return 3;
    if (!held.Send('h')) return 4;
    const auto until = std::chrono::steady_clock::now() + kHold;
    DWORD seen = 0;
    const bool done = written.Receive(static_cast<int>(kHold.count() * 1000)) == 'w';
    const bool read = ReadNumber(&seen) == ERROR_SUCCESS;
    std::this_thread::sleep_until(until);  // the transaction stays open all along
    return done && read && seen == kWrites && copy.held() ? 0 : 5;
  });
  ASSERT_EQ('h', held.Receive(10000));
  std::chrono::steady_clock::duration slowest{};
  for (DWORD i = 1; i <= kWrites; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(WriteNumber(i)));
    DWORD value = 0;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(ReadNumber(&value)));
    EXPECT_EQ(i, value);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // The busy time-out is 5 s: a write that waited for the holder would take it.
  EXPECT_LT(slowest, std::chrono::milliseconds(1000));
  RecordProperty("slowest_write_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  ASSERT_TRUE(written.Send('w'));
  EXPECT_EQ(0, holder.Wait());

  EXPECT_EQ("ok", kalvex::test::IntegrityCheck(m_path));
  EXPECT_EQ("ok", kalvex::test::IntegrityCheck(platform::security::PublicCopyPath(m_path)));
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
