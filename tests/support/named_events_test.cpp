/*
 * Checks the descriptor built for global events and the signalling of an event by its name. Each
 * test keeps its kernel objects under a temporary folder, so what a signal leaves behind can be
 * seen on disk, and a seam changes the identity or readability of the process token. Where a
 * consumer is involved, it creates the event before the signal and then polls it with a zero wait.
 */
#include "support/named_events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kernel/event.h"
#include "platform/security/token.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;
namespace seam = platform::security::testing;

class NamedEventsTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a changed token does not carry over into the next test.
  void TearDown() override {
    seam::SetProcessTokenUnreadable(false);
    seam::SetProcessTokenIdentity(std::nullopt);
  }
  // True when the folder is missing or holds nothing but the ".lock" file.
  bool NothingLeft() const {
    const auto folder = std::filesystem::path(m_dir.path()) / "global";
    if (!std::filesystem::exists(folder)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() != ".lock") return false;
    }
    return true;
  }

  TempDir m_dir;
  ScopedEnv m_env{"KALVEX_KERNEL_DIR", m_dir.path()};
};

TEST_F(NamedEventsTest, DescriptorHoldsSixAcesAndTheLowLabelInOrder) {
  CSecurityDesc sd;
  ASSERT_TRUE(Qub::BuildGlobalEventSecurity(sd));
  EXPECT_FALSE(sd.GetOwner(nullptr));
  EXPECT_FALSE(sd.GetGroup(nullptr));

  struct Expected {
    const char16_t* sid;
    ACCESS_MASK mask;
  };
  // Entries are compared by position, so their order counts. The mask 0x00100002 is SYNCHRONIZE
  // plus EVENT_MODIFY_STATE, enough to wait and to signal.
  const Expected expected[] = {
      {u"S-1-5-10", 0x101F0002}, {u"S-1-5-11", 0x00100002}, {u"S-1-5-18", 0x101F0002},
      {u"S-1-5-4", 0x00100002},  {u"S-1-5-20", 0x00100002}, {u"S-1-5-2", 0x00100002},
  };
  // Checked on the binary form, as a consumer of the descriptor sees it.
  CSecurityDesc copy;
  ASSERT_TRUE(copy.FromDescriptor(const_cast<SECURITY_DESCRIPTOR*>(sd.GetPSECURITY_DESCRIPTOR())));
  CDacl dacl;
  ASSERT_TRUE(copy.GetDacl(&dacl));
  ASSERT_EQ(std::size(expected), dacl.GetAceCount());
  for (UINT i = 0; i < dacl.GetAceCount(); ++i) {
    SCOPED_TRACE(i);
    CSid sid;
    ACCESS_MASK mask;
    BYTE type, flags;
    ASSERT_TRUE(dacl.GetAclEntry(i, &sid, &mask, &type, &flags));
    EXPECT_EQ(expected[i].sid, sid.Sid());
    EXPECT_EQ(expected[i].mask, mask);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, type);
    EXPECT_EQ(0, flags);
  }
  CSacl sacl;
  ASSERT_TRUE(copy.GetSacl(&sacl));
  ASSERT_EQ(1u, sacl.GetAceCount());
  CSid label;
  ACCESS_MASK policy;
  BYTE type;
  ASSERT_TRUE(sacl.GetAclEntry(0, &label, &policy, &type));
  // The low label lets processes of low integrity pass the write-up check; the access list still
  // decides what each account may do.
  EXPECT_EQ(u"S-1-16-4096", label.Sid());
  EXPECT_EQ(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, policy);
  EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, type);
}

TEST_F(NamedEventsTest, UnreadableTokenFailsTheDescriptorButNotTheSignal) {
  seam::SetProcessTokenUnreadable(true);
  CSecurityDesc sd;
  EXPECT_FALSE(Qub::BuildGlobalEventSecurity(sd));
  // Manual reset and initially unsignalled, so a successful wait proves that the signal arrived.
  HANDLE consumer = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Fallback");
  Qub::SignalGlobalEvent(u"Global\\Kalvex.Fallback");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(consumer, 0));
  CloseHandle(consumer);
}

TEST_F(NamedEventsTest, SignalReachesAConsumerThatHoldsTheEvent) {
  HANDLE consumer = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kalvex.Held");
  Qub::SignalGlobalEvent(u"Global\\Kalvex.Held");
  Qub::SignalGlobalEvent(u"Global\\Kalvex.Held");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(consumer, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(consumer, 0));  // stays until reset
  ResetEvent(consumer);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(consumer, 0));
  CloseHandle(consumer);
  // The consumer's handle is closed by now, so an event kept alive by SignalGlobalEvent would show
  // up here.
  EXPECT_TRUE(NothingLeft());
}

TEST_F(NamedEventsTest, SignalOfANameNobodyHoldsLeavesNothing) {
  Qub::SignalGlobalEvent(u"Global\\Kalvex.Unheld");
  EXPECT_TRUE(NothingLeft());
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Unheld"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST_F(NamedEventsTest, AutoResetConsumerKeepsItsMode) {
  HANDLE consumer = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kalvex.AutoConsumer");
  Qub::SignalGlobalEvent(u"Global\\Kalvex.AutoConsumer");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(consumer, 0));
  // The first wait used up the signal. Had signalling turned the event into a manual-reset one,
  // this wait would succeed too.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(consumer, 0));
  CloseHandle(consumer);
}

TEST_F(NamedEventsTest, OtherAccountsMaySignalButNotTakeOver) {
  // The service creates a long-lived event with the shared descriptor.
  CSecurityDesc sd;
  ASSERT_TRUE(Qub::BuildGlobalEventSecurity(sd));
  CSecurityAttributes sa(sd);
  HANDLE service = CreateEventW(&sa, TRUE, FALSE, u"Global\\Kalvex.Shared");
  ASSERT_NE(nullptr, service);

  // Switched only after the service has created the event, so that the other account meets an
  // existing object with the shared descriptor.
  seam::SetProcessTokenIdentity(platform::security::TokenIdentity{1000, 1000, {}});
  Qub::SignalGlobalEvent(u"Global\\Kalvex.Shared");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(service, 0));
  HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kalvex.Shared");
  EXPECT_NE(nullptr, waiter);
  CloseHandle(waiter);
  // Each of these asks for more than 0x00100002 grants; the first two would let the account
  // rewrite the access list or the owner.
  for (ACCESS_MASK access : {WRITE_DAC, WRITE_OWNER, EVENT_ALL_ACCESS}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(nullptr, OpenEventW(access, FALSE, u"Global\\Kalvex.Shared"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  }
  seam::SetProcessTokenIdentity(platform::security::TokenIdentity{0, 0, {}});  // local system
  // Local system's entry grants full access, so the refusals above come from the identity and not
  // from the event.
  HANDLE full = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\Kalvex.Shared");
  EXPECT_NE(nullptr, full);
  CloseHandle(full);
  CloseHandle(service);
}

}  // namespace
