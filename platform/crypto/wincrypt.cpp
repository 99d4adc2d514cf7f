/*
 * Hands out heap objects as integer handles and runs MD5 hashing and DES-CBC on them through
 * Nettle. Data goes into a hash object, the first key derivation finishes that hash and keeps its
 * value, and the resulting key then encrypts or decrypts the caller's buffer in place. A key
 * carries its chaining block from call to call, so the blocks of one message must be passed in
 * order and closed by a final call. Entry points check handles and arguments before they do any
 * work, and report the outcome through the thread's last error.
 */
#include "platform/crypto/wincrypt.h"

#include <nettle/cbc.h>
#include <nettle/des.h>
#include <nettle/md5.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr DWORD kBlock = DES_BLOCK_SIZE;

// Each object starts with a tag of its kind, so that a handle of another
// kind is refused instead of being used. A destroyed handle must not be
// passed again: its memory is freed.
enum class Tag : std::uint32_t { kDead = 0, kProvider = 0x50524F56, kHash = 0x48415348, kKey = 0x4B455920 };

struct Provider {
  Tag tag = Tag::kProvider;
};

struct Hash {
  Tag tag = Tag::kHash;
  // Not initialised by `new`; CryptCreateHash must run md5_init before the handle is given out.
  md5_ctx md5;
  bool finished = false;
  // The MD5 value, valid only once `finished` is set. It is kept here because md5_digest resets
  // `md5`, so the value cannot be computed a second time.
  BYTE value[MD5_DIGEST_SIZE] = {};
};

struct Key {
  Tag tag = Tag::kKey;
  des_ctx des;
  BYTE chain[kBlock] = {};  // the IV of the next block; zeros at each message start
};

// The overload follows the constant's type: signed HRESULT codes come here, unsigned DWORD codes
// go to the one below. Both store the same 32 bits.
BOOL Fail(HRESULT error) {
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}
// Clears the last error too, so a code left by an earlier failure does not outlast a successful
// call.
BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Reading the tag before the kind is known works only because `tag` is the first member of every
// handle struct; keep it first.
template <class T, Tag kTag>
T* FromHandle(ULONG_PTR handle) {
  T* object = reinterpret_cast<T*>(handle);
  return object != nullptr && object->tag == kTag ? object : nullptr;
}
Provider* ProviderOf(HCRYPTPROV handle) { return FromHandle<Provider, Tag::kProvider>(handle); }
Hash* HashOf(HCRYPTHASH handle) { return FromHandle<Hash, Tag::kHash>(handle); }
Key* KeyOf(HCRYPTKEY handle) { return FromHandle<Key, Tag::kKey>(handle); }

// `size` must be a multiple of kBlock, which the callers check. Nettle leaves the last cipher
// block in `key.chain`, and that is what links the next call to this one.
void Encrypt(Key& key, BYTE* data, DWORD size) {
  cbc_encrypt(&key.des, reinterpret_cast<nettle_cipher_func*>(des_encrypt), kBlock, key.chain, size, data, data);
}
void Decrypt(Key& key, BYTE* data, DWORD size) {
  cbc_decrypt(&key.des, reinterpret_cast<nettle_cipher_func*>(des_decrypt), kBlock, key.chain, size, data, data);
}
void ResetChain(Key& key) { std::memset(key.chain, 0, sizeof key.chain); }

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR /*container*/, LPCWSTR providerName, DWORD type, DWORD flags) {
  if (provider == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *provider = 0;
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  if ((flags & ~kKnown) != 0) return Fail(NTE_BAD_FLAGS);
  if (providerName != nullptr && std::u16string_view(providerName) != MS_DEF_PROV_W) {
    return Fail(NTE_KEYSET_NOT_DEF);
  }
  if (type != PROV_RSA_FULL) return Fail(NTE_BAD_PROV_TYPE);
  Provider* context = new (std::nothrow) Provider;
  if (context == nullptr) return Fail(NTE_NO_MEMORY);
  *provider = reinterpret_cast<HCRYPTPROV>(context);
  return Succeed();
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  Provider* context = ProviderOf(provider);
  if (context == nullptr) return Fail(NTE_BAD_UID);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  context->tag = Tag::kDead;
  delete context;
  return Succeed();
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *hash = 0;
  // The provider is only checked, not stored in the hash, so there is no pointer back to it that
  // could dangle.
  if (ProviderOf(provider) == nullptr) return Fail(NTE_BAD_UID);
  if (algorithm != CALG_MD5) return Fail(NTE_BAD_ALGID);
  if (key != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  Hash* object = new (std::nothrow) Hash;
  if (object == nullptr) return Fail(NTE_NO_MEMORY);
  md5_init(&object->md5);
  *hash = reinterpret_cast<HCRYPTHASH>(object);
  return Succeed();
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags) {
  Hash* object = HashOf(hash);
  if (object == nullptr) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr && size != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (object->finished) return Fail(NTE_BAD_HASH_STATE);
  if (size != 0) md5_update(&object->md5, size, data);
  return Succeed();
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  Hash* object = HashOf(hash);
  if (object == nullptr) return Fail(NTE_BAD_HASH);
  object->tag = Tag::kDead;
  delete object;
  return Succeed();
}

BOOL CryptDeriveKey(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  if (ProviderOf(provider) == nullptr) return Fail(NTE_BAD_UID);
  Hash* source = HashOf(hash);
  if (source == nullptr) return Fail(NTE_BAD_HASH);
  if (algorithm != CALG_DES) return Fail(NTE_BAD_ALGID);
  // For example, flags 0x00380001 give 56 bits here and leave CRYPT_EXPORTABLE in the lower half.
  // The length is only validated: 0, 56 and 64 lead to the same key.
  const DWORD bits = flags >> 16;
  if ((flags & 0xFFFF & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)) != 0 || (bits != 0 && bits != 56 && bits != 64)) {
    return Fail(NTE_BAD_FLAGS);
  }
  // Allocated before the hash is finished, so running out of memory leaves the hash open for more
  // data.
  Key* object = new (std::nothrow) Key;
  if (object == nullptr) return Fail(NTE_NO_MEMORY);
  // A second key from the same hash skips this and uses the stored value, so both keys are equal.
  if (!source->finished) {
    md5_digest(&source->md5, MD5_DIGEST_SIZE, source->value);
    source->finished = true;
  }
  // The key is the first 8 bytes of the hash value. Nettle ignores the
  // parity bits, as DES does; it reports a weak key by returning 0 but sets
  // it up all the same, and such a key must still encrypt as any other.
  static_cast<void>(des_set_key(&object->des, source->value));
  *key = reinterpret_cast<HCRYPTKEY>(object);
  return Succeed();
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  Key* object = KeyOf(key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  object->tag = Tag::kDead;
  delete object;
  return Succeed();
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataSize,
                  DWORD bufferSize) {
  Key* object = KeyOf(key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (dataSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD size = *dataSize;
  DWORD needed = size;
  if (final) {
    // Padding adds up to 8 bytes, so a larger size would wrap `needed` round to a small number and
    // pass the buffer check.
    if (size > 0xFFFFFFFF - kBlock) return Fail(NTE_BAD_LEN);
    // 13 bytes become 16 and 16 become 24: a whole last block still gets a full block of padding,
    // so decryption always finds some to strip.
    needed = size + (kBlock - size % kBlock);
  } else if (size % kBlock != 0) {
    return Fail(NTE_BAD_LEN);
  }
  if (data == nullptr) {
    *dataSize = needed;
    return Succeed();
  }
  if (bufferSize < needed) {
    *dataSize = needed;
    return Fail(ERROR_MORE_DATA);
  }
  // Every padding byte holds the padding's length, three bytes of 3 for a 13-byte text. This must
  // follow the bufferSize check, since it writes past the caller's data.
  if (final) std::memset(data + size, static_cast<int>(needed - size), needed - size);
  Encrypt(*object, data, needed);
  if (final) ResetChain(*object);
  *dataSize = needed;
  return Succeed();
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataSize) {
  Key* object = KeyOf(key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (dataSize == nullptr || (data == nullptr && *dataSize != 0)) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD size = *dataSize;
  // Refusing an empty final call also keeps `data[size - 1]` below within the buffer.
  if (size % kBlock != 0 || (final && size == 0)) {
    if (final) ResetChain(*object);
    return Fail(NTE_BAD_DATA);
  }
  if (size != 0) Decrypt(*object, data, size);
  if (!final) return Succeed();
  ResetChain(*object);
  const BYTE pad = data[size - 1];
  // The range test must come first: with `pad` at most 8 and `size` at least 8, the scan cannot
  // start before `data`. If 16 bytes end in 3, the last three must all be 3 and the plain size is
  // 13. On failure the buffer is already decrypted, but *dataSize keeps its old value.
  if (pad == 0 || pad > kBlock || !std::all_of(data + size - pad, data + size, [pad](BYTE b) { return b == pad; })) {
    return Fail(NTE_BAD_DATA);
  }
  *dataSize = size - pad;
  return Succeed();
}
