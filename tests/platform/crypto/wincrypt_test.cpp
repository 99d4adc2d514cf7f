/*
 * Checks MD5-derived DES keys in CBC mode against fixed cipher texts, then the rules around them:
 * chaining between calls, buffer sizes, damaged input and wrong arguments. The fixture opens one
 * provider for each test, and KeyFrom turns a string into a key through a short-lived hash. The
 * keys collect in the fixture, which destroys them before it releases the provider. Encryption and
 * decryption work in place, with one size variable that carries the input length in and the output
 * length out.
 */
#include "platform/crypto/wincrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Known answers of `openssl enc -des-cbc -K <key> -iv 0000000000000000`
// with the key the first 8 bytes of `openssl dgst -md5` of the hashed data.
struct Vector {
  const char* name;
  const char* hashed;
  const char* plain;
  const char* cipherHex;
};
// Padding always adds 1 to 8 bytes, so lengths 0 and 7 give 8 bytes of cipher text while 8 and 9
// give 16. The rows for 8 and 9 bytes share their first 16 hex digits, because the first CBC block
// depends only on the key, the IV and the first 8 bytes.
constexpr Vector kVectors[] = {
    {"empty message: one block of padding", "abc", "", "91450c5636a5fd3e"},
    {"seven bytes: one byte of padding", "abc", "Kalvex!", "a8738c64b2da4a02"},
    {"one block: a whole block of padding", "abc", "Kalvex!!", "8049a8cacf40d21ceb2488b4100a7337"},
    {"nine bytes: chained into the second block", "abc", "Kalvex!!1", "8049a8cacf40d21c33b43ef528466beb"},
    {"key from a hash of no data", "", "Kalvex!!", "4369491367b844cf2233a4c692d03642"},
};

// Writes two lowercase digits for each byte, high half first, so the byte 0x4b becomes "4b".
std::string Hex(const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

class CryptoApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CryptAcquireContextW(&m_provider, u"", MS_DEF_PROV_W, PROV_RSA_FULL, 0)); }
  void TearDown() override {
    // Keys go before the provider they were made from. Both steps are checked, so a test that
    // destroys one of these keys itself would fail here.
    for (HCRYPTKEY key : m_keys) EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(m_provider, 0));
  }

  // Hashes the bytes with MD5 and derives a DES key from the result. The key belongs to the
  // fixture, so callers must not destroy it. The checks are EXPECT and not ASSERT because an
  // ASSERT can only be used in a function that returns void.
  HCRYPTKEY KeyFrom(const std::string& hashed) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(m_provider, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(
        CryptHashData(hash, reinterpret_cast<const BYTE*>(hashed.data()), static_cast<DWORD>(hashed.size()), 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptDeriveKey(m_provider, CALG_DES, hash, CRYPT_EXPORTABLE, &key));
    // The key does not need its hash any more, so the hash can go before the key is first used.
    EXPECT_TRUE(CryptDestroyHash(hash));
    m_keys.push_back(key);
    return key;
  }

  HCRYPTPROV m_provider = 0;
  // Keys that TearDown destroys. A test that derives a key without KeyFrom has to add it here.
  std::vector<HCRYPTKEY> m_keys;
};

TEST_F(CryptoApiTest, FinalCallsMatchKnownAnswersAndRoundTrip) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const HCRYPTKEY key = KeyFrom(v.hashed);
    const std::string plain = v.plain;
    // Twice: the final call resets the chaining state, so the second
    // message starts from the zero IV again.
    for (int round = 0; round < 2; ++round) {
      // Has room for the longest cipher text in the table, 16 bytes, since the result overwrites
      // the plain text.
      BYTE buffer[32] = {};
      plain.copy(reinterpret_cast<char*>(buffer), plain.size());
      DWORD size = static_cast<DWORD>(plain.size());
      // On return size holds the padded length, for example 16 for 9 bytes of text. The decryption
      // below takes it as its input length and sets it back to 9.
      ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer, &size, sizeof buffer));
      EXPECT_EQ(v.cipherHex, Hex(buffer, size));
      ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer, &size));
      EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(buffer), size));
    }
  }
}

TEST_F(CryptoApiTest, NonFinalCallsChainIntoTheFinalOne) {
  const HCRYPTKEY key = KeyFrom("abc");
  BYTE buffer[16] = {'K', 'a', 'l', 'v', 'e', 'x', '!', '!', '1'};
  DWORD size = 8;
  // A call that is not final adds no padding, so 8 bytes fit a buffer of exactly 8 and the block
  // is kept as the chaining value for the next call.
  ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, buffer, &size, 8));
  size = 1;
  // The last single byte is padded to a full block. Both blocks together must equal the known
  // answer for nine bytes encrypted in one call.
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer + 8, &size, 8));
  EXPECT_EQ("8049a8cacf40d21c33b43ef528466beb", Hex(buffer, 16));

  size = 8;
  ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, buffer, &size));
  size = 8;
  // Only the final call removes padding, so the second block shrinks from 8 bytes to 1 and the
  // text is 8 + 1 = 9 bytes long.
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer + 8, &size));
  EXPECT_EQ(1u, size);
  EXPECT_EQ("Kalvex!!1", std::string(reinterpret_cast<char*>(buffer), 9));

  // Without padding the length must be a multiple of 8, and 5 is not.
  size = 5;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, buffer, &size, sizeof buffer));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_LEN), GetLastError());
}

TEST_F(CryptoApiTest, SizeProbeAndShortBuffer) {
  const HCRYPTKEY key = KeyFrom("abc");
  struct Probe {
    DWORD plain;
    DWORD cipher;
  };
  // The cipher length is the plain length rounded up to the next multiple of 8, and a full block
  // more when it already is one: 7 gives 8, 8 gives 16, 16 gives 24.
  for (const Probe p : {Probe{0, 8}, Probe{1, 8}, Probe{7, 8}, Probe{8, 16}, Probe{15, 16}, Probe{16, 24}}) {
    SCOPED_TRACE(p.plain);
    DWORD size = p.plain;
    // With no data pointer the call only reports the size needed. The buffer length of 0 is no
    // error then.
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &size, 0));
    EXPECT_EQ(p.cipher, size);
  }
  BYTE buffer[16] = {'K', 'a', 'l', 'v', 'e', 'x', '!', '!'};
  DWORD size = 8;
  // One byte less than the 16 needed. The call must fail, report 16 in size and leave the plain
  // text as it was, so that the caller can try again with a larger buffer.
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, buffer, &size, 15));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(16u, size);
  EXPECT_EQ("4b616c76657821210000000000000000", Hex(buffer, 16));
  // The failed call left the chaining state alone.
  size = 8;
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer, &size, 16));
  // The retry matches the known answer for a first message, which it would not if the failed call
  // had moved the chaining value.
  EXPECT_EQ("8049a8cacf40d21ceb2488b4100a7337", Hex(buffer, size));
}

TEST_F(CryptoApiTest, DecryptRefusesDamagedCipherText) {
  const HCRYPTKEY key = KeyFrom("abc");
  const HCRYPTKEY other = KeyFrom("abd");
  struct Case {
    const char* name;
    HCRYPTKEY key;
    std::vector<BYTE> cipher;
  };
  // The known cipher text of "Kalvex!!" under the key from "abc": one block of text and one of
  // padding.
  const std::vector<BYTE> good = {0x80, 0x49, 0xa8, 0xca, 0xcf, 0x40, 0xd2, 0x1c,
                                  0xeb, 0x24, 0x88, 0xb4, 0x10, 0x0a, 0x73, 0x37};
  std::vector<BYTE> flipped = good;
  // A single changed bit in the last block scrambles the whole block when it is decrypted, and the
  // padding with it.
  flipped[15] ^= 1;
  // CBC carries no checksum, so in the rows with whole blocks the damage shows only through bad
  // padding. A new row of that kind needs bytes whose decrypted padding really is broken.
  const Case cases[] = {
      {"no data", key, {}},
      {"not whole blocks", key, std::vector<BYTE>(good.begin(), good.begin() + 12)},
      {"last byte changed", key, flipped},
      {"other key", other, good},
      {"plain bytes", key, std::vector<BYTE>(16, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decryption works in place, so it gets a copy and the table row stays as it is.
    std::vector<BYTE> data = c.cipher;
    DWORD size = static_cast<DWORD>(data.size());
    EXPECT_FALSE(CryptDecrypt(c.key, 0, TRUE, 0, data.data(), &size));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    // Every failed final call resets the chaining state.
    std::vector<BYTE> again = good;
    size = 16;
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, again.data(), &size));
    EXPECT_EQ(8u, size);
  }
}

TEST_F(CryptoApiTest, RefusesWrongArguments) {
  // Starts as a value other than 0, so the check below shows that the refused call cleared it.
  HCRYPTPROV provider = 7;
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, u"Other Provider", PROV_RSA_FULL, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError());
  EXPECT_EQ(0u, provider);
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, MS_DEF_PROV_W, 24, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_PROV_TYPE), GetLastError());
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
  // Both flags are accepted here, with an empty container name and no provider name.
  for (DWORD flags : {CRYPT_NEWKEYSET, CRYPT_VERIFYCONTEXT}) {
    ASSERT_TRUE(CryptAcquireContextW(&provider, u"", nullptr, PROV_RSA_FULL, flags));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
  }

  HCRYPTHASH hash = 0;
  // A cipher is no hash algorithm, and further down a hash algorithm is refused as the type of a
  // key.
  EXPECT_FALSE(CryptCreateHash(m_provider, CALG_DES, 0, 0, &hash));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
  EXPECT_FALSE(CryptCreateHash(0, CALG_MD5, 0, 0, &hash));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
  ASSERT_TRUE(CryptCreateHash(m_provider, CALG_MD5, 0, 0, &hash));
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptDeriveKey(m_provider, CALG_MD5, hash, 0, &key));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
  // The upper 16 bits of the flags carry the key length in bits, here the 56 of DES.
  ASSERT_TRUE(CryptDeriveKey(m_provider, CALG_DES, hash, CRYPT_EXPORTABLE | (56u << 16), &key));
  // Derived without KeyFrom, so it is added by hand for TearDown to destroy.
  m_keys.push_back(key);
  // The value is fixed once a key was derived from it.
  const BYTE more = 1;
  EXPECT_FALSE(CryptHashData(hash, &more, 1, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());

  // A handle of another kind is refused, not used.
  DWORD size = 0;
  BYTE buffer[8] = {};
  EXPECT_FALSE(CryptEncrypt(static_cast<HCRYPTKEY>(hash), 0, TRUE, 0, buffer, &size, sizeof buffer));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
  EXPECT_FALSE(CryptDecrypt(0, 0, TRUE, 0, buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
  // The key must survive this refused call, because TearDown still expects to destroy it.
  EXPECT_FALSE(CryptDestroyHash(static_cast<HCRYPTHASH>(key)));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
  // The hash is still a valid handle after all the refused calls that were given it.
  EXPECT_TRUE(CryptDestroyHash(hash));
}

}  // namespace
