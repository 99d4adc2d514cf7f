/*
 * Tests the COM base functions that need no object map: GUID text, BSTR, dates, error objects,
 * text conversion and variants. The tests are independent, but the thread's error object is state
 * shared by code on the same thread, so the test that sets it also takes it away. Most cases sit
 * at the edge of a range or format, and several outputs start with a wrong value so that an
 * untouched one is noticed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/com/com.h"

namespace {

TEST(Guid, TextRoundTripAndBadText) {
  constexpr GUID g = MakeGuid("1cf2b120-547d-101b-8e65-08002b2bd119");
  EXPECT_EQ(u"{1CF2B120-547D-101B-8E65-08002B2BD119}", platform::com::GuidText(g));
  GUID parsed;
  EXPECT_EQ(S_OK, CLSIDFromString(u"{1CF2B120-547D-101B-8E65-08002B2BD119}", &parsed));
  EXPECT_EQ(g, parsed);
  // Among these are a text one digit short, one with x in place of a dash and one ending in G,
  // which is not a hex digit.
  for (const char16_t* bad : {u"", u"{1CF2B120-547D-101B-8E65-08002B2BD11}", u"{1CF2B120x547D-101B-8E65-08002B2BD119}",
                              u"{1CF2B120-547D-101B-8E65-08002B2BD11G}"}) {
    // Starts from a valid value, so GUID_NULL afterwards shows that a failed parse clears its
    // output.
    parsed = g;
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &parsed));
    EXPECT_EQ(GUID_NULL, parsed);
  }
  GUID a, b;
  ASSERT_EQ(S_OK, CoCreateGuid(&a));
  ASSERT_EQ(S_OK, CoCreateGuid(&b));
  EXPECT_NE(a, b);
  // The top four bits of Data3 hold the GUID version; 4 marks a random one.
  EXPECT_EQ(0x4000, a.Data3 & 0xF000);
}

TEST(Bstr, LengthPrefixAndNullIsEmpty) {
  // The length is given, so the embedded null counts as a character: 4 units, 8 bytes. The
  // terminator follows at index 4.
  BSTR s = SysAllocStringLen(u"ab\0c", 4);
  EXPECT_EQ(4u, SysStringLen(s));
  EXPECT_EQ(8u, SysStringByteLen(s));
  EXPECT_EQ(0, s[4]);
  SysFreeString(s);
  EXPECT_EQ(0u, SysStringLen(nullptr));
  CComBSTR b(u"x");
  b.Append(u"yz");
  EXPECT_EQ(u"xyz", b.View());
}

TEST(Date, CalendarConversions) {
  struct Case {
    const char* name;
    SYSTEMTIME st;
    double date;
  };
  // The third SYSTEMTIME field is the day of the week and the fourth the day. In a negative date
  // the whole part counts days back, but the fraction still runs forward from midnight: -1.25 is
  // one day before 30 December 1899, at 06:00.
  const Case cases[] = {
      {"epoch", {1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
      {"before epoch", {1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
      {"2000 noon", {2000, 1, 6, 1, 12, 0, 0, 0}, 36526.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DATE d = 99;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d));
    EXPECT_DOUBLE_EQ(c.date, d);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
    EXPECT_EQ(c.st.wYear, back.wYear);
    EXPECT_EQ(c.st.wMonth, back.wMonth);
    EXPECT_EQ(c.st.wDay, back.wDay);
    EXPECT_EQ(c.st.wHour, back.wHour);
    EXPECT_EQ(c.st.wDayOfWeek, back.wDayOfWeek);
  }
  // 2001 is not a leap year, so 29 February must be refused.
  SYSTEMTIME bad{2001, 2, 0, 29, 0, 0, 0, 0};
  DATE d;
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 0.2 / 86400, &st));  // rounds to the next day
  // Date 1.0 is midnight on 31 December 1899. The input lies 0.2 seconds before it, and cutting
  // off instead of rounding would give the 30th at 23 hours.
  EXPECT_EQ(31, st.wDay);
  EXPECT_EQ(0, st.wHour);
}

TEST(ErrorInfo, ThreadObjectIsHandedOverOnce) {
  ASSERT_EQ(S_OK, platform::com::SetThreadError(u"src", u"desc"));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  CComBSTR d;
  info->GetDescription(&d);
  EXPECT_EQ(u"desc", d.View());
  info->Release();
  // The first call took the object off the thread and passed its reference to the caller, so a
  // second call finds nothing.
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &info));
  EXPECT_EQ(nullptr, info);
}

TEST(ErrorInfo, CreatedObjectReportsEveryField) {
  CComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(S_OK, CreateErrorInfo(&create));
  constexpr GUID kGuid = MakeGuid("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
  create->SetGUID(kGuid);
  create->SetSource(const_cast<LPOLESTR>(u"src"));
  create->SetDescription(const_cast<LPOLESTR>(u"desc"));
  create->SetHelpContext(17);
  CComPtr<IErrorInfo> info;
  // The fields are written through one interface and read through another of the same object.
  ASSERT_EQ(S_OK, create.QueryInterface(&info));
  GUID guid = GUID_NULL;
  CComBSTR source, description, helpFile;
  DWORD context = 0;
  EXPECT_EQ(S_OK, info->GetGUID(&guid));
  EXPECT_EQ(S_OK, info->GetSource(&source));
  EXPECT_EQ(S_OK, info->GetDescription(&description));
  EXPECT_EQ(S_OK, info->GetHelpFile(&helpFile));
  EXPECT_EQ(S_OK, info->GetHelpContext(&context));
  EXPECT_EQ(kGuid, guid);
  EXPECT_EQ(u"src", source.View());
  EXPECT_EQ(u"desc", description.View());
  EXPECT_EQ(nullptr, helpFile.m_str);  // never set: a null text
  EXPECT_EQ(17u, context);
  EXPECT_EQ(E_INVALIDARG, info->GetSource(nullptr));
  EXPECT_EQ(E_INVALIDARG, info->GetGUID(nullptr));
  void* other = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, info->QueryInterface(IID_ISupportErrorInfo, &other));
  EXPECT_EQ(nullptr, other);
}

TEST(ComError, MessageForms) {
  EXPECT_EQ(std::u16string(u"Unspecified error"), _com_error(E_FAIL).ErrorMessage());
  // Codes of this kind are numbered from 0x80040200, so 0x80040203 becomes 3. The next code has no
  // known text and is shown in hex.
  EXPECT_EQ(std::u16string(u"IDispatch error #3"), _com_error(MakeHResult(0x80040203)).ErrorMessage());
  EXPECT_EQ(std::u16string(u"Unknown error 0x80001234"), _com_error(MakeHResult(0x80001234)).ErrorMessage());
  // Built from a bare result code, the error carries no error object to take a source from.
  EXPECT_TRUE(!_com_error(E_FAIL).Source());
}

TEST(Text, FormatAndUtf8) {
  EXPECT_EQ(u"a=ж 7 0x1f", FormatWide("a=%s %d 0x%x", u"ж", 7, 0x1F));
  std::u16string out;
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_FALSE(platform::com::Utf8ToUtf16Strict("\xC3\x28", out));
  EXPECT_FALSE(platform::com::Utf8ToUtf16Strict("\xC0\xAF", out));  // overlong
  EXPECT_TRUE(platform::com::Utf8ToUtf16Strict("\xF0\x9F\x98\x80", out));
  // A character above U+FFFF takes four bytes in UTF-8 and a surrogate pair in UTF-16.
  EXPECT_EQ(2u, out.size());
  EXPECT_EQ("\xF0\x9F\x98\x80", platform::com::Utf16ToUtf8(out));
  CStringW s(u"a-b-c");
  // Replace returns the number of matches. The inserted text must not be searched again, or the
  // new dashes would match without end.
  EXPECT_EQ(2, s.Replace(u"-", u"--"));
  EXPECT_EQ(u"a--b--c", s);
}

TEST(Text, Utf8OfLongTexts) {
  // Texts of more than one block of 16, with the first non-ASCII character
  // in, at the end of and after the ASCII blocks.
  const std::u16string ascii(37, u'a');
  struct Case {
    const char* name;
    std::u16string text;
    std::string utf8;
  };
  // In the last case a lone surrogate has no UTF-8 form and comes out as U+FFFD, the bytes EF BF
  // BD.
  const Case cases[] = {
      {"ASCII only", ascii, std::string(37, 'a')},
      {"Cyrillic after the blocks", ascii + u"ж", std::string(37, 'a') + "\xD0\xB6"},
      {"Cyrillic inside the first block", u"ab\u0436" + ascii, "ab\xD0\xB6" + std::string(37, 'a')},
      {"pair after 16", std::u16string(16, u'a') + u"\U0001F600", std::string(16, 'a') + "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", ascii + u'\xD800', std::string(37, 'a') + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf8, platform::com::Utf16ToUtf8(c.text));
  }
}

TEST(Variant, ChangeTypeAndCopy) {
  CComVariant text(u"42");
  ASSERT_EQ(S_OK, text.ChangeType(VT_I4));
  EXPECT_EQ(42, text.lVal);
  CComVariant big(1e12);
  // 1e12 is beyond the 32-bit maximum of 2147483647, which is an overflow; text that is no number,
  // as below, is a type mismatch.
  EXPECT_EQ(DISP_E_OVERFLOW, big.ChangeType(VT_I4));
  CComVariant junk(u"x1");
  EXPECT_EQ(DISP_E_TYPEMISMATCH, junk.ChangeType(VT_R8));

  // The ends of the 64-bit range: 2^63 itself does not fit, although the
  // largest 64-bit integer rounds to it as a double.
  struct Case {
    const char* name;
    double value;
    HRESULT hr;
    LONGLONG expected;
  };
  // The cases are neighbouring doubles: the step is 1024 just below 2^63 and 2048 just beyond
  // -2^63. The range is lopsided, so -2^63 converts and 2^63 does not.
  const Case cases[] = {
      {"2^63", 9223372036854775808.0, DISP_E_OVERFLOW, 0},
      {"largest double below 2^63", 9223372036854774784.0, S_OK, 9223372036854774784LL},
      {"-2^63", -9223372036854775808.0, S_OK, std::numeric_limits<LONGLONG>::min()},
      {"below -2^63", -9223372036854777856.0, DISP_E_OVERFLOW, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComVariant v(c.value);
    EXPECT_EQ(c.hr, v.ChangeType(VT_I8));
    // After an overflow there is no converted value to compare, so llVal is read only on success.
    if (c.hr == S_OK) {
      EXPECT_EQ(c.expected, v.llVal);
    }
  }
  CComVariant copy(CComVariant(u"keep"));
  EXPECT_EQ(u"keep", std::u16string(copy.bstrVal));
}

}  // namespace
