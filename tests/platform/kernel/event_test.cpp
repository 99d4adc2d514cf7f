/*
 * Checks Win32-style events by what the calls return and by the files they leave on disk. A named
 * event shows up as a file under "global" or "local" in the directory that KALVEX_KERNEL_DIR
 * names, which the fixture points at a temporary directory. GetLastError is read straight after a
 * create, because a successful create also reports there whether the name already existed. Access
 * rules are tried by swapping the process token identity, and by child processes running as
 * another account, with bytes sent through pipes to fix the order of steps between parent and
 * child.
 */
#include "platform/kernel/event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/security/token.h"
#include "platform/com/unicode.h"
#include "tests/fixtures/other_account.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::NobodyChild;
using kalvex::test::Pipe;
using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

class EventTest : public ::testing::Test {
 protected:
  // The identity is process-wide state that some tests replace. Resetting it here also covers a
  // test that a failed ASSERT ends early, so the next test does not run as the wrong account.
  void TearDown() override { platform::security::testing::SetProcessTokenIdentity(std::nullopt); }

  // Files left in the event folders (each account's folder of local names
  // aside).
  std::vector<std::string> Leftovers() const {
    // Starts empty and stays so while neither folder exists, so a test that creates no named event
    // can call this too.
    std::vector<std::string> names;
    const std::filesystem::path base(m_dir.path());
    for (const auto& ns : {base / "global", base / "local"}) {
      if (!std::filesystem::exists(ns)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(ns)) {
        // Folders stay after their events are gone, so just the other entries count. The search is
        // recursive because local names sit one level deeper, in a folder per account.
        if (!entry.is_directory()) names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  // Must stay declared before m_env: members are initialised in declaration order, and m_env reads
  // this path.
  TempDir m_dir;
  ScopedEnv m_env{"KALVEX_KERNEL_DIR", m_dir.path()};
};

TEST_F(EventTest, ManualResetStaysSignalledAutoResetReleasesOnce) {
  struct Case {
    const char* name;
    const char16_t* eventName;
    BOOL manual;
  };
  const Case cases[] = {
      {"unnamed manual", nullptr, TRUE},
      {"unnamed auto", nullptr, FALSE},
      {"named manual", u"Global\\Kalvex.Manual", TRUE},
      {"named auto", u"Kalvex.Auto", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset mode alone should decide the outcome, so one sequence runs over named and unnamed
    // events alike.
    HANDLE e = CreateEventW(nullptr, c.manual, FALSE, c.eventName);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));  // twice is once
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    // The wait before this one succeeded in both modes. A manual-reset event is still signalled,
    // while an auto-reset event was cleared by that wait, so the two earlier sets released one
    // wait and not two.
    EXPECT_EQ(c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    EXPECT_TRUE(CloseHandle(e));
  }
  // An event created signalled.
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, u"Kalvex.Initially");
  // INFINITE is fine because the event starts signalled. If the initial state were lost, this line
  // would hang instead of failing.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, INFINITE));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  CloseHandle(e);
}

TEST_F(EventTest, ShortTimeOutWaitsThatLong) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Kalvex.Timeout");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 120));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is exact, since a wait must not return early. The upper one is loose, to allow
  // for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(120));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  // A set from another thread ends the wait early.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(e);
  });
  // The set comes after about 50 ms, so 10000 is just a limit for the failing case. The setter is
  // joined before the close because it uses the same handle.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 10000));
  setter.join();
  CloseHandle(e);
}

TEST_F(EventTest, AutoResetReleasesOneWaiterPerSet) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.OneByOne");
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, 5000) == WAIT_OBJECT_0) ++released;
    });
  }
  // Gives the three threads time to block, so that the first set meets waiters and is not simply
  // stored in the event.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int set = 1; set <= 3; ++set) {
    SetEvent(e);
    // The pause keeps the sets apart. Two sets with no wait finishing between them count as one,
    // which would leave a thread waiting until its 5000 ms run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The count must follow the sets exactly: 1 after the first, 2 after the second, 3 after the
    // third. A set that let two threads through would already show 2 in the first round.
    EXPECT_EQ(set, released.load());
  }
  for (auto& t : waiters) t.join();
  // Three sets went to three waiters, so no signal may be left over.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  CloseHandle(e);
}

TEST_F(EventTest, AnotherProcessSeesTheSet) {
  // Ping is manual-reset so that the child's wait does not use up the signal, which this process
  // checks again after the child has exited.
  HANDLE ping = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Ping");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.Pong");
  ASSERT_NE(nullptr, ping);
  ASSERT_NE(nullptr, pong);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child opens both events by name instead of using the inherited handles, so the signal
    // has to travel through the named event. Each handle asks for just the right it needs.
    HANDLE p = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Ping");
    HANDLE q = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Kalvex.Pong");
    const bool ok = p != nullptr && q != nullptr && WaitForSingleObject(p, 10000) == WAIT_OBJECT_0 && SetEvent(q);
    CloseHandle(p);
    CloseHandle(q);
    // _exit skips the destructors and exit handlers inherited from the parent, so the child does
    // not clean up the fixture that the parent is still using.
    _exit(ok ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The order does not depend on the sleep before it: ping stays signalled, so a child that starts
  // late still sees it.
  SetEvent(ping);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pong, 10000));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's closes left the events to this process.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ping, 0));
  CloseHandle(ping);
  CloseHandle(pong);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EventTest, LastCloseLeavesNothing) {
  // Created, set and closed with no other holder: gone.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Nobody");
  ASSERT_NE(nullptr, e);
  // One named event is one file while it is held.
  EXPECT_EQ(1u, Leftovers().size());
  SetEvent(e);
  CloseHandle(e);
  EXPECT_TRUE(Leftovers().empty());
  // With the last handle closed the name is gone too, even though the event was signalled at that
  // moment.
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Nobody"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Created anew, it is not signalled.
  e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Nobody");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // The set made before the last close must not come back with the new event of the same name.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));

  // Held by a consumer, a second create opens it and the set stays.
  HANDLE signaller = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Nobody");
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  SetEvent(signaller);
  // Not the last close, since e is still open, so both the event and its signal have to survive
  // it.
  CloseHandle(signaller);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
  EXPECT_EQ(1u, Leftovers().size());
  CloseHandle(e);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EventTest, ExistingEventKeepsItsResetMode) {
  HANDLE consumer = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.Mode");
  // Asks for manual reset and signalled, the opposite of the existing event on both counts. The
  // existing event wins, and the caller learns of it just through the last error.
  HANDLE signaller = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Kalvex.Mode");
  ASSERT_NE(nullptr, signaller);
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(consumer, 0));  // initial state ignored
  SetEvent(signaller);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(consumer, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(consumer, 0));  // still auto-reset
  CloseHandle(signaller);
  CloseHandle(consumer);
}

TEST_F(EventTest, NamespacesAreSeparate) {
  HANDLE global = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Ns");
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Kalvex.Ns");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // A name without a prefix and the same name after "Local\" are one event, so this create finds
  // the one made just before.
  HANDLE local2 = CreateEventW(nullptr, TRUE, FALSE, u"Local\\Kalvex.Ns");
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  SetEvent(local2);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(local, 0));
  // The set through local2 must reach local but not the event of the same name under "Global\".
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(global, 0));
  for (HANDLE h : {global, local, local2}) CloseHandle(h);
}

TEST_F(EventTest, BadNamesAndHandles) {
  struct Case {
    const char* name;
    std::u16string eventName;
    DWORD error;
  };
  // Each of these must be refused before a file is made, which the check of the leftovers after
  // the loop confirms.
  const Case cases[] = {
      {"backslash after the prefix", u"Global\\a\\b", ERROR_INVALID_NAME},
      {"prefix only", u"Global\\", ERROR_INVALID_NAME},
      {"too long", std::u16string(300, u'x'), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, c.eventName.c_str()));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_TRUE(Leftovers().empty());
  // Create accepts a null name and makes an unnamed event, but there is nothing to open without a
  // name.
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // Odd characters are kept apart from each other and from the folder.
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"../x/Событие");
  // This name looks like the escaped start of the one before. Were "%" itself not kept distinct,
  // the two could end up as the same file or clash with an escaped name.
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"..%2Fx%2F");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // Two files inside the event folders show that the names did not merge and that "../" did not
  // lead out of the folder.
  EXPECT_EQ(2u, Leftovers().size());
  CloseHandle(a);
  CloseHandle(b);

  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  // A closed handle has to be recognised as such by every call below: close and set return false,
  // wait returns WAIT_FAILED, each with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(e, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(EventTest, LeftoverFileThatNobodyHoldsIsNoEvent) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Kalvex.Stale");
  const std::string file = m_dir.File("global/Kalvex.Stale");
  // A holder that died leaves the file behind: simulate by copying it away
  // and back once the real event is gone.
  std::filesystem::copy_file(file, file + ".copy", std::filesystem::copy_options::overwrite_existing);
  CloseHandle(e);
  // The copy is a separate file that no process has open, yet it holds the content of a signalled
  // manual-reset event. Its existence alone must not make the name count as an event.
  std::filesystem::rename(file + ".copy", file);
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Stale"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Asks for auto-reset and not signalled, unlike what the old file recorded. Success instead of
  // ERROR_ALREADY_EXISTS shows that a new event was made.
  e = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.Stale");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // fresh, not the old signalled state
  CloseHandle(e);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EventTest, DescriptorDecidesWhoOpens) {
  // Other accounts may wait and set, only local system may do more.
  CSecurityDesc sd;
  // 0x00100002 is SYNCHRONIZE (0x00100000) plus EVENT_MODIFY_STATE (0x0002), so authenticated
  // users can wait and set but cannot, for example, change the DACL.
  ASSERT_TRUE(sd.FromString(u"D:(A;;0x101F0002;;;SY)(A;;0x00100002;;;AU)"));
  CSecurityAttributes sa(sd);
  HANDLE owner = CreateEventW(&sa, TRUE, FALSE, u"Global\\Kalvex.Guarded");
  ASSERT_NE(nullptr, owner);
  HANDLE privateOne = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Private");
  ASSERT_NE(nullptr, privateOne);

  // Both events must exist before the switch, since they have to belong to the earlier identity.
  // Just the token identity changes here; the process keeps its real account.
  platform::security::testing::SetProcessTokenIdentity(platform::security::TokenIdentity{1000, 1000, {}});
  struct Case {
    const char* name;
    const char16_t* eventName;
    bool create;
    DWORD access;
    bool granted;
  };
  const Case cases[] = {
      {"create-or-open of the guarded event", u"Global\\Kalvex.Guarded", true, 0, true},
      {"open to wait", u"Global\\Kalvex.Guarded", false, SYNCHRONIZE, true},
      {"open to set", u"Global\\Kalvex.Guarded", false, EVENT_MODIFY_STATE, true},
      {"open with all rights", u"Global\\Kalvex.Guarded", false, EVENT_ALL_ACCESS, false},
      {"open to change the DACL", u"Global\\Kalvex.Guarded", false, WRITE_DAC, false},
      {"generic all", u"Global\\Kalvex.Guarded", false, GENERIC_ALL, false},
      {"create-or-open of a default-secured event", u"Global\\Kalvex.Private", true, 0, false},
      {"open of a default-secured event", u"Global\\Kalvex.Private", false, SYNCHRONIZE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = c.create ? CreateEventW(nullptr, TRUE, FALSE, c.eventName) : OpenEventW(c.access, FALSE, c.eventName);
    if (c.granted) {
      ASSERT_NE(nullptr, h);
      CloseHandle(h);
    } else {
      EXPECT_EQ(nullptr, h);
      EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    }
  }
  // A handle has only the rights it was opened with.
  HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Guarded");
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  HANDLE setOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Kalvex.Guarded");
  // Both handles refer to one event: this set is what the wait through waitOnly sees, while
  // setOnly itself may not wait.
  EXPECT_TRUE(SetEvent(setOnly));
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(setOnly, 0));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waitOnly, 0));
  for (HANDLE h : {waitOnly, setOnly, owner, privateOne}) CloseHandle(h);
}

TEST_F(EventTest, OnlySharedEventsAreOpenToOtherAccounts) {
  struct Case {
    const char* name;
    const char16_t* sddl;  // null: default security
    mode_t mode;
  };
  // The file mode has two outcomes: 0600 when no ordinary account is granted anything, 0666
  // otherwise. A missing DACL grants everyone access, so a descriptor with just a label is shared
  // too. The mode cannot tell waiting from changing the DACL, so that distinction rests on the
  // descriptor.
  const Case cases[] = {
      {"default security", nullptr, 0600},
      {"local system only", u"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
      {"authenticated users may signal", u"D:(A;;0x00100002;;;AU)", 0666},
      {"null DACL", u"D:NO_ACCESS_CONTROL", 0666},
      {"no DACL", u"S:(ML;;NW;;;LW)", 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSecurityDesc sd;
    if (c.sddl != nullptr) {
      ASSERT_TRUE(sd.FromString(c.sddl));
    }
    CSecurityAttributes sa(sd);
    // Default security means passing null attributes, which is not the same as passing an empty
    // descriptor.
    HANDLE e = CreateEventW(c.sddl != nullptr ? &sa : nullptr, TRUE, FALSE, u"Global\\Kalvex.Mode");
    ASSERT_NE(nullptr, e);
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.File("global/Kalvex.Mode").c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 0777);
    CloseHandle(e);
  }
}

// Real accounts: needs root to become another user in a child process.
TEST_F(EventTest, AnotherAccountGetsWhatTheDescriptorGrants) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  // The child account has to pass through this directory to reach the event files.
  ASSERT_EQ(0, chmod(m_dir.path().c_str(), 0755));
  CSecurityDesc sd;
  ASSERT_TRUE(sd.FromString(u"D:(A;;0x101F0002;;;SY)(A;;0x00100002;;;AU)"));
  CSecurityAttributes sa(sd);
  HANDLE shared = CreateEventW(&sa, TRUE, FALSE, u"Global\\Kalvex.Shared");
  HANDLE privateOne = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Private");
  HANDLE left = CreateEventW(&sa, TRUE, FALSE, u"Global\\Kalvex.Left");
  ASSERT_TRUE(shared && privateOne && left);

  int toChild[2], toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  const pid_t pid = fork();
  if (pid == 0) {
    char byte = 0;
    // The group goes first, because a process that has given up root may no longer change its
    // group. Setting the real, effective and saved ids together leaves no way back. Each failure
    // below has its own exit code, which the parent's status check prints.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    if (OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Private") != nullptr || GetLastError() != ERROR_ACCESS_DENIED) {
      _exit(11);
    }
    // Passes no attributes and gets root's event, so the existing descriptor applies and the
    // signal has to show up in root's handle.
    HANDLE s = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Shared");
    if (s == nullptr || GetLastError() != ERROR_ALREADY_EXISTS || !SetEvent(s)) _exit(12);
    if (OpenEventW(WRITE_DAC, FALSE, u"Global\\Kalvex.Shared") != nullptr || GetLastError() != ERROR_ACCESS_DENIED) {
      _exit(13);
    }
    // The folder root made must also let another account create an event of its own and remove it
    // again.
    HANDLE own = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.ByNobody");
    if (own == nullptr || GetLastError() != ERROR_SUCCESS || !CloseHandle(own)) _exit(14);
    HANDLE l = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\Kalvex.Left");
    if (l == nullptr || !SetEvent(l)) _exit(15);
    // The handshake orders the closes: the child reports its sets, then keeps its handles until
    // root has closed "Left". That makes the child the last holder of a file it does not own.
    if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(16);
    CloseHandle(l);  // the last holder now, but the file is root's
    CloseHandle(s);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(1, read(toParent[0], &byte, 1));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(left, 0));
  // Must come before the byte that lets the child go on, or root would be the last holder and
  // would remove the file.
  CloseHandle(left);
  ASSERT_EQ(1, write(toChild[1], "c", 1));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);

  // Nobody holds "Left" any more, though its file is still there.
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("global/Kalvex.Left")));
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Left"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Root reuses the leftover file's name for a new event with another reset mode, and the child's
  // old signal must not show. Closing it removes the file at last.
  left = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.Left");
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(left, 0));
  for (HANDLE h : {left, shared, privateOne}) CloseHandle(h);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EventTest, BadDescriptorIsRefused) {
  // Self-relative with a DACL, the owner at offset 20 being no SID.
  BYTE junk[64] = {1, 0, 0x04, 0x80, 20, 0, 0, 0};
  junk[20] = 7;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), junk, FALSE};
  // The whole create is refused, not carried out with default security, and no file is left for
  // the name.
  EXPECT_EQ(nullptr, CreateEventW(&sa, TRUE, FALSE, u"Kalvex.Junk"));
  EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, GetLastError());
  EXPECT_TRUE(Leftovers().empty());
}

// Another account's attacks on the file of a shared event that root holds.
class EventAttackTest : public EventTest {};

// Root keeps setting and waiting while a child of another account interferes with the event's
// file, for both reset modes. Root's calls must stay quick and not fail, and signalling must work
// again once the interference ends.
TEST_F(EventAttackTest, AnotherAccountCannotBlockCrashOrSilenceRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  enum class Attack { kGarbage, kTruncate, kLocks, kSetReset };
  struct Case {
    const char* name;
    Attack attack;
    BOOL manual;
  };
  const Case cases[] = {
      {"garbage, manual reset", Attack::kGarbage, TRUE},   {"garbage, auto reset", Attack::kGarbage, FALSE},
      {"truncation, manual reset", Attack::kTruncate, TRUE}, {"truncation, auto reset", Attack::kTruncate, FALSE},
      {"locks, manual reset", Attack::kLocks, TRUE},         {"locks, auto reset", Attack::kLocks, FALSE},
      {"set and reset, manual reset", Attack::kSetReset, TRUE},
      {"set and reset, auto reset", Attack::kSetReset, FALSE},
  };
  CSecurityDesc sd;
  ASSERT_TRUE(sd.FromString(u"D:(A;;0x101F0002;;;SY)(A;;0x00100002;;;AU)"));
  CSecurityAttributes sa(sd);
  const char16_t* name = u"Global\\Kalvex.Attacked";
  const std::string file = m_dir.File("global/Kalvex.Attacked");
  const std::string folder = m_dir.File("global");
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE e = CreateEventW(&sa, c.manual, FALSE, name);
    ASSERT_NE(nullptr, e);
    Pipe toParent, toChild;
    NobodyChild child([&] {
      HANDLE own = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
      // The descriptor lets this account signal, so the file is open to it for writing as well,
      // and the child can work on the file directly, past the event calls.
      int fd = open(file.c_str(), O_RDWR);
      const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (own == nullptr || fd < 0 || dir < 0) return 1;
      if (c.attack == Attack::kLocks) {
        // Every lock this account can take: the folder, the file (shared:
        // root holds it too) and a write lock on all its bytes.
        struct flock all {};
        // Start and length stay zero, which with SEEK_SET covers the file from byte 0 to its end,
        // however far it grows. The two flock calls and this record lock are separate kinds of
        // lock, so all are taken.
        all.l_type = F_WRLCK;
        all.l_whence = SEEK_SET;
        if (flock(dir, LOCK_EX) != 0 || flock(fd, LOCK_SH) != 0 || fcntl(fd, F_OFD_SETLK, &all) != 0) return 2;
      }
      // Sent after the locks are held, so root's timed calls cannot slip in before them.
      toParent.Send('r');
      // A fixed seed gives the same sequence of bytes on every run.
      std::mt19937 random(7);
      std::vector<unsigned char> junk(4096);
      // Looks for a byte without waiting and goes on interfering until root sends one.
      while (toChild.Receive(0) == 0) {
        switch (c.attack) {
          case Attack::kGarbage:
            for (unsigned char& b : junk) b = static_cast<unsigned char>(random());
            if (pwrite(fd, junk.data(), junk.size(), 0) < 0) return 3;
            break;
          case Attack::kTruncate:
            if (ftruncate(fd, 0) != 0) return 3;
            break;
          case Attack::kLocks:
            std::this_thread::sleep_for(milliseconds(1));
            break;
          case Attack::kSetReset:
            SetEvent(own);
            ResetEvent(own);
            break;
        }
      }
      // Closing the descriptors also releases the locks taken on them, which root's last checks
      // depend on. The event handle stays open for the final set.
      close(fd);
      close(dir);
      // The attack is over: a real signal from this account.
      toParent.Send('s');
      // Waits until root has reset the event, so that the signal root then sees can come from this
      // set alone.
      if (toChild.Receive(5000) != 'x') return 4;
      return SetEvent(own) ? 0 : 5;
    });
    ASSERT_EQ('r', toParent.Receive(5000));
    for (int i = 0; i < 3; ++i) {
      auto start = steady_clock::now();
      ResetEvent(e);
      SetEvent(e);
      // Set and reset may not wait for locks held by someone else, so the pair gets 100 ms in
      // total.
      EXPECT_LT(steady_clock::now() - start, milliseconds(100));
      start = steady_clock::now();
      const DWORD result = WaitForSingleObject(e, 50);
      EXPECT_LT(steady_clock::now() - start, milliseconds(150));
      // With the content being overwritten, both a signal and a timeout are acceptable; a failed
      // wait is not. The wait itself has 50 ms and must be over within 150.
      EXPECT_NE(WAIT_FAILED, result);
      // Nobody else may clear an auto-reset event while the lock is held.
      if (c.attack == Attack::kLocks) {
        // Under the locks the result is fixed. The manual-reset wait just has to see the signal,
        // but the auto-reset wait would have to clear it, cannot, and times out.
        EXPECT_EQ(c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT, result);
      }
    }
    ASSERT_TRUE(toChild.Send('g'));
    ASSERT_EQ('s', toParent.Receive(5000));
    // Clears whatever the interference left behind, so the timeout that follows is a known
    // starting point.
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    ASSERT_TRUE(toChild.Send('x'));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 5000));
    EXPECT_EQ(0, child.Wait());
    // Root can still make the name its event, whatever the file holds now.
    HANDLE again = CreateEventW(&sa, c.manual, FALSE, name);
    EXPECT_NE(nullptr, again);
    CloseHandle(again);
    CloseHandle(e);
  }
}

TEST_F(EventAttackTest, FoldersAndNamesThatAnotherAccountMadeFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  // Lets the other account make its entries here before root creates any folder.
  ASSERT_EQ(0, chmod(m_dir.path().c_str(), 01777));
  const std::string elsewhere = m_dir.File("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  const std::string target = elsewhere + "/target";
  // Known content in a folder of root's. Any write or new file that passes through a link planted
  // below would show up here.
  std::ofstream(target) << "keep";
  const std::string base = m_dir.File("kernel");
  // Replaces the fixture's setting, since the base folder itself has to be one that the other
  // account made first.
  ScopedEnv env("KALVEX_KERNEL_DIR", base);

  // Open folders for every account, and "global" a link to root's folder.
  NobodyChild maker([&] {
    // The chmod calls are needed because mkdir applies the umask to the mode it is given.
    // "local/0" is the folder for root's own local names, 0 being root's user id.
    const bool made = mkdir(base.c_str(), 0777) == 0 && chmod(base.c_str(), 0777) == 0 &&
                      mkdir((base + "/local").c_str(), 0777) == 0 && mkdir((base + "/local/0").c_str(), 0777) == 0 &&
                      chmod((base + "/local/0").c_str(), 0777) == 0 &&
                      symlink(elsewhere.c_str(), (base + "/global").c_str()) == 0;
    return made ? 0 : 1;
  });
  ASSERT_EQ(0, maker.Wait());
  // Root must refuse to go through the link, not create its event in the folder behind it. The
  // count of one entry below, the target file, confirms that.
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Linked"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(elsewhere), {}));
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\Kalvex.Mine");
  EXPECT_NE(nullptr, local);
  struct Folder {
    const char* name;
    std::string path;
    mode_t mode;
  };
  // Using a folder made by someone else is allowed once root has taken it over: owner 0 and the
  // expected mode, with root's local names closed to others.
  for (const Folder& f : {Folder{"base", base, 01777}, Folder{"local", base + "/local", 01777},
                          Folder{"root's local names", base + "/local/0", 0700}}) {
    SCOPED_TRACE(f.name);
    struct stat st;
    ASSERT_EQ(0, lstat(f.path.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(f.mode, st.st_mode & 07777);
  }
  CloseHandle(local);

  // Entries another account made under names root then creates.
  ASSERT_EQ(0, unlink((base + "/global").c_str()));
  // Makes root create the real "global" folder before the next child starts. The event goes at
  // once; the folder stays.
  CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Seed"));
  Pipe toParent, toChild;
  NobodyChild squatter([&] {
    const std::string global = base + "/global/";
    HANDLE own = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Squat");  // a DACL of nobody's only
    if (own == nullptr || symlink(target.c_str(), (global + "Kalvex.Link").c_str()) != 0 ||
        mkfifo((global + "Kalvex.Fifo").c_str(), 0666) != 0) {
      return 1;
    }
    std::ofstream(global + "Kalvex.Junk") << "not an event";
    toParent.Send('r');
    // Root's signal reaches the handle this account kept.
    return WaitForSingleObject(own, 10000) == WAIT_OBJECT_0 ? 0 : 2;
  });
  ASSERT_EQ('r', toParent.Receive(5000));
  CSecurityDesc sd;
  ASSERT_TRUE(sd.FromString(u"D:(A;;0x101F0002;;;SY)(A;;0x00100002;;;AU)"));
  CSecurityAttributes sa(sd);
  struct Case {
    const char* name;
    const char16_t* eventName;
    DWORD lastError;
  };
  // The first three entries are no events, so root gets a new one in their place. "Squat" is a
  // live event, so root joins it, yet its file must still end up owned by root with mode 0666.
  const Case cases[] = {
      {"symbolic link", u"Global\\Kalvex.Link", ERROR_SUCCESS},
      {"fifo", u"Global\\Kalvex.Fifo", ERROR_SUCCESS},
      {"file that is no event", u"Global\\Kalvex.Junk", ERROR_SUCCESS},
      {"event with a DACL of its own", u"Global\\Kalvex.Squat", ERROR_ALREADY_EXISTS},
  };
  std::vector<HANDLE> handles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateEventW(&sa, TRUE, FALSE, c.eventName);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(c.lastError, GetLastError());
    handles.push_back(h);
    struct stat st;
    // Skips the 7 characters of "Global\" to get the file name.
    const std::string path = base + "/global/" + platform::com::Utf16ToUtf8(c.eventName + 7);
    // lstat looks at the entry itself, so a symbolic link left in place would fail the check for a
    // regular file.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0666u, st.st_mode & 07777);
  }
  std::ifstream kept(target);
  EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(kept), {}));
  // The last handle is the one for "Squat", whose maker is waiting for this signal. That case
  // therefore has to stay last in the table.
  EXPECT_TRUE(SetEvent(handles.back()));
  EXPECT_EQ(0, squatter.Wait());
  // The name taken over is open to every account again.
  platform::security::testing::SetProcessTokenIdentity(platform::security::TokenIdentity{1000, 1000, {}});
  // The event's first descriptor kept other accounts out. Being able to open it under this
  // identity shows that root's descriptor now applies.
  HANDLE other = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\Kalvex.Squat");
  EXPECT_NE(nullptr, other);
  CloseHandle(other);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(EventTest, ModesDoNotFollowTheUmask) {
  CSecurityDesc sd;
  ASSERT_TRUE(sd.FromString(u"D:(A;;0x00100002;;;AU)"));
  CSecurityAttributes sa(sd);
  // The two masks pull in opposite directions: 0 removes nothing from a requested mode, while 077
  // would turn 0666 into 0600 if the mode were left to the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    HANDLE shared = CreateEventW(&sa, TRUE, FALSE, u"Global\\Kalvex.Shared");
    HANDLE privateOne = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Private");
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\Kalvex.Local");
    // Restored before the first check, so that neither the checks nor later tests run under the
    // changed mask.
    umask(old);
    const std::string uid = std::to_string(geteuid());
    struct Entry {
      std::string path;
      mode_t mode;
    };
    // 01777 lets every account add entries, while the sticky bit keeps accounts from removing each
    // other's. The private folder and files have no bits for others.
    for (const Entry& e : {Entry{m_dir.path(), 01777}, Entry{m_dir.File("global"), 01777},
                           Entry{m_dir.File("local"), 01777}, Entry{m_dir.File("local/" + uid), 0700},
                           Entry{m_dir.File("global/Kalvex.Shared"), 0666},
                           Entry{m_dir.File("global/Kalvex.Private"), 0600},
                           Entry{m_dir.File("local/" + uid + "/Kalvex.Local"), 0600}}) {
      SCOPED_TRACE(e.path);
      struct stat st;
      ASSERT_EQ(0, lstat(e.path.c_str(), &st));
      EXPECT_EQ(e.mode, st.st_mode & 07777);
    }
    for (HANDLE h : {shared, privateOne, local}) CloseHandle(h);
    // Without this, the second round would find the folders of the first and say nothing about
    // creating them under the other mask.
    std::filesystem::remove_all(m_dir.File("global"));
    std::filesystem::remove_all(m_dir.File("local"));
  }
}

}  // namespace
