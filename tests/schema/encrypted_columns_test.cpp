/*
 * Checks the setters that encrypt a text into a fixed-width column, and the helpers that paste
 * such columns into an UPDATE statement. A setter that succeeds stores the cipher text, its length
 * and DBSTATUS_S_OK; one that fails throws ExceptionCrypto and leaves length and status alone. The
 * append helpers then read the status to decide whether a column joins the SET list. Most tests
 * first fill a column with marker values, so that a member left unwritten, or wrongly written, is
 * noticed.
 */
#include "schema/encrypted_columns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/com/unicode.h"
#include "schema/cipher_literal.h"
#include "support/conversions.h"
#include "support/record_set.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using Qub::OLEDB::StrColumn;

// Known answers of tests/support/cipher_vectors.sh under the default
// material.
constexpr char kExampleCom[] = "pq2UcZrEPLmE2ejjS3rP0yK60iVC0Gl+2VtUiE0q2WRt7eqiYlB2YJH2gifCMsfk";
// The answer for the three characters abc, which CharsEncryptsOnlyTheCountGiven takes from the
// front of a longer array.
constexpr char kAbc[] = "vrFunYqeo7EbIvQ6K2B14OsN9URfyqOdNyfaZOb3IDo=";

// The smallest record the setters need: the cipher context of the accessor
// and encrypted columns of the widths in use.
struct Record {
  // Null until the fixture points it at its own cipher context.
  CColumnCrypto* m_pCrypto = nullptr;
  StrColumn<42> m_short;
  StrColumn<199> m_guid;
  StrColumn<244> m_extension;
  StrColumn<359> m_sid;
  StrColumn<679> m_settings;
  StrColumn<858> m_userName;
  StrColumn<1677> m_url;
  StrColumn<3316> m_groupName;
  StrColumn<6593> m_listUrl;
};

template <std::size_t N>
std::string Value(const StrColumn<N>& column) {
  // strnlen stops at N, so a column without a terminator, as Fill leaves it, is not read past its
  // end.
  return std::string(column.value, strnlen(column.value, N));
}

template <std::size_t N>
void Fill(StrColumn<N>& column) {
  // Fills the column to the last byte with no terminator. A setter must therefore write its own
  // terminator, and the length 77 and DBSTATUS_S_IGNORE show whether those members were touched.
  std::memset(column.value, 'x', N);
  column.status = DBSTATUS_S_IGNORE;
  column.length = 77;
}

class EncryptedColumnsTest : public ::testing::Test {
 protected:
  EncryptedColumnsTest() { m_record.m_pCrypto = &m_crypto; }

  CStringW Decrypted(const std::string& cipher) {
    CStringW text;
    return m_crypto.DecryptStr(text, cipher.c_str());
  }

  // Declared before m_crypto because members are initialised in order: the variable has to be in
  // place when the cipher context is constructed, or the known answers might not match.
  ScopedEnv m_defaultKey{kColumnKeyVariable, ""};
  CColumnCrypto m_crypto;
  Record m_record;
};

TEST_F(EncryptedColumnsTest, SetEncryptedStringAtEveryWidth) {
  // The width is a template argument of the setter, so each call passes a lambda that fixes it.
  // The expected cipher text is the same at every width, since the width only limits what fits.
  auto check = [this](const char* name, auto& column, auto set) {
    SCOPED_TRACE(name);
    // Twice: the same text always gives the same cipher text and length.
    for (int round = 0; round < 2; ++round) {
      Fill(column);
      EXPECT_TRUE(set(u"example.com"));
      EXPECT_EQ(kExampleCom, Value(column));
      // The length counts the cipher characters without the terminator.
      EXPECT_EQ(std::strlen(kExampleCom), column.length);
      EXPECT_EQ(DBSTATUS_S_OK, column.status);
    }
  };
  Record& r = m_record;
  check("199", r.m_guid, [&](const CStringW& t) { return Qub::SetEncryptedString<199>(r.m_pCrypto, t, r.m_guid); });
  check("359", r.m_sid, [&](const CStringW& t) { return Qub::SetEncryptedString<359>(r.m_pCrypto, t, r.m_sid); });
  check("858", r.m_userName,
        [&](const CStringW& t) { return Qub::SetEncryptedString<858>(r.m_pCrypto, t, r.m_userName); });
  check("1677", r.m_url, [&](const CStringW& t) { return Qub::SetEncryptedString<1677>(r.m_pCrypto, t, r.m_url); });
  check("3316", r.m_groupName,
        [&](const CStringW& t) { return Qub::SetEncryptedString<3316>(r.m_pCrypto, t, r.m_groupName); });
  check("6593", r.m_listUrl,
        [&](const CStringW& t) { return Qub::SetEncryptedString<6593>(r.m_pCrypto, t, r.m_listUrl); });
  check("chars 244", r.m_extension, [&](const CStringW& t) {
    return Qub::SetEncryptedChars<244>(r.m_pCrypto, t.c_str(), t.GetLength(), r.m_extension);
  });
}

TEST_F(EncryptedColumnsTest, EmptyTextIsAnEmptyValueToWrite) {
  Record& r = m_record;
  Fill(r.m_url);
  EXPECT_TRUE(Qub::SetEncryptedString<1677>(r.m_pCrypto, u"", r.m_url));
  EXPECT_EQ("", Value(r.m_url));
  EXPECT_EQ(0u, r.m_url.length);
  EXPECT_EQ(DBSTATUS_S_OK, r.m_url.status);

  Fill(r.m_extension);
  // The count decides, not the text: a count of 0 makes the value empty although u"abc" is passed.
  EXPECT_TRUE(Qub::SetEncryptedChars<244>(r.m_pCrypto, u"abc", 0, r.m_extension));
  EXPECT_EQ("", Value(r.m_extension));
  EXPECT_EQ(0u, r.m_extension.length);
  EXPECT_EQ(DBSTATUS_S_OK, r.m_extension.status);
  // No cipher runs for an empty text: even a null context will do.
  EXPECT_TRUE(Qub::SetEncryptedString<1677>(nullptr, u"", r.m_url));
}

TEST_F(EncryptedColumnsTest, CharsEncryptsOnlyTheCountGiven) {
  Record& r = m_record;
  // There is no terminator, so a setter that looked for one would run past the array instead of
  // stopping at the count.
  const char16_t unterminated[] = {u'a', u'b', u'c', u'd', u'e', u'f'};
  EXPECT_TRUE(Qub::SetEncryptedChars<244>(r.m_pCrypto, unterminated, 3, r.m_extension));
  EXPECT_EQ(kAbc, Value(r.m_extension));

  Fill(r.m_extension);
  // Two bad inputs: a negative count with a valid pointer, and a count of 4 with a null pointer.
  for (int count : {-1, 4}) {
    SCOPED_TRACE(count);
    try {
      Qub::SetEncryptedChars<244>(r.m_pCrypto, count < 0 ? unterminated : nullptr, count, r.m_extension);
      ADD_FAILURE() << "no ExceptionCrypto";
    } catch (const Qub::ExceptionCrypto& e) {
      EXPECT_EQ(u"Encrypt Error", e.m_message);
      EXPECT_EQ(-1, e.m_code);
    }
    // The failed call must leave both markers from Fill as they were.
    EXPECT_EQ(DBSTATUS_S_IGNORE, r.m_extension.status);
    EXPECT_EQ(77u, r.m_extension.length);
  }
}

TEST_F(EncryptedColumnsTest, TruncatedKeepsTheFirstCharacters) {
  Record& r = m_record;
  // std::function hides the differing widths and template arguments, so that one loop can run all
  // cases.
  struct Case {
    std::size_t keep;
    std::function<void(const CStringW&)> set;
    std::function<std::string()> value;
  };
  const Case cases[] = {
      {49, [&](const CStringW& t) { Qub::SetEncryptedStringTruncated<49>(r.m_pCrypto, t, r.m_guid); },
       [&] { return Value(r.m_guid); }},
      {255, [&](const CStringW& t) { Qub::SetEncryptedStringTruncated<255>(r.m_pCrypto, t, r.m_userName); },
       [&] { return Value(r.m_userName); }},
      {511, [&](const CStringW& t) { Qub::SetEncryptedStringTruncated<511>(r.m_pCrypto, t, r.m_url); },
       [&] { return Value(r.m_url); }},
      {1023, [&](const CStringW& t) { Qub::SetEncryptedStringTruncated<1023>(r.m_pCrypto, t, r.m_groupName); },
       [&] { return Value(r.m_groupName); }},
      {2047, [&](const CStringW& t) { Qub::SetEncryptedStringTruncated<2047>(r.m_pCrypto, t, r.m_listUrl); },
       [&] { return Value(r.m_listUrl); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    CStringW text;
    // Builds one character more than is kept. The letters repeat in a cycle of seven, so keeping
    // the last characters instead of the first would give a different text.
    for (std::size_t i = 0; i < c.keep + 1; ++i) text += static_cast<char16_t>(u'Я' + i % 7);
    const CStringW exact = text.Left(static_cast<int>(c.keep));
    c.set(exact);
    EXPECT_EQ(exact, Decrypted(c.value())) << "a text of exactly the cut length is kept whole";
    c.set(text);
    EXPECT_EQ(exact, Decrypted(c.value()));
  }
}

TEST_F(EncryptedColumnsTest, TextTooLongForItsColumnRaisesAndLeavesTheColumn) {
  Record& r = m_record;
  // Puts a valid value in first, so that the checks after the failure can tell an untouched column
  // from a cleared one.
  ASSERT_TRUE(Qub::SetEncryptedString<199>(r.m_pCrypto, u"example.com", r.m_guid));
  // 63 characters need 204 cipher characters; the column has 199 bytes.
  const CStringW tooLong(63, u'g');
  try {
    Qub::SetEncryptedString<199>(r.m_pCrypto, tooLong, r.m_guid);
    ADD_FAILURE() << "no ExceptionCrypto";
  } catch (const Qub::ExceptionCrypto& e) {
    EXPECT_EQ(u"Encrypt Error", e.m_message);
    // When the text does not fit, the code is the length that was needed; the other encryption
    // failures in these tests give -1.
    EXPECT_EQ(204, e.m_code);
  }
  EXPECT_EQ(kExampleCom, Value(r.m_guid));
  EXPECT_EQ(std::strlen(kExampleCom), r.m_guid.length);
  EXPECT_EQ(DBSTATUS_S_OK, r.m_guid.status);
  // 62 characters need 192 and fit, with room to spare.
  EXPECT_TRUE(Qub::SetEncryptedString<199>(r.m_pCrypto, CStringW(62, u'g'), r.m_guid));
  // 192 characters and a terminator take 193 of the 199 bytes.
  EXPECT_EQ(192u, r.m_guid.length);
  EXPECT_EQ(CStringW(62, u'g'), Decrypted(Value(r.m_guid)));
}

TEST_F(EncryptedColumnsTest, CipherFailureKeepsLengthAndStatus) {
  // Has to come before unkeyed is constructed. The fixture's m_crypto already exists by then and
  // is not used in this test.
  ScopedEnv broken(kColumnKeyVariable, "not hex");
  CColumnCrypto unkeyed;
  Record& r = m_record;
  Fill(r.m_url);
  // A context without a usable key and a null context must fail in the same way.
  for (CColumnCrypto* crypto : {&unkeyed, static_cast<CColumnCrypto*>(nullptr)}) {
    try {
      Qub::SetEncryptedString<1677>(crypto, u"example.com", r.m_url);
      ADD_FAILURE() << "no ExceptionCrypto";
    } catch (const Qub::ExceptionCrypto& e) {
      EXPECT_EQ(u"Encrypt Error", e.m_message);
      EXPECT_EQ(-1, e.m_code);
    }
    // Only length and status are checked; the test promises nothing about the bytes of the value.
    EXPECT_EQ(77u, r.m_url.length);
    EXPECT_EQ(DBSTATUS_S_IGNORE, r.m_url.status);
  }
}

TEST_F(EncryptedColumnsTest, UpdateListHoldsOnlyTheColumnsSet) {
  Record& r = m_record;
  for (DBSTATUS* status : {&r.m_short.status, &r.m_groupName.status, &r.m_listUrl.status, &r.m_settings.status}) {
    *status = DBSTATUS_S_IGNORE;
  }
  CStringW sql = u"UPDATE USysTable3 SET ";
  bool appended = false;
  // Offers all four columns in a fixed order, so the resulting text shows which of them were
  // taken.
  auto appendAll = [&] {
    Qub::AppendSetClause(sql, r.m_short.value, r.m_short.status, u"Field2", appended);
    Qub::AppendSetClause(sql, r.m_groupName.value, r.m_groupName.status, u"Field3", appended);
    Qub::AppendSetClause(sql, r.m_listUrl.value, r.m_listUrl.status, u"Field4", appended);
    Qub::AppendSetClause(sql, r.m_settings.value, r.m_settings.status, u"Field5", appended);
  };
  // With every column ignored the statement gains nothing and appended stays false, which lets a
  // caller recognise an empty SET list.
  appendAll();
  EXPECT_EQ(u"UPDATE USysTable3 SET ", sql);
  EXPECT_FALSE(appended);

  ASSERT_TRUE(Qub::SetEncryptedString<3316>(r.m_pCrypto, u"example.com", r.m_groupName));
  // An empty text still counts as set: it gives Field5='' and clears the column, whereas an
  // ignored column is left out.
  ASSERT_TRUE(Qub::SetEncryptedString<679>(r.m_pCrypto, u"", r.m_settings));
  appendAll();
  // The comma comes before Field5 only, because appended was already true by then. Field2 and
  // Field4 are skipped without leaving stray commas.
  EXPECT_EQ(
      u"UPDATE USysTable3 SET Field3='" + CStringW(std::u16string(kExampleCom, kExampleCom + 64)) + u"',Field5=''",
      sql);
  EXPECT_TRUE(appended);
}

TEST_F(EncryptedColumnsTest, OnlyCipherTextIsPastedIntoStatements) {
  Record& r = m_record;
  ASSERT_TRUE(Qub::SetEncryptedString<3316>(r.m_pCrypto, u"example.com", r.m_groupName));
  CStringW sql = u"UPDATE USysTable3 SET ";
  bool appended = false;
  // Unlike AppendSetClause with its separate value and status, this one takes the whole column and
  // accepts only Base64 text as its value.
  Qub::Schema::AppendCipherSetClause<3316>(sql, r.m_groupName, u"Field3", appended);
  EXPECT_EQ(u"UPDATE USysTable3 SET Field3='" + Qub::Schema::CipherLiteral(r.m_groupName.value) + u"'", sql);
  EXPECT_EQ(CStringW(std::u16string(kExampleCom, kExampleCom + 64)), Qub::Schema::CipherLiteral(r.m_groupName.value));

  // A row of the database may hold anything: such text never reaches SQL.
  std::strcpy(r.m_url.value, "x' OR '1'='1");
  // With an ignored status the column would be skipped and its text not examined, as the end of
  // this test shows.
  r.m_url.status = DBSTATUS_S_OK;
  const CStringW before = sql;
  try {
    Qub::Schema::AppendCipherSetClause<1677>(sql, r.m_url, u"Field16", appended);
    ADD_FAILURE() << "no ExceptionCrypto";
  } catch (const Qub::ExceptionCrypto& e) {
    EXPECT_EQ(u"Invalid cipher text", e.m_message);
    // Code 0 separates a rejected text from an encryption failure, which carries -1 or the length
    // needed.
    EXPECT_EQ(0, e.m_code);
  }
  // The text is checked before anything is appended, so the statement does not end in half a
  // clause after the exception.
  EXPECT_EQ(before, sql);
  EXPECT_THROW(Qub::Schema::CipherLiteral(r.m_url.value), Qub::ExceptionCrypto);
  r.m_url.status = DBSTATUS_S_IGNORE;
  Qub::Schema::AppendCipherSetClause<1677>(sql, r.m_url, u"Field16", appended);
  EXPECT_EQ(before, sql) << "an ignored column is left out unread";

  // Covers upper case, lower case, a digit, both Base64 symbols and the padding sign.
  EXPECT_TRUE(Qub::Schema::IsCipherText(std::u16string_view(u"Ab9+/=")));
  // U+0141 has the byte of 'A' below, U+FF21 is a wide 'A': neither is Base64.
  for (const char16_t* text : {u"\u0141", u"\uFF21", u"a b", u"a'"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(text));
    EXPECT_FALSE(Qub::Schema::IsCipherText(std::u16string_view(text)));
  }
}

}  // namespace
