/*
 * Pins the column cipher to exact texts, so that a change in keys, padding or encoding shows as a
 * mismatch. Contexts take their keys from an environment setting, from raw material through
 * DeriveKeys, or from a password that SetPassword first decrypts with administrator material; each
 * route is checked by encrypting a known value and comparing the Base64 text. The fixture blanks
 * the setting before it builds its context, so tests that need other keys build or re-key a
 * context themselves. Other cases cover capacities, empty and damaged input, and the Base64 and
 * byte-reversal helpers.
 */
#include "support/column_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "support/database_settings.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

// Every known answer below comes from tests/support/cipher_vectors.sh (the
// openssl command line), never from this code.
constexpr char kInt0[] = "H6y6SPSK45m5EphyzjRiE9UIIagQEIVN";
constexpr char kInt1[] = "t8TSkT50pua1xvAL28rQwWwBcI/irPWV";
constexpr char kDouble0[] = "7pzSQg1HxM3zLwSDl0oJxdu4fXVP0Q32PO6ybRrEybE=";
constexpr char kByte1[] = "Dwcr3iJYNWj3cfVuA33dJlZCGPIUVPtC";
constexpr char kTextAbc[] = "vrFunYqeo7EbIvQ6K2B14OsN9URfyqOdNyfaZOb3IDo=";
constexpr char kInt0Material5[] = "J7lfMj+ixoYgEWRkfqPU7fEhMhk6TvUk";
constexpr BYTE kMaterial5[] = {0x01, 0x02, 0x03, 0x04, 0x05};
// Re-keying: the administrator material encrypts the password "Secret1".
constexpr BYTE kAdminKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Holds "Secret1" with its two-byte terminator, 16 bytes in all, encrypted under kAdminKey.
constexpr char kSettingsSecret1[] = "WkQOEXQ6C4wzVkwhTM9FCSKKAUHYxh4BJuMCRbpNHNAB9ya+NFF5cj==";
constexpr char kInt1Secret1[] = "wfZYTGZv2OCxISINEuhc7LDQUYmGVm9W";
constexpr char kExampleSecret1[] = "UouA9WA7IB2+zimtQO7n+1rFIOzickFPmgC43AJJj/07p5k69cfDi3tEtDf4sJNn";

// Cuts each UTF-16 unit to a char, which loses nothing here because Base64 text is pure ASCII.
std::string Narrow(const CStringW& text) { return std::string(text.begin(), text.end()); }

// Runs `operation`, which must throw ExceptionCrypto with `text` and `code`.
void ExpectCryptoError(const std::function<void()>& operation, const char16_t* text, LONG code) {
  try {
    operation();
    ADD_FAILURE() << "no ExceptionCrypto";
  } catch (const Qub::ExceptionCrypto& e) {
    EXPECT_EQ(CStringW(text), e.m_message);
    EXPECT_EQ(code, e.m_code);
  }
}

// Members are built in the order they are declared, so the setting is blank by the time m_crypto
// is constructed and takes its keys. Swapping the two would let a key from the real environment
// change the expected texts.
class ColumnCryptoTest : public ::testing::Test {
 protected:
  // Contexts keyed from the default material, whatever the environment says.
  ScopedEnv m_defaultKey{kColumnKeyVariable, ""};
  CColumnCrypto m_crypto;
};

TEST_F(ColumnCryptoTest, FixedSizeValuesMatchKnownAnswers) {
  // Each case pairs an encrypt call with a decrypt into a variable of the same type, so one loop
  // can serve the typed overloads. The capacity passed is the column width for the type: 45 for
  // four bytes, 42 for two, 52 for eight.
  struct Case {
    const char* name;
    std::function<int(CColumnCrypto&, char*)> encrypt;
    std::function<bool(CColumnCrypto&, const char*)> decryptsBack;
    const char* expected;
  };
  auto intCase = [](const char* name, LONG value, const char* expected) {
    return Case{name, [value](CColumnCrypto& c, char* out) { return c.EncryptInt(&value, out, 45); },
                [value](CColumnCrypto& c, const char* text) {
                  LONG back = 0;
                  return c.Decrypt(text, back) == value;
                },
                expected};
  };
  auto shortCase = [](const char* name, SHORT value, const char* expected) {
    return Case{name, [value](CColumnCrypto& c, char* out) { return c.EncryptShort(&value, out, 42); },
                [value](CColumnCrypto& c, const char* text) {
                  SHORT back = 0;
                  return c.Decrypt(text, back) == value;
                },
                expected};
  };
  auto doubleCase = [](const char* name, double value, const char* expected) {
    return Case{name, [value](CColumnCrypto& c, char* out) { return c.EncryptDouble(&value, out, 52); },
                [value](CColumnCrypto& c, const char* text) {
                  // Starts at a value no case expects, so the 0.0 case cannot pass on a variable
                  // that was never written.
                  double back = -7;
                  return c.Decrypt(text, back) == value;
                },
                expected};
  };
  const Case cases[] = {
      intCase("int 0", 0, kInt0),
      intCase("int 1", 1, kInt1),
      intCase("int -1", -1, "6rKEaWxFg1qFYoC9x6j0flLAl0E4ag1N"),
      intCase("int 0x12345678", 0x12345678, "MRuVDsMI2XNDnJGMJw0riKehiPWpGPp4"),
      shortCase("short 5", 5, "F2Ncmco/9S6H0LUMBQquxyWGOO6o3HTb"),
      shortCase("short -2", -2, "+ahNUWJCV+Orb5aShzhFFBjs9E6/Y/YU"),
      doubleCase("double 0.0", 0.0, kDouble0),
      doubleCase("double 1.5", 1.5, "AZ0KXeM+PcTC31PXymg/fppRUI/AiJXmz/pKOk6rdTc="),
      {"byte 1",
       [](CColumnCrypto& c, char* out) {
         const BYTE b = 1;
         return c.EncryptByte(&b, out);
       },
       [](CColumnCrypto& c, const char* text) {
         BYTE back = 0;
         return c.Decrypt(text, back) == 1;
       },
       kByte1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice, to show the same value always gives the same text.
    for (int round = 0; round < 2; ++round) {
      // Room for the widest value, a double; the x filling makes the string comparison depend on
      // the terminator that the encrypt call writes.
      char out[52];
      std::memset(out, 'x', sizeof out);
      const int length = c.encrypt(m_crypto, out);
      EXPECT_EQ(c.expected, std::string(out));
      EXPECT_EQ(static_cast<int>(std::strlen(c.expected)), length);
      EXPECT_TRUE(c.decryptsBack(m_crypto, out));
    }
  }
}

TEST_F(ColumnCryptoTest, TextsMatchKnownAnswers) {
  struct Case {
    const char* name;
    std::u16string text;
    const char* expected;
  };
  const Case cases[] = {
      {"one block with the terminator", u"abc", kTextAbc},
      {"a host", u"example.com", "pq2UcZrEPLmE2ejjS3rP0yK60iVC0Gl+2VtUiE0q2WRt7eqiYlB2YJH2gifCMsfk"},
      {"Cyrillic", u"Привет, мир", "uLAzEoPPiNhDmZxVyZiAsXIDNZBPgyLdmba5SF4mdPBpajCSYhYqUw5OB+IMImds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStringW cipher;
    const int length = m_crypto.EncryptStr(c.text, cipher);
    EXPECT_EQ(c.expected, Narrow(cipher));
    // The terminator is encrypted too: "abc" is 2 * (3 + 1) = 8 bytes, which gives 44 characters.
    EXPECT_EQ(static_cast<int>(CColumnCrypto::CipherTextLength(2 * (c.text.size() + 1))), length);
    CStringW back = u"old";
    EXPECT_EQ(c.text, m_crypto.DecryptStr(back, c.expected));
    EXPECT_EQ(c.text, back);
  }
}

TEST(ColumnCryptoWidths, FollowTheColumnsOfTheSchema) {
  struct Case {
    std::uint64_t plainBytes;
    std::uint64_t cipherLength;
    std::uint64_t width;
  };
  // A row can be traced by hand: 100 bytes pad to 104, 16 more bytes make 120, and Base64 turns
  // every 3 bytes into 4 characters, giving 160. A multiple of 8 still gains a block, so 8 bytes
  // become 16 + 16 = 32 and then 44 characters.
  const Case cases[] = {
      {1, 32, 41},     {2, 32, 42},     {4, 32, 45},     {8, 44, 52},        {100, 160, 199},    {128, 204, 244},
      {200, 300, 359}, {400, 568, 679}, {512, 716, 858}, {1024, 1400, 1677}, {2048, 2764, 3316}, {4096, 5496, 6593},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plainBytes);
    EXPECT_EQ(c.cipherLength, CColumnCrypto::CipherTextLength(c.plainBytes));
    EXPECT_EQ(c.width, CColumnCrypto::TextWidth(c.plainBytes));
    EXPECT_LT(c.cipherLength, c.width);
  }
}

TEST_F(ColumnCryptoTest, CapacityMustHoldTheTextAndItsTerminator) {
  const LONG value = 0;
  struct Case {
    DWORD capacity;
    int result;
    const char* output;
  };
  // The text for 0 has 32 characters, so 33 is the smallest capacity that works. At 31 and 32 the
  // call returns 0 and leaves an empty string instead of a cut one.
  for (const Case c : {Case{31, 0, ""}, Case{32, 0, ""}, Case{33, 32, kInt0}, Case{45, 32, kInt0}}) {
    SCOPED_TRACE(c.capacity);
    char out[46];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(c.result, m_crypto.EncryptInt(&value, out, c.capacity));
    EXPECT_EQ(c.output, std::string(out, std::strlen(c.output)));
    EXPECT_EQ(0, out[std::strlen(c.output)]);
    EXPECT_EQ('x', out[c.capacity]) << "written past the capacity";
  }
  char untouched = 'x';
  EXPECT_EQ(0, m_crypto.EncryptInt(&value, &untouched, 0));
  EXPECT_EQ('x', untouched);
}

TEST_F(ColumnCryptoTest, EmptyInputs) {
  CStringW output = u"kept";
  // An empty text is not encrypted: the result is 0 and the output keeps its content. Decrypting
  // an empty or null text gives an empty text without an error.
  EXPECT_EQ(0, m_crypto.EncryptStr(u"", output));
  EXPECT_EQ(u"kept", output);
  EXPECT_EQ(u"", m_crypto.DecryptStr(output, ""));
  output = u"kept";
  EXPECT_EQ(u"", m_crypto.DecryptStr(output, nullptr));

  LONG value = 42;
  // A fixed-size variable has no empty value, so the same inputs throw here. A code of 0 rather
  // than -1 tells a missing text from one that failed to decrypt, and value is left at 42.
  ExpectCryptoError([&] { m_crypto.Decrypt("", value); }, u"Decrypt Error", 0);
  ExpectCryptoError([&] { m_crypto.Decrypt(nullptr, value); }, u"Decrypt Error", 0);
  EXPECT_EQ(42, value);

  char out[45] = "x";
  // A null source and a zero size both throw and leave the output an empty string, so a caller
  // that catches the error does not go on with old text.
  ExpectCryptoError([&] { m_crypto.EncryptBytes(nullptr, out, 4, sizeof out); }, u"Encrypt Error", -1);
  EXPECT_EQ(0, out[0]);
  out[0] = 'x';
  ExpectCryptoError([&] { m_crypto.EncryptBytes(&value, out, 0, sizeof out); }, u"Encrypt Error", -1);
  EXPECT_EQ(0, out[0]);
}

TEST_F(ColumnCryptoTest, BadCipherTextThrowsAndLeavesTheDestination) {
  CColumnCrypto other;
  ASSERT_EQ(1, other.DeriveKeys(kMaterial5, sizeof kMaterial5));
  std::string damaged = kInt0;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    LONG code;
  };
  // Code -1 marks text that did not decrypt. A positive code is the size of a value that decrypted
  // but does not fit the 4-byte variable, here 8.
  const Case cases[] = {
      {"one character changed", damaged, -1},
      {"cut short", std::string(kInt0, 20), -1},
      {"a lone character left over", std::string(kInt0) + "A", -1},
      {"plain text", "hello", -1},
      {"other keys", kInt0Material5, -1},
      {"an 8-byte value", kDouble0, 8},
      {"a text of 8 bytes", kTextAbc, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard after the variable shows that nothing is written past it.
    struct {
      LONG value = 0x5A5A5A5A;
      LONG guard = 0x77777777;
    } destination;
    ExpectCryptoError([&] { m_crypto.Decrypt(c.text.c_str(), destination.value); }, u"Decrypt Error", c.code);
    EXPECT_EQ(0x5A5A5A5A, destination.value);
    EXPECT_EQ(0x77777777, destination.guard);
  }
  CStringW output = u"kept";
  ExpectCryptoError([&] { m_crypto.DecryptStr(output, damaged.c_str()); }, u"DecryptStr Error", -1);
  ExpectCryptoError([&] { other.DecryptStr(output, kTextAbc); }, u"DecryptStr Error", -1);
  EXPECT_EQ(u"kept", output);

  // A shorter value fills only the first bytes of the variable.
  LONG wide = 0x11223344;
  // kByte1 holds the single byte 1, and on a little-endian machine that replaces the lowest byte,
  // 0x44, and leaves 0x112233 above it.
  EXPECT_EQ(0x11223301, m_crypto.Decrypt(kByte1, wide));
}

TEST_F(ColumnCryptoTest, SkipsCharactersOutsideTheAlphabet) {
  // A space, a line break and an equals sign go in after the eighth character, and padding that
  // the text does not need goes at the end. An equals sign therefore does not end the decoding.
  const std::string spaced = std::string(kInt1, 8) + " \r\n=" + std::string(kInt1 + 8) + "==";
  LONG value = 0;
  EXPECT_EQ(1, m_crypto.Decrypt(spaced.c_str(), value));
}

TEST_F(ColumnCryptoTest, FiveBytesOfMaterialSplitOneOneThree) {
  ASSERT_EQ(1, m_crypto.DeriveKeys(kMaterial5, sizeof kMaterial5));
  EXPECT_TRUE(m_crypto.IsReady());
  const LONG zero = 0;
  char out[45];
  m_crypto.EncryptInt(&zero, out, sizeof out);
  EXPECT_STREQ(kInt0Material5, out);
  // The new keys replace the default ones, so a text written under the default material no longer
  // decrypts.
  LONG value = 9;
  ExpectCryptoError([&] { m_crypto.Decrypt(kInt0, value); }, u"Decrypt Error", -1);
}

TEST_F(ColumnCryptoTest, SetPasswordKeysFromTheDecryptedPassword) {
  // SetPassword decrypts the settings text with the administrator material and keys the context
  // from the password found there. kInt1Secret1 would not come out if the administrator material
  // itself stayed in use.
  ASSERT_EQ(1, m_crypto.SetPassword(kSettingsSecret1, kAdminKey, sizeof kAdminKey));
  const LONG one = 1;
  char out[45];
  m_crypto.EncryptInt(&one, out, sizeof out);
  EXPECT_STREQ(kInt1Secret1, out);
  CStringW cipher;
  m_crypto.EncryptStr(u"example.com", cipher);
  EXPECT_EQ(kExampleSecret1, Narrow(cipher));

  // Round trip: what this cipher writes as the settings text re-keys a new
  // context to the keys of the password.
  const std::u16string password = u"Пароль-2";
  CColumnCrypto writer;
  ASSERT_EQ(1, writer.DeriveKeys(kAdminKey, sizeof kAdminKey));
  char settings[1024];
  // Written with the terminator, 2 * (8 + 1) = 18 bytes, while the expected context below is keyed
  // from the 16 bytes of the characters alone. SetPassword must drop the terminator before it
  // derives keys, or the two texts would differ.
  ASSERT_GT(writer.EncryptBytes(password.c_str(), settings, 2 * (password.size() + 1), sizeof settings), 0);
  CColumnCrypto expected;
  ASSERT_EQ(1, expected.DeriveKeys(reinterpret_cast<const BYTE*>(password.data()), 2 * password.size()));
  CColumnCrypto rekeyed;
  ASSERT_EQ(1, rekeyed.SetPassword(settings, kAdminKey, sizeof kAdminKey));
  CStringW a;
  CStringW b;
  expected.EncryptStr(u"example.com", a);
  rekeyed.EncryptStr(u"example.com", b);
  EXPECT_EQ(a, b);
}

TEST_F(ColumnCryptoTest, SetPasswordFailsWithZero) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<BYTE> admin;
  };
  std::string damaged = kSettingsSecret1;
  // The table keeps a pointer into damaged, so the change must come first and the string must
  // outlive the cases.
  damaged[3] = damaged[3] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"damaged settings text", damaged.c_str(), std::vector<BYTE>(std::begin(kAdminKey), std::end(kAdminKey))},
      {"other administrator key", kSettingsSecret1, std::vector<BYTE>(16, 0x42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CColumnCrypto crypto;
    EXPECT_EQ(0, crypto.SetPassword(c.settings, c.admin.data(), static_cast<DWORD>(c.admin.size())));
  }
  CColumnCrypto crypto;
  EXPECT_EQ(0, crypto.SetPassword(kSettingsSecret1, nullptr, 16));
}

TEST_F(ColumnCryptoTest, SetPasswordFromTheRegistry) {
  TempDir dir;
  ScopedEnv registry("KALVEX_REGISTRY", dir.File("registry.db"));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::u16string path = platform::com::Utf8ToUtf16(dir.File("kalvex.db"));
  std::vector<BYTE> blob(std::rbegin(kAdminKey), std::rend(kAdminKey));  // the registry holds it reversed
  std::vector<BYTE> settings(kSettingsSecret1, kSettingsSecret1 + sizeof kSettingsSecret1);
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                          static_cast<DWORD>(2 * (path.size() + 1))));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, u"Settings", 0, REG_BINARY, settings.data(), static_cast<DWORD>(settings.size())));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())));
  RegCloseKey(key);

  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  const Qub::DatabaseSettings loaded = Qub::GetDatabaseSettings();
  ASSERT_TRUE(loaded.m_adminKey.has_value());
  // The loaded key must be back in its forward order here; with the reversed bytes the settings
  // text would not decrypt and the result would be 0.
  ASSERT_EQ(1, m_crypto.SetPassword(loaded.m_settingsText.c_str(), loaded.m_adminKey->data(), loaded.m_adminKeySize));
  const LONG one = 1;
  char out[45];
  m_crypto.EncryptInt(&one, out, sizeof out);
  EXPECT_STREQ(kInt1Secret1, out);
}

// A malformed setting does not throw from the constructor: the context exists but is not ready,
// and its calls throw until DeriveKeys gives it keys. The first two rows show that a blank setting
// acts like the bytes 7E 00.
TEST(ColumnCryptoDefaultKey, ComesFromTheSetting) {
  struct Case {
    const char* name;
    const char* setting;
    const char* int0;  // null: the context is not keyed
  };
  const Case cases[] = {
      {"unset", "", kInt0},
      {"the bytes 7E 00", "7E00", kInt0},
      {"five bytes", "0102030405", kInt0Material5},
      {"odd number of digits", "7E0", nullptr},
      {"not hexadecimal", "7G00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv setting(kColumnKeyVariable, c.setting);
    CColumnCrypto crypto;
    const LONG zero = 0;
    char out[45] = "x";
    if (c.int0 == nullptr) {
      EXPECT_FALSE(crypto.IsReady());
      ExpectCryptoError([&] { crypto.EncryptInt(&zero, out, sizeof out); }, u"Encrypt Error", -1);
      EXPECT_EQ(0, out[0]);
      char untouched = 'x';
      ExpectCryptoError([&] { crypto.EncryptInt(&zero, &untouched, 0); }, u"Encrypt Error", -1);
      EXPECT_EQ('x', untouched) << "no room, not even for the empty output";
      LONG value = 5;
      ExpectCryptoError([&] { crypto.Decrypt(kInt0, value); }, u"Decrypt Error", -1);
      // Keying it explicitly makes it usable.
      ASSERT_EQ(1, crypto.DeriveKeys(kMaterial5, sizeof kMaterial5));
      crypto.EncryptInt(&zero, out, sizeof out);
      EXPECT_STREQ(kInt0Material5, out);
    } else {
      EXPECT_TRUE(crypto.IsReady());
      crypto.EncryptInt(&zero, out, sizeof out);
      EXPECT_STREQ(c.int0, out);
    }
  }
}

TEST_F(ColumnCryptoTest, LongTextGrowsTheBuffersAndFitsItsColumn) {
  std::u16string text;
  // With the terminator, 2047 characters make 4096 bytes, the last row of the width table. Every
  // third character is Cyrillic: the text starts Ж, b, c, Ж.
  for (int i = 0; i < 2047; ++i) text += static_cast<char16_t>(i % 3 == 0 ? u'Ж' : u'a' + i % 26);
  CStringW cipher;
  const int length = m_crypto.EncryptStr(text, cipher);
  EXPECT_EQ(5496, length);
  EXPECT_EQ(static_cast<std::size_t>(length), cipher.size());
  EXPECT_LT(length, 6593);
  const std::string narrow = Narrow(cipher);
  CStringW back;
  EXPECT_EQ(text, m_crypto.DecryptStr(back, narrow.c_str()));
  // The same value again, after the buffers grew: same text.
  CStringW again;
  m_crypto.EncryptStr(text, again);
  EXPECT_EQ(cipher, again);
  const LONG one = 1;
  char out[45];
  m_crypto.EncryptInt(&one, out, sizeof out);
  EXPECT_STREQ(kInt1, out);
}

TEST(ColumnCryptoBase64, StandardAlphabetWithPadding) {
  struct Case {
    const char* plain;
    const char* text;
  };
  // The rows cover each remainder of the length divided by 3: one byte over gives two equals
  // signs, two give one, none gives none. The last row is 62, 63, 62, 63 in groups of six bits,
  // which reaches the two characters that differ in the URL alphabet.
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t size = std::strlen(c.plain);
    char text[16] = {};
    ASSERT_EQ(std::strlen(c.text), Qub::internal::Base64Length(size));
    Qub::internal::Base64Encode(reinterpret_cast<const BYTE*>(c.plain), size, text);
    EXPECT_STREQ(c.text, text);
    BYTE back[16];
    ASSERT_EQ(static_cast<int>(size), Qub::internal::Base64Decode(c.text, std::strlen(c.text), back, sizeof back));
    EXPECT_EQ(0, std::memcmp(back, c.plain, size));
  }
  // Zm9v decodes to three bytes and back holds two, so the call returns -1 rather than a partial
  // count. Five characters carry 30 bits, which is three bytes and 6 bits that cannot form
  // another.
  BYTE back[2];
  EXPECT_EQ(-1, Qub::internal::Base64Decode("Zm9v", 4, back, sizeof back)) << "output too small";
  EXPECT_EQ(-1, Qub::internal::Base64Decode("Zm9vY", 5, back, sizeof back)) << "six bits left over";
}

TEST(ReverseBytes, SwapsFirstWithLast) {
  struct Case {
    std::vector<BYTE> in;
    std::vector<BYTE> out;
  };
  const Case cases[] = {{{}, {}}, {{7}, {7}}, {{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}};
  // Each case is copied because the reversal works in place. The empty row passes a size of 0, and
  // with three bytes the middle one stays where it is.
  for (Case c : cases) {
    ReverseBytes(c.in.data(), c.in.size());
    EXPECT_EQ(c.out, c.in);
  }
}

}  // namespace
