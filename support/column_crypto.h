// The deterministic column cipher. Every encrypted column of the
// configuration tables holds
//   Base64(R(E1(R(E2(R(E3(plain)))))))
// where Ek is single DES in CBC mode (IV of zeros, PKCS #5 padding) under
// key k, R reverses the byte order, and the Base64 text uses the standard
// alphabet with "=" padding and no line breaks. The same plain value under
// the same key material always gives the same text, which is what lets SQL
// compare a stored column with a freshly encrypted literal. Stored databases
// depend on every byte of this form.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/com/atlstr.h"
#include "platform/crypto/wincrypt.h"
#include "support/exceptions.h"

static_assert(std::endian::native == std::endian::little,
              "the plain forms of the column cipher are little-endian memory images");

// Environment variable with the key material a new cipher context is keyed
// with before SetPassword, as hexadecimal digits (two per byte). When it is
// unset or empty the material is the two bytes 7E 00, the material every
// installation has used so far.
inline constexpr char kColumnKeyVariable[] = "KALVEX_COLUMN_DEFAULT_KEY";

// Reverses the order of `size` bytes in place.
void ReverseBytes(BYTE* buffer, std::size_t size);

// One cipher context: a provider, three DES keys and the work and text
// buffers, which only grow, so that once they are large enough no
// operation allocates. Not thread-safe: one context serves one thread at a
// time. Errors are Qub::ExceptionCrypto with the texts "Encrypt Error",
// "DecryptStr Error" and "Decrypt Error".
class CColumnCrypto {
 public:
  // Acquires the provider and keys the context from the default key
  // material (kColumnKeyVariable). Throws nothing: when this fails the
  // context stays unkeyed and every cipher operation fails.
  CColumnCrypto();
  ~CColumnCrypto();
  CColumnCrypto(const CColumnCrypto&) = delete;
  CColumnCrypto& operator=(const CColumnCrypto&) = delete;

  // Replaces the three keys by the keys of `material` (null only with size
  // 0), split into parts of size/3, size/3 and the rest bytes; key k is
  // derived from the MD5 value of part k. Returns 1, or 0 when a provider
  // call fails; the context is then not ready and refuses every cipher
  // operation until it is keyed again. Throws nothing.
  int DeriveKeys(const BYTE* material, DWORD size);

  // Re-keys the context from the registry's key material: the keys of the
  // administrator material decrypt `settingsText` (zero-terminated Base64)
  // to the password, whose UTF-16 code units (without the terminator) are
  // the material of the new keys. Returns 1, or 0 when a step fails (the
  // context may then hold the administrator keys or none). Throws nothing.
  // The material and the password are neither kept nor logged.
  int SetPassword(const char* settingsText, const BYTE* adminKey, DWORD adminKeySize);

  // True when the last DeriveKeys succeeded.
  bool IsReady() const { return m_ready; }

  // Encrypts `plainSize` bytes into `output` (an 8-bit buffer of `capacity`
  // bytes) as zero-terminated Base64 text and returns its length. When the
  // text and its terminator do not fit, the output is left empty (when
  // `capacity` is not 0) and the result is 0. Throws "Encrypt Error" (code
  // -1) for missing plain bytes or output and when the cipher fails; the
  // output is left empty then (when `capacity` is not 0).
  int EncryptBytes(const void* plain, char* output, DWORD plainSize, DWORD capacity);
  // The same for the fixed-size forms. Callers pass the width of their
  // column: 45 for a 32-bit integer, 42 for a 16-bit one, 52 for a double or
  // DATE. EncryptByte writes into a column of width 45.
  int EncryptInt(const LONG* value, char* output, DWORD capacity);
  int EncryptShort(const SHORT* value, char* output, DWORD capacity);
  int EncryptDouble(const double* value, char* output, DWORD capacity);
  int EncryptByte(const BYTE* value, char* output);

  // Encrypts the UTF-16 text and its terminating zero, widens the Base64
  // text into `output` and returns its length. An empty text returns 0 and
  // leaves `output` as it was. Throws "Encrypt Error" as EncryptBytes does;
  // `output` is then unchanged.
  int EncryptStr(std::u16string_view text, CStringW& output);

  // Encrypts the UTF-16 text and a terminating zero (not read from after
  // the text: the cipher adds it) into the 8-bit `output` of `capacity`
  // bytes, as EncryptBytes does with those bytes; the same results and
  // errors. An empty text is encrypted as the terminator alone.
  int EncryptText(std::u16string_view text, char* output, DWORD capacity);

  // Decodes `length` characters of Base64 `text` (characters outside the
  // alphabet, "=" among them, are skipped) into `work` and decrypts them
  // there. `work` must hold at least `length` bytes. Returns the plain
  // size, or -1 when the text is not valid cipher text of these keys.
  int DecryptBytes(const char* text, DWORD length, BYTE* work);

  // Sets `output` to the decrypted UTF-16 text up to its first zero (or the
  // end of the plain data) and returns it. An empty or null `text` gives an
  // empty string. Throws "DecryptStr Error" (code -1 or 0) when the text
  // does not decrypt to at least one byte; `output` is then unchanged.
  CStringW& DecryptStr(CStringW& output, const char* text);

  // Decrypts one fixed-size value into `destination` and returns it. Plain
  // data shorter than T fills its first bytes only. Throws "Decrypt Error"
  // when the text is empty (code 0), does not decrypt (code -1 or 0), or
  // holds more plain bytes than T (code: their count); `destination` is
  // left untouched then.
  template <class T>
  T& Decrypt(const char* text, T& destination) {
    static_assert(std::is_trivially_copyable_v<T>, "Decrypt fills a fixed-size value");
    DecryptFixed(text, &destination, sizeof(T));
    return destination;
  }

  // Base64 characters (without terminator) of the cipher text of
  // `plainSize` plain bytes: 4 x ceil((8 x floor(plainSize / 8) + 24) / 3).
  static constexpr std::uint64_t CipherTextLength(std::uint64_t plainSize) {
    return 4 * ((plainSize / 8 * 8 + 24 + 2) / 3);
  }
  // The text buffer EncryptStr uses for `plainSize` plain bytes:
  // floor((plainSize + 24) x 1.6 + 1), room for the text and its terminator.
  // The widths of the encrypted columns of the schema follow this rule.
  static constexpr std::uint64_t TextWidth(std::uint64_t plainSize) { return (plainSize + 24) * 8 / 5 + 1; }

 private:
  BYTE* WorkFor(std::uint64_t size);
  int EncryptWork(DWORD plainSize, char* output, DWORD capacity);
  void DecryptFixed(const char* text, void* destination, std::size_t size);
  void DestroyKeys();

  HCRYPTPROV m_provider = 0;
  HCRYPTKEY m_keys[3] = {0, 0, 0};
  HCRYPTHASH m_hash = 0;
  DWORD m_workCapacity = 0;
  std::unique_ptr<BYTE[]> m_work;  // m_workCapacity + 24 bytes
  std::vector<char> m_text;        // Base64 output of EncryptStr
  bool m_ready = false;
};

namespace Qub::internal {

// The Base64 coding of the column cipher, reachable for tests and the
// benchmark. Encode writes Base64Length(size) characters, no terminator.
constexpr std::uint64_t Base64Length(std::uint64_t size) { return 4 * ((size + 2) / 3); }
void Base64Encode(const BYTE* data, std::size_t size, char* text);
// Decodes `length` characters, skipping those outside the alphabet, into
// at most `capacity` bytes. Returns the byte count, or -1 when the output
// does not fit or the characters leave a group of one (6 bits, no byte).
int Base64Decode(const char* text, std::size_t length, BYTE* data, std::size_t capacity);

}  // namespace Qub::internal
