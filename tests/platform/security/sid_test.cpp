/*
 * SIDs are converted from text to binary and back, through both the Windows-style functions and
 * the CSid class, and the two routes must agree. Malformed texts must fail with one error code and
 * leave the output pointer alone. The well-known SIDs are then compared with their texts, and
 * copying and validation are tried on small and damaged buffers.
 */
#include "platform/security/sid.h"

#include <gtest/gtest.h>

#include "platform/com/memory.h"
#include "platform/com/unicode.h"

namespace {

std::string Narrow(const char16_t* text) { return platform::com::Utf16ToUtf8(text); }

TEST(Sid, ParsesAndFormatsTexts) {
  struct Case {
    const char16_t* text;
    const char16_t* formatted;
    DWORD length;
  };
  // The binary length is 8 bytes plus 4 for each sub-authority: S-1-5-32-544 has two and takes 16,
  // and the maximum of 15 takes 68. Formatting gives one canonical text, so a lower-case "s" and
  // the two-letter aliases do not come back. An authority too large for 32 bits is written as 12
  // hexadecimal digits.
  const Case cases[] = {
      {u"S-1-5-18", u"S-1-5-18", 12},
      {u"S-1-5-32-544", u"S-1-5-32-544", 16},
      {u"s-1-5-11", u"S-1-5-11", 12},
      {u"S-1-1-0", u"S-1-1-0", 12},
      {u"S-1-16-4096", u"S-1-16-4096", 12},
      {u"S-1-5", u"S-1-5", 8},
      {u"S-1-0x1000000000-7", u"S-1-0x001000000000-7", 12},
      {u"S-1-5-21-4294967295-1-2-1000", u"S-1-5-21-4294967295-1-2-1000", 28},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 68},
      {u"SY", u"S-1-5-18", 12},
      {u"BA", u"S-1-5-32-544", 16},
      {u"LW", u"S-1-16-4096", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.text, &sid));
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(c.length, GetLengthSid(sid));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::u16string(c.formatted), text);
    EXPECT_EQ(CSid::FromString(c.text).Sid(), c.formatted);
    // Both the text and the SID were allocated by the conversions, so each needs its own
    // LocalFree.
    LocalFree(text);
    LocalFree(sid);
  }
}

TEST(Sid, MalformedTextsAreInvalidSids) {
  // Several rows sit just past a limit: 4294967296 is 2^32, one more than a sub-authority holds;
  // 281474976710656 is 2^48, one more than the authority holds; and one row has 16
  // sub-authorities. Aliases are case-sensitive, so "sy" fails although "SY" works.
  const char16_t* cases[] = {
      u"",
      u"S",
      u"S-",
      u"S-1",
      u"S-1-",
      u"S-2-5-18",
      u"S-1-5-",
      u"S-1-5--18",
      u"S-1-5-18-",
      u"S-1-5-x",
      u"S-1-5-4294967296",
      u"S-1-281474976710656",
      u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      u"X-1-5-18",
      u" S-1-5-18",
      u"S-1-5-18 ",
      u"sy",
      u"ZZ",
      u"Administrators",
  };
  for (const char16_t* text : cases) {
    SCOPED_TRACE(Narrow(text));
    PSID sid = reinterpret_cast<PSID>(0x1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
    EXPECT_EQ(reinterpret_cast<PSID>(0x1), sid);  // untouched
    EXPECT_FALSE(CSid::FromString(text).IsValid());
  }
  // A null text is a bad argument, not a malformed SID, and gets a different code.
  EXPECT_FALSE(ConvertStringSidToSidW(nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Sid, WellKnownSidsAndComparison) {
  struct Case {
    CSid sid;
    const char16_t* text;
  };
  const Case cases[] = {
      {Sids::Self(), u"S-1-5-10"},          {Sids::AuthenticatedUsers(), u"S-1-5-11"},
      {Sids::System(), u"S-1-5-18"},        {Sids::Interactive(), u"S-1-5-4"},
      {Sids::NetworkService(), u"S-1-5-20"}, {Sids::Network(), u"S-1-5-2"},
      {Sids::Admins(), u"S-1-5-32-544"},    {Sids::World(), u"S-1-1-0"},
      {Sids::LowIntegrity(), u"S-1-16-4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    EXPECT_TRUE(c.sid.IsValid());
    EXPECT_EQ(c.text, c.sid.Sid());
    EXPECT_EQ(CSid::FromString(c.text), c.sid);
  }
  EXPECT_NE(Sids::System(), Sids::Admins());
  EXPECT_FALSE(EqualSid(const_cast<SID*>(Sids::System().GetPSID()), nullptr));

  BYTE small[8];
  // Eight bytes hold a SID without sub-authorities, but this one needs 16.
  EXPECT_FALSE(CopySid(sizeof small, small, const_cast<SID*>(Sids::Admins().GetPSID())));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  BYTE big[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(CopySid(sizeof big, big, const_cast<SID*>(Sids::Admins().GetPSID())));
  EXPECT_EQ(Sids::Admins(), CSid(static_cast<PSID>(big)));

  // An empty CSid and a damaged binary SID are not valid.
  EXPECT_FALSE(CSid().IsValid());
  EXPECT_EQ(u"", CSid().Sid());
  // These are the bytes of S-1-5-18 with the revision changed from 1 to 2, so only the revision
  // check can refuse them.
  BYTE damaged[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(IsValidSid(damaged));
  EXPECT_FALSE(CSid(static_cast<PSID>(damaged)).IsValid());
}

}  // namespace
