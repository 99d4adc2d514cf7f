/*
 * Turns plain values into the Base64 cipher text of the encrypted columns and back, using three
 * DES keys held in a provider context. The Encrypt methods lead to EncryptWork and the Decrypt
 * methods to DecryptBytes; both transform the data in place in the shared buffer m_work, so each
 * call overwrites what the last one left there. Keys come from DeriveKeys, called by the
 * constructor with default material and by SetPassword twice, first with the administrator's
 * material and then with the password it unlocks. Until a derivation succeeds, m_ready is false
 * and the cipher refuses to work.
 */
#include "support/column_crypto.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kInitialWorkCapacity = 2048;
constexpr DWORD kWorkSlack = 24;  // three passes add at most 8 bytes each
// Enough for EncryptStr on texts of up to 49 characters: with the zero they take 100 bytes, and
// TextWidth(100) is 199. Longer texts make the buffer grow.
constexpr std::size_t kInitialTextSize = 200;
constexpr DWORD kByteColumnWidth = 45;
// Sizes beyond this are refused, so that no size or text length can wrap.
constexpr std::uint64_t kMaxPlainSize = 0x3FFFFFFF;

// The position of a character is its 6-bit value, and the decode table is built from this same
// string. A changed order would make stored columns unreadable.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, "=" included, keep -1, the mark by which Base64Decode skips
// them.
constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

// The output is emptied first, when it has room for that.
[[noreturn]] void ThrowEncryptError(char* output, DWORD capacity, LONG code) {
  if (output != nullptr && capacity != 0) output[0] = 0;
  throw Qub::ExceptionCrypto(u"Encrypt Error", code);
}

// Returns -1 for anything that is not a hexadecimal digit, which DefaultKeyMaterial takes as a bad
// setting.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key material of a new context: the setting when it is given, else the
// bytes 7E 00. False when the setting is not an even number of hexadecimal
// digits of at most sizeof(buffer) bytes.
bool DefaultKeyMaterial(BYTE (&buffer)[64], DWORD& size) {
  const char* setting = std::getenv(kColumnKeyVariable);
  if (setting == nullptr || *setting == 0) {
    buffer[0] = 0x7E;
    buffer[1] = 0x00;
    size = 2;
    return true;
  }
  const std::size_t digits = std::strlen(setting);
  // Checked before the loop, so that buffer[i] stays within its 64 bytes (128 digits). The setting
  // "0A1F" gives the bytes 0A 1F and size 2.
  if (digits % 2 != 0 || digits / 2 > sizeof buffer) return false;
  for (std::size_t i = 0; i < digits / 2; ++i) {
    const int high = HexDigit(setting[2 * i]);
    const int low = HexDigit(setting[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    buffer[i] = static_cast<BYTE>(high * 16 + low);
  }
  size = static_cast<DWORD>(digits / 2);
  return true;
}

}  // namespace

void ReverseBytes(BYTE* buffer, std::size_t size) {
  if (buffer != nullptr) std::reverse(buffer, buffer + size);
}

namespace Qub::internal {

// The caller provides Base64Length(size) characters. Three bytes form a 24-bit group that is cut
// into four 6-bit indexes: 01 02 03 becomes 0, 16, 8, 3 and so "AQID".
void Base64Encode(const BYTE* data, std::size_t size, char* text) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *text++ = kAlphabet[(group >> 18) & 63];
    *text++ = kAlphabet[(group >> 12) & 63];
    *text++ = kAlphabet[(group >> 6) & 63];
    *text++ = kAlphabet[group & 63];
  }
  // The missing bytes count as zero bits and "=" fills the group up to four characters: 01 alone
  // gives "AQ==", 01 02 gives "AQI=".
  if (size - i == 1) {
    const std::uint32_t group = std::uint32_t{data[i]} << 16;
    *text++ = kAlphabet[(group >> 18) & 63];
    *text++ = kAlphabet[(group >> 12) & 63];
    *text++ = '=';
    *text++ = '=';
  } else if (size - i == 2) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *text++ = kAlphabet[(group >> 18) & 63];
    *text++ = kAlphabet[(group >> 12) & 63];
    *text++ = kAlphabet[(group >> 6) & 63];
    *text++ = '=';
  }
}

int Base64Decode(const char* text, std::size_t length, BYTE* data, std::size_t capacity) {
  std::size_t written = 0;
  std::uint32_t group = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const signed char value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      // written never exceeds capacity, so the unsigned subtraction cannot wrap.
      if (capacity - written < 3) return -1;
      data[written++] = static_cast<BYTE>(group >> 16);
      data[written++] = static_cast<BYTE>(group >> 8);
      data[written++] = static_cast<BYTE>(group);
      group = 0;
      count = 0;
    }
  }
  if (count == 1) return -1;
  if (count > 1) {
    // Moves an incomplete group to where a full one would stand. "AQ" leaves the value 16 with
    // count 2; shifted by 12 bits it is 0x10000, whose top byte is the single result 01.
    group <<= 6 * (4 - count);
    const std::size_t tail = static_cast<std::size_t>(count - 1);
    if (capacity - written < tail) return -1;
    data[written++] = static_cast<BYTE>(group >> 16);
    if (tail == 2) data[written++] = static_cast<BYTE>(group >> 8);
  }
  return written > 0x7FFFFFFF ? -1 : static_cast<int>(written);
}

}  // namespace Qub::internal

CColumnCrypto::CColumnCrypto() : m_text(kInitialTextSize, 0) {
  // Opens the existing key container first and creates it only when that fails.
  if (!CryptAcquireContextW(&m_provider, u"", MS_DEF_PROV_W, PROV_RSA_FULL, 0) &&
      !CryptAcquireContextW(&m_provider, u"", MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    m_provider = 0;
    return;
  }
  m_work.reset(new (std::nothrow) BYTE[kInitialWorkCapacity + kWorkSlack]);
  if (m_work == nullptr) return;
  m_workCapacity = kInitialWorkCapacity;
  BYTE material[64];
  DWORD size = 0;
  // With an unusable setting no key is derived and the context stays unkeyed, rather than falling
  // back to the built-in bytes.
  if (DefaultKeyMaterial(material, size)) DeriveKeys(material, size);
}

CColumnCrypto::~CColumnCrypto() {
  DestroyKeys();
  if (m_provider != 0) CryptReleaseContext(m_provider, 0);
  if (m_hash != 0) CryptDestroyHash(m_hash);
}

// Handles are set to zero after release, so the method can run again, from a later DeriveKeys or
// the destructor, without destroying a key twice.
void CColumnCrypto::DestroyKeys() {
  for (HCRYPTKEY& key : m_keys) {
    if (key != 0) CryptDestroyKey(key);
    key = 0;
  }
}

int CColumnCrypto::DeriveKeys(const BYTE* material, DWORD size) {
  // Cleared first, so that each early return leaves a context that refuses to work.
  m_ready = false;
  if (material == nullptr && size != 0) return 0;
  // The last part takes the remainder: 10 bytes split into 3, 3 and 4 at offsets 0, 3 and 6. With
  // 2 bytes a third is 0, so the first two parts are empty and the last holds both bytes.
  const DWORD third = size / 3;
  const DWORD offsets[3] = {0, third, 2 * third};
  const DWORD lengths[3] = {third, third, size - 2 * third};
  DestroyKeys();
  for (int i = 0; i < 3; ++i) {
    const bool derived = CryptCreateHash(m_provider, CALG_MD5, 0, 0, &m_hash) &&
                         CryptHashData(m_hash, lengths[i] == 0 ? nullptr : material + offsets[i], lengths[i], 0) &&
                         CryptDeriveKey(m_provider, CALG_DES, m_hash, CRYPT_EXPORTABLE, &m_keys[i]);
    // The hash is released in every round, also after a failure, so m_hash is 0 again whenever
    // this method returns.
    if (m_hash != 0) CryptDestroyHash(m_hash);
    m_hash = 0;
    if (!derived) return 0;
  }
  m_ready = true;
  return 1;
}

int CColumnCrypto::SetPassword(const char* settingsText, const BYTE* adminKey, DWORD adminKeySize) {
  // The administrator keys are needed only to read settingsText; the second derivation below
  // replaces them.
  if (DeriveKeys(adminKey, adminKeySize) == 0) return 0;
  CStringW password;
  try {
    DecryptStr(password, settingsText);
  } catch (const Qub::ExceptionCrypto&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The password is key material: it leaves no copy behind in this context.
  const DWORD plainBytes = static_cast<DWORD>(password.size() * sizeof(char16_t));
  // The split works on bytes, not characters: a password of 5 characters is 10 bytes, so its first
  // part ends in the middle of the second character.
  const int result = DeriveKeys(reinterpret_cast<const BYTE*>(password.data()), plainBytes);
  std::fill(password.begin(), password.end(), u'\0');
  // DecryptStr left the decrypted password in the work buffer, so that is wiped too, slack
  // included.
  if (m_work != nullptr) std::fill(m_work.get(), m_work.get() + m_workCapacity + kWorkSlack, BYTE{0});
  return result;
}

// Growing does not keep the old contents, so callers ask for the buffer before they fill it, and
// earlier pointers into it become invalid. The new block is allocated before the old one is given
// up; if that throws, buffer and capacity still match.
BYTE* CColumnCrypto::WorkFor(std::uint64_t size) {
  if (size > m_workCapacity || m_work == nullptr) {
    std::unique_ptr<BYTE[]> grown(new BYTE[size + kWorkSlack]);
    m_work = std::move(grown);
    m_workCapacity = static_cast<DWORD>(size);
  }
  return m_work.get();
}

// Expects the plain bytes at the start of m_work, put there by the caller through WorkFor.
int CColumnCrypto::EncryptWork(DWORD plainSize, char* output, DWORD capacity) {
  if (!m_ready) ThrowEncryptError(output, capacity, -1);
  BYTE* work = m_work.get();
  DWORD size = plainSize;
  // Key 3 is applied first and key 1 last; DecryptBytes undoes this in the opposite order. Each
  // pass pads to the next multiple of 8, adding a full block when the size already is one: 4 bytes
  // become 8, 16 and 24, hence 32 Base64 characters.
  for (int i = 2; i >= 0; --i) {
    if (!CryptEncrypt(m_keys[i], 0, TRUE, 0, work, &size, size + 8)) ThrowEncryptError(output, capacity, -1);
    ReverseBytes(work, size);
  }
  const std::uint64_t length = Qub::internal::Base64Length(size);
  // The extra 1 is the terminating zero. Too small a buffer is reported by 0 and not by an
  // exception, so callers have to check the result.
  if (length + 1 > capacity) {
    if (capacity != 0) output[0] = 0;
    return 0;
  }
  Qub::internal::Base64Encode(work, size, output);
  output[length] = 0;
  return static_cast<int>(length);
}

int CColumnCrypto::EncryptBytes(const void* plain, char* output, DWORD plainSize, DWORD capacity) {
  if (plain == nullptr || plainSize == 0 || output == nullptr || plainSize > kMaxPlainSize) {
    ThrowEncryptError(output, capacity, -1);
  }
  // The cipher works in place, so it gets a copy and the caller's value stays as it was.
  std::memcpy(WorkFor(plainSize), plain, plainSize);
  return EncryptWork(plainSize, output, capacity);
}

int CColumnCrypto::EncryptInt(const LONG* value, char* output, DWORD capacity) {
  return EncryptBytes(value, output, sizeof(LONG), capacity);
}

int CColumnCrypto::EncryptShort(const SHORT* value, char* output, DWORD capacity) {
  return EncryptBytes(value, output, sizeof(SHORT), capacity);
}

// The bytes of the double are encrypted, not its numeric value: 0.0 and -0.0 compare equal but
// give different cipher text.
int CColumnCrypto::EncryptDouble(const double* value, char* output, DWORD capacity) {
  return EncryptBytes(value, output, sizeof(double), capacity);
}

// Takes no capacity, so output must have room for 45 bytes. One plain byte fills 32 characters and
// the terminator.
int CColumnCrypto::EncryptByte(const BYTE* value, char* output) {
  return EncryptBytes(value, output, sizeof(BYTE), kByteColumnWidth);
}

int CColumnCrypto::EncryptText(std::u16string_view text, char* output, DWORD capacity) {
  // Computed in 64 bits and checked before the cast to DWORD below, so a huge length cannot wrap
  // to a small one.
  const std::uint64_t plainSize = (std::uint64_t{text.size()} + 1) * sizeof(char16_t);
  if (output == nullptr || plainSize > kMaxPlainSize) ThrowEncryptError(output, capacity, -1);
  BYTE* work = WorkFor(plainSize);
  if (!text.empty()) std::memcpy(work, text.data(), plainSize - sizeof(char16_t));
  // A string_view need not be followed by a zero, so the terminator is written here as two bytes.
  // It is part of the cipher text, and without it the result would not match stored columns.
  work[plainSize - 2] = 0;
  work[plainSize - 1] = 0;
  return EncryptWork(static_cast<DWORD>(plainSize), output, capacity);
}

int CColumnCrypto::EncryptStr(std::u16string_view text, CStringW& output) {
  // Differs from EncryptText, which encrypts an empty text as its terminator: here nothing is
  // written, so output may still hold an earlier value.
  if (text.empty()) return 0;
  const std::uint64_t plainSize = (std::uint64_t{text.size()} + 1) * sizeof(char16_t);
  if (plainSize > kMaxPlainSize) ThrowEncryptError(nullptr, 0, -1);
  const std::uint64_t width = TextWidth(plainSize);
  if (m_text.size() < width) m_text.resize(width, 0);
  const int length = EncryptText(text, m_text.data(), static_cast<DWORD>(width));
  if (length < 1) return length;
  output.resize(static_cast<std::size_t>(length));
  // Base64 is plain ASCII, so each character widens to one UTF-16 unit of the same value.
  for (int i = 0; i < length; ++i) output[i] = static_cast<char16_t>(static_cast<unsigned char>(m_text[i]));
  return length;
}

int CColumnCrypto::DecryptBytes(const char* text, DWORD length, BYTE* work) {
  if (!m_ready || text == nullptr || work == nullptr) return -1;
  // Four characters decode to at most three bytes, so a work buffer as long as the text is enough.
  const int decoded = Qub::internal::Base64Decode(text, length, work, length);
  if (decoded < 0) return -1;
  DWORD size = static_cast<DWORD>(decoded);
  // Mirrors EncryptWork: the reversal comes before each decryption, and the keys run from first to
  // last. Every pass strips its padding, so 24 bytes shrink to 16, 8 and then 4 for a LONG.
  for (int i = 0; i < 3; ++i) {
    ReverseBytes(work, size);
    if (!CryptDecrypt(m_keys[i], 0, TRUE, 0, work, &size)) return -1;
  }
  return static_cast<int>(size);
}

CStringW& CColumnCrypto::DecryptStr(CStringW& output, const char* text) {
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length == 0) {
    output.clear();
    return output;
  }
  if (length > kMaxPlainSize) throw Qub::ExceptionCrypto(u"DecryptStr Error", -1);
  const int size = DecryptBytes(text, static_cast<DWORD>(length), WorkFor(length));
  if (size < 1) throw Qub::ExceptionCrypto(u"DecryptStr Error", size);
  const BYTE* work = m_work.get();
  // An odd last byte is ignored, and the count stops at the first zero unit or the end of the
  // data, so a missing terminator does not lead past the plain bytes.
  const std::size_t units = static_cast<std::size_t>(size) / 2;
  std::size_t count = 0;
  while (count < units && (work[2 * count] | work[2 * count + 1]) != 0) ++count;
  output.resize(count);
  std::memcpy(output.data(), work, count * sizeof(char16_t));
  return output;
}

void CColumnCrypto::DecryptFixed(const char* text, void* destination, std::size_t size) {
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  // Unlike in DecryptStr, an empty column is an error here, as a fixed-size value has no empty
  // form.
  if (length == 0) throw Qub::ExceptionCrypto(u"Decrypt Error", 0);
  if (length > kMaxPlainSize) throw Qub::ExceptionCrypto(u"Decrypt Error", -1);
  const int plain = DecryptBytes(text, static_cast<DWORD>(length), WorkFor(length));
  if (plain < 1) throw Qub::ExceptionCrypto(u"Decrypt Error", plain);
  // Database content may be longer than the variable it is read into.
  if (static_cast<std::size_t>(plain) > size) throw Qub::ExceptionCrypto(u"Decrypt Error", plain);
  // Copies only the bytes that were stored. A 2-byte value read into a LONG replaces its two low
  // bytes and leaves the upper two as the caller set them.
  std::memcpy(destination, m_work.get(), static_cast<std::size_t>(plain));
}
