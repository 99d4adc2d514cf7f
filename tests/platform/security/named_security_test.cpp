/*
 * Runs GetNamedSecurityInfoW and SetNamedSecurityInfoW against a store on disk whose path comes
 * from an environment variable. The fixture points that variable into a temporary folder and
 * replaces the caller's identity, so a test can act as different accounts without switching the
 * real one. ReadObject, WriteDacl and WriteOwner wrap the two calls, and the tests check what a
 * later read reports. The last tests go below that interface, to file modes, planted folders and a
 * second account that holds a read transaction while the owner writes.
 */
#include "platform/security/named_security.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/com/memory.h"
#include "platform/security/public_copy.h"
#include "platform/security/token.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/fixtures/other_account.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;
namespace seam = platform::security::testing;

// The member order matters: m_env is initialised with a path taken from m_dir, so m_dir has to be
// declared first. The override of the identity outlives a single call, so TearDown withdraws it
// before the next test.
class NamedSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { seam::SetProcessTokenIdentity(platform::security::TokenIdentity{0, 0, {}}); }
  void TearDown() override { seam::SetProcessTokenIdentity(std::nullopt); }

  TempDir m_dir;
  ScopedEnv m_env{"KALVEX_SECURITY_STORE", m_dir.File("store/security.db")};
};

// Result of one ReadObject call. Unless error is ERROR_SUCCESS, the other fields keep their
// default values and say nothing about the object.
struct Read {
  DWORD error;
  CSid owner;
  CDacl dacl;
  bool protectedDacl = false;
};

// Asks for owner and DACL in one call. The returned owner and dacl pointers lead into the sd
// block, so what is needed from them is taken before LocalFree releases it.
Read ReadObject(const char16_t* name) {
  Read r;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  r.error = GetNamedSecurityInfoW(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd);
  if (r.error == ERROR_SUCCESS) {
    r.owner = CSid(owner);
    // A null DACL comes back as a null pointer and cannot be dereferenced; r.dacl then stays as
    // default-constructed.
    if (dacl != nullptr) r.dacl = CDacl(*dacl);
    CSecurityDesc desc;
    desc.FromDescriptor(sd);
    r.protectedDacl = (desc.GetControl() & SE_DACL_PROTECTED) != 0;
    LocalFree(sd);
  }
  return r;
}

// Replaces the DACL and leaves the owner alone. The extra bits carry the protected or unprotected
// request. The casts are there because the API takes non-const pointers.
DWORD WriteDacl(const char16_t* name, const CDacl& dacl, SECURITY_INFORMATION extra = 0) {
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(name), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | extra, nullptr,
                               nullptr, const_cast<ACL*>(dacl.GetPACL()), nullptr);
}

DWORD WriteOwner(const char16_t* name, const CSid& owner) {
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(name), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                               const_cast<SID*>(owner.GetPSID()), nullptr, nullptr, nullptr);
}

// Nothing has been written yet, so the read succeeds with a default: owned by System, unprotected,
// with full access for System first and Admins second.
TEST_F(NamedSecurityTest, UnknownObjectHasTheDefaultDescriptor) {
  const Read r = ReadObject(u"\\\\.\\CdRom0");
  ASSERT_EQ(ERROR_SUCCESS, r.error);
  EXPECT_EQ(Sids::System(), r.owner);
  EXPECT_FALSE(r.protectedDacl);
  ASSERT_EQ(2u, r.dacl.GetAceCount());
  for (UINT i = 0; i < 2; ++i) {
    CSid sid;
    ACCESS_MASK mask;
    BYTE type;
    r.dacl.GetAclEntry(i, &sid, &mask, &type);
    EXPECT_EQ(i == 0 ? Sids::System() : Sids::Admins(), sid);
    EXPECT_EQ(FILE_ALL_ACCESS, mask);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, type);
  }
}

TEST_F(NamedSecurityTest, WritesAreSeenByOtherProcesses) {
  // The child inherits the environment variable and the identity override, so it opens the same
  // store. Its write reaches the parent only through that store, not through memory.
  const pid_t pid = fork();
  if (pid == 0) {
    CDacl dacl;
    dacl.AddAllowedAce(Sids::System(), 0x101F0002, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    dacl.AddDeniedAce(Sids::Interactive(), 0x101F0002, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    const bool ok = WriteOwner(u"\\\\.\\A:", Sids::Admins()) == ERROR_SUCCESS &&
                    WriteDacl(u"\\\\.\\A:", dacl, PROTECTED_DACL_SECURITY_INFORMATION) == ERROR_SUCCESS;
    // Leaves with _exit so that the child runs no destructors or exit handlers inherited from the
    // parent, such as those of the fixture's temporary folder.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The parent reads only after the child has ended with status 0, which means both writes went
  // through.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Read r = ReadObject(u"\\\\.\\A:");
  ASSERT_EQ(ERROR_SUCCESS, r.error);
  EXPECT_EQ(Sids::Admins(), r.owner);
  EXPECT_TRUE(r.protectedDacl);
  ASSERT_EQ(2u, r.dacl.GetAceCount());
  CSid sid;
  ACCESS_MASK mask;
  BYTE type, flags;
  r.dacl.GetAclEntry(0, &sid, &mask, &type, &flags);  // canonical: the denied entry first
  EXPECT_EQ(Sids::Interactive(), sid);
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, type);
  EXPECT_EQ(0x101F0002u, mask);
  EXPECT_EQ(3, flags);
  // Names are separate objects.
  EXPECT_EQ(Sids::System(), ReadObject(u"\\\\.\\a:").owner);

  // Unprotecting changes only the flag.
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(u"\\\\.\\A:", r.dacl, UNPROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_FALSE(ReadObject(u"\\\\.\\A:").protectedDacl);
  // A write of the DACL alone keeps the owner that the child stored.
  EXPECT_EQ(Sids::Admins(), ReadObject(u"\\\\.\\A:").owner);
}

// Follows one object through changes of identity. Each step relies on the descriptor left by the
// one before, so the order cannot be changed.
TEST_F(NamedSecurityTest, CallerNeedsTheRights) {
  const platform::security::TokenIdentity user{1000, 1000, {}};
  seam::SetProcessTokenIdentity(user);
  // The default descriptor grants System and Admins, and user 1000 counts as neither, so both
  // reading and writing fail.
  EXPECT_EQ(ERROR_ACCESS_DENIED, ReadObject(u"dev").error);
  CDacl open;
  open.AddAllowedAce(Sids::Interactive(), FILE_ALL_ACCESS);
  EXPECT_EQ(ERROR_ACCESS_DENIED, WriteDacl(u"dev", open));

  seam::SetProcessTokenIdentity(platform::security::TokenIdentity{0, 0, {}});
  // Identity 0 has access through the default descriptor and opens the object to Interactive,
  // which user 1000 matches in the steps below.
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(u"dev", open));
  seam::SetProcessTokenIdentity(user);
  EXPECT_EQ(ERROR_SUCCESS, ReadObject(u"dev").error);
  // Allowed to change owner, but not to give the object to another account.
  EXPECT_EQ(ERROR_ACCESS_DENIED, WriteOwner(u"dev", Sids::Admins()));
  EXPECT_EQ(ERROR_SUCCESS, WriteOwner(u"dev", platform::security::UserSid(1000)));

  // The owner keeps the right to change the DACL even when denied all.
  CDacl closed;
  closed.AddDeniedAce(Sids::World(), FILE_ALL_ACCESS);
  // User 1000 has owned the object since the WriteOwner above. It shuts everyone out, itself
  // included, and can still write the open DACL back.
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(u"dev", closed));
  EXPECT_EQ(ERROR_SUCCESS, WriteDacl(u"dev", open));
  // User 1001 is not the owner; its write passes because the open DACL grants Interactive full
  // access.
  seam::SetProcessTokenIdentity(platform::security::TokenIdentity{1001, 1001, {}});
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(u"dev", closed));
  seam::SetProcessTokenIdentity(platform::security::TokenIdentity{0, 0, {}});
  // Identity 0 gets no bypass: the owner is now user 1000 and the DACL denies World, so the read
  // that worked at the start of other tests fails here.
  EXPECT_EQ(ERROR_ACCESS_DENIED, ReadObject(u"dev").error);
}

TEST_F(NamedSecurityTest, BadArgumentsWriteNothing) {
  // The first byte is the SID revision, which has to be 1. The rest spells S-1-5-18 correctly, so
  // the revision alone causes the refusal.
  BYTE badSid[12] = {7, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  BYTE badAcl[8] = {2, 0, 8, 0, 1, 0, 0, 0};  // one ACE that is not there
  PSID system = const_cast<SID*>(Sids::System().GetPSID());
  struct Case {
    const char* name;
    const char16_t* object;
    SE_OBJECT_TYPE type;
    SECURITY_INFORMATION info;
    PSID owner;
    PACL dacl;
    DWORD error;
  };
  // Each row has one thing wrong, so the expected code can be tied to it. The last row asks for
  // protected and unprotected at once, a contradiction that is refused as a bad parameter.
  const Case cases[] = {
      {"null name", nullptr, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr, ERROR_INVALID_PARAMETER},
      {"empty name", u"", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr, ERROR_INVALID_NAME},
      {"other type", u"x", SE_UNKNOWN_OBJECT_TYPE, OWNER_SECURITY_INFORMATION, system, nullptr,
       ERROR_INVALID_PARAMETER},
      {"SACL", u"x", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, ERROR_NOT_SUPPORTED},
      {"bad owner", u"x", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, badSid, nullptr, ERROR_INVALID_SID},
      {"no owner", u"x", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, ERROR_INVALID_SID},
      {"bad DACL", u"x", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, reinterpret_cast<PACL>(badAcl),
       ERROR_INVALID_ACL},
      {"protected and not", u"x", SE_FILE_OBJECT,
       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
       nullptr, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, SetNamedSecurityInfoW(const_cast<LPWSTR>(c.object), c.type, c.info, c.owner, nullptr,
                                             c.dacl, nullptr));
  }
  // The object still reports the default owner, so none of the refused calls stored an owner for
  // it.
  EXPECT_EQ(Sids::System(), ReadObject(u"x").owner);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A read with no output pointer at all is refused, while the SACL request below has a place for
  // its result and fails because of what it asks for.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            GetNamedSecurityInfoW(u"x", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetNamedSecurityInfoW(u"x", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr,
                                                       nullptr, nullptr, nullptr, &sd));
}

TEST_F(NamedSecurityTest, StoreProblemsAreReported) {
  // This write creates the database and the row that the UPDATE below damages.
  ASSERT_EQ(ERROR_SUCCESS, WriteOwner(u"dev", Sids::Admins()));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(m_dir.File("store/security.db").c_str(), &db));
  // Two bytes are far too short for a security descriptor, whose header alone takes 20.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE objects SET descriptor=x'0100'", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, ReadObject(u"dev").error);
  // Setting the owner fails too, rather than replacing the damaged descriptor with a new one.
  EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, WriteOwner(u"dev", Sids::System()));

  // The path runs through security.db, which is a regular file, as if it were a folder. The store
  // can therefore be neither created nor opened there, and both directions report that.
  ScopedEnv nowhere("KALVEX_SECURITY_STORE", m_dir.File("store/security.db/inside/x.db"));
  EXPECT_EQ(ERROR_CANTOPEN, ReadObject(u"dev").error);
  EXPECT_EQ(ERROR_CANTOPEN, WriteOwner(u"dev", Sids::System()));
}

TEST_F(NamedSecurityTest, StoreFoldersAreMadeWithFixedModes) {
  // The two masks are opposites: 0 removes nothing from a requested mode, while 077 would turn
  // 0755 into 0700 and 0644 into 0600. Equal results under both show that the modes do not depend
  // on the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Removes the tree of the previous round; otherwise the second mask would be tested on folders
    // that already exist.
    std::filesystem::remove_all(m_dir.File("deep"));
    ScopedEnv deep("KALVEX_SECURITY_STORE", m_dir.File("deep/er/security.db"));
    const mode_t old = umask(mask);
    const DWORD rc = WriteOwner(u"dev", Sids::Admins());
    // The umask belongs to the whole process, so it is put back before the assertion below can
    // leave the test.
    umask(old);
    ASSERT_EQ(ERROR_SUCCESS, rc);
    struct Entry {
      std::string path;
      mode_t mode;
    };
    // The database is for its owner only, while the copy beside it can be read by other accounts.
    for (const Entry& e : {Entry{m_dir.File("deep"), 0755}, Entry{m_dir.File("deep/er"), 0755},
                           Entry{m_dir.File("deep/er/security.db"), 0600},
                           Entry{m_dir.File("deep/er/security.db.public"), 0644}}) {
      SCOPED_TRACE(e.path);
      struct stat st;
      // lstat looks at the entry itself, so a symbolic link would not pass for the file it leads
      // to.
      ASSERT_EQ(0, lstat(e.path.c_str(), &st));
      EXPECT_EQ(e.mode, st.st_mode & 07777);
    }
  }
}

TEST_F(NamedSecurityTest, StoreThatAnotherAccountCouldSwapIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  // Mode 01777 lets the other account create entries in the temporary folder, as in a shared one
  // such as /tmp.
  ASSERT_EQ(0, chmod(m_dir.path().c_str(), 01777));
  const std::string folder = m_dir.File("store");
  struct Case {
    const char* name;
    std::function<bool()> make;  // run as nobody
  };
  const Case cases[] = {
      {"folder of another account", [&] { return mkdir(folder.c_str(), 0755) == 0; }},
      {"folder is a link", [&] { return symlink(m_dir.path().c_str(), folder.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child plants the folder or link first, and the parent waits for it before writing, so
    // the write meets the finished setup.
    kalvex::test::NobodyChild maker([&] { return c.make() ? 0 : 1; });
    ASSERT_EQ(0, maker.Wait());
    EXPECT_EQ(ERROR_CANTOPEN, WriteOwner(u"dev", Sids::Admins()));
    // With the link in place, store/security.db would resolve to this path; its absence shows that
    // the write did not go through the link.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("security.db")));
    // Deletes a link itself and not its target, and a folder only when empty, which frees the name
    // for the next case.
    std::filesystem::remove(folder);
  }
}

// Another account that keeps a read transaction open on whatever of the
// store it can open holds none of the owner's sets off, and reads each of
// them anew; nothing is lost.
TEST_F(NamedSecurityTest, AnotherAccountHoldingTheStoreDelaysNoWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  // The other account has to pass through the temporary folder to reach the store's copy.
  ASSERT_EQ(0, chmod(m_dir.path().c_str(), 0755));
  constexpr int kWrites = 20;
  // Well above the one second allowed per write below, so a writer that had to wait for the reader
  // would show up.
  constexpr auto kHold = std::chrono::seconds(6);
  constexpr char16_t kDevice[] = u"\\Device\\Held0";
  const std::string path = m_dir.File("store/security.db");
  // Every account may read it; one more user for each write.
  const auto daclOf = [](int users) {
    CDacl dacl;
    dacl.AddAllowedAce(Sids::World(), READ_CONTROL);
    for (int i = 0; i < users; ++i) {
      const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(1000 + i);
      dacl.AddAllowedAce(CSid::FromString(std::u16string(sid.begin(), sid.end())), FILE_ALL_ACCESS);
    }
    return dacl;
  };
  // Creates the store and its copy before the child starts, so the child's first read finds
  // exactly one entry.
  ASSERT_EQ(ERROR_SUCCESS, WriteDacl(kDevice, daclOf(0)));
  kalvex::test::Pipe held, written;
  kalvex::test::NobodyChild holder([&] {
    // Drops the override inherited from the fixture, so the child is judged by its real account
    // and not as identity 0.
    seam::SetProcessTokenIdentity(std::nullopt);
    const Read before = ReadObject(kDevice);
    if (before.error != ERROR_SUCCESS || before.dacl.GetAceCount() != 1) return 1;
    // The file itself does not open for another account; its copy does.
    if (kalvex::test::ReadHold(path).held()) return 2;
    kalvex::test::ReadHold copy(platform::security::PublicCopyPath(path));
    if (!copy.held()) return 3;
    const auto until = std::chrono::steady_clock::now() + kHold;
    // Sent only once the transaction is open, so the parent's writes all start under the hold.
    // Each return code from 1 to 5 names the step that failed.
    if (!held.Send('h')) return 4;
    const bool done = written.Receive(static_cast<int>(kHold.count() * 1000)) == 'w';
    // A new read in the same process must show all 21 entries, although the transaction held here
    // began before the 20 writes.
    const Read after = ReadObject(kDevice);
    std::this_thread::sleep_until(until);  // the transaction stays open all along
    return done && after.error == ERROR_SUCCESS && after.dacl.GetAceCount() == kWrites + 1 && copy.held() ? 0 : 5;
  });
  // A child that fails during setup never sends the signal, so the test stops here.
  ASSERT_EQ('h', held.Receive(10000));
  std::chrono::steady_clock::duration slowest{};
  for (int i = 1; i <= kWrites; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ERROR_SUCCESS, WriteDacl(kDevice, daclOf(i)));
    const Read read = ReadObject(kDevice);
    ASSERT_EQ(ERROR_SUCCESS, read.error);
    EXPECT_EQ(static_cast<UINT>(i + 1), read.dacl.GetAceCount());
    // The measured time covers the write and the read back, and the largest value is kept, so one
    // stalled round is enough to fail.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(slowest, std::chrono::milliseconds(1000));
  // Follows the last write, so the child's final read has the complete set to compare against.
  ASSERT_TRUE(written.Send('w'));
  EXPECT_EQ(0, holder.Wait());
  EXPECT_EQ("ok", kalvex::test::IntegrityCheck(path));
  EXPECT_EQ("ok", kalvex::test::IntegrityCheck(platform::security::PublicCopyPath(path)));
}

}  // namespace
