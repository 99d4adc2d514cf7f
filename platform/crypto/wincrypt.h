// The CryptoAPI functions the column cipher calls, over Nettle: a provider
// context, MD5 hash objects, single-DES keys derived from a hash, and
// encryption and decryption in CBC mode with PKCS #5 padding.
//
// The one provider is the base cryptographic provider of type
// PROV_RSA_FULL. Key containers are not modelled: every acquire gets a fresh
// context that holds no persistent keys, whatever the container name and
// with or without CRYPT_NEWKEYSET or CRYPT_VERIFYCONTEXT.
//
// A key made by CryptDeriveKey(CALG_DES) is the first 8 bytes of the MD5
// value of its hash (the parity bits play no part; no salt). It starts with
// an IV of eight zero bytes; CryptEncrypt and CryptDecrypt with `final`
// TRUE pad or check and strip the padding and reset the chaining state to
// that IV, so every final call starts a new message. Calls with `final`
// FALSE take whole blocks only and carry the chaining state on.
//
// Every function returns TRUE on success; on failure FALSE, with the reason
// in GetLastError (NTE_* values and ERROR_* codes below). A handle must be
// one these functions returned and that was not yet destroyed or released;
// 0 and handles of the wrong kind give NTE_BAD_UID, NTE_BAD_HASH or
// NTE_BAD_KEY. Objects are independent: different handles may be used on
// different threads at once, one handle by one thread at a time. No
// function allocates after the object it works on was made.
#pragma once

#include "platform/com/winerror.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr char16_t MS_DEF_PROV_W[] = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr DWORD PROV_RSA_FULL = 1;

// Flags of CryptAcquireContextW.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;

// Flags of CryptDeriveKey; the upper 16 bits may give the key length in
// bits (0 for the default, or 56 or 64 for DES).
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD CRYPT_NO_SALT = 0x00000010;

inline constexpr ALG_ID CALG_MD5 = 0x00008003;
inline constexpr ALG_ID CALG_DES = 0x00006601;

inline constexpr HRESULT NTE_BAD_UID = MakeHResult(0x80090001);
inline constexpr HRESULT NTE_BAD_HASH = MakeHResult(0x80090002);
inline constexpr HRESULT NTE_BAD_KEY = MakeHResult(0x80090003);
inline constexpr HRESULT NTE_BAD_LEN = MakeHResult(0x80090004);
inline constexpr HRESULT NTE_BAD_DATA = MakeHResult(0x80090005);
inline constexpr HRESULT NTE_BAD_ALGID = MakeHResult(0x80090008);
inline constexpr HRESULT NTE_BAD_FLAGS = MakeHResult(0x80090009);
inline constexpr HRESULT NTE_BAD_HASH_STATE = MakeHResult(0x8009000C);
inline constexpr HRESULT NTE_NO_MEMORY = MakeHResult(0x8009000E);
inline constexpr HRESULT NTE_BAD_PROV_TYPE = MakeHResult(0x80090014);
inline constexpr HRESULT NTE_KEYSET_NOT_DEF = MakeHResult(0x80090019);

// Opens a provider context into *provider. `provider` must be null or
// MS_DEF_PROV_W (else NTE_KEYSET_NOT_DEF) and `type` PROV_RSA_FULL (else
// NTE_BAD_PROV_TYPE); CRYPT_DELETEKEYSET and unknown flags give
// NTE_BAD_FLAGS. `container` may be null or any name. *provider is 0 on
// failure.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags);

// Releases a context (`flags` must be 0). Its hashes and keys stay usable
// until they are destroyed.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// A new MD5 hash object. `algorithm` must be CALG_MD5 (else NTE_BAD_ALGID),
// `key` 0 (else NTE_BAD_KEY) and `flags` 0.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);

// Adds `size` bytes to the hash (`data` may be null when `size` is 0).
// NTE_BAD_HASH_STATE once a key was derived from the hash.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags);

BOOL CryptDestroyHash(HCRYPTHASH hash);

// A DES key from the hash value, which is finished by this call (no more
// data can be added). `algorithm` must be CALG_DES (else NTE_BAD_ALGID).
BOOL CryptDeriveKey(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);

BOOL CryptDestroyKey(HCRYPTKEY key);

// Encrypts *dataSize bytes of `data` in place; *dataSize becomes the cipher
// size (a final call adds 1 to 8 bytes of padding). `bufferSize` is the size
// of `data`. With `data` null only the cipher size is put in *dataSize.
// When the buffer is too small: ERROR_MORE_DATA with the needed size in
// *dataSize, `data` untouched. A non-final call with a size that is not a
// whole number of blocks: NTE_BAD_LEN. `hash` must be 0 and `flags` 0.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataSize,
                  DWORD bufferSize);

// Decrypts *dataSize bytes of `data` in place; a final call checks and
// strips the padding and *dataSize becomes the plain size. A size that is
// not a whole number of blocks (0 included, for a final call), or padding
// that is not valid: NTE_BAD_DATA (the chaining state is reset all the
// same). `hash` must be 0 and `flags` 0.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataSize);
