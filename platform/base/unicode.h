// UTF-8 and UTF-16 text, and the code-page conversions of the Windows API.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace platform::base {

// Strict UTF-8 to UTF-16: false (and `out` cleared) on any malformed,
// overlong or surrogate sequence.
bool Utf8ToUtf16Strict(std::string_view in, std::u16string& out);
// UTF-8 to UTF-16 with every malformed sequence replaced by U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);
inline std::string Utf16ToUtf8(const char16_t* in) {
  return in == nullptr ? std::string() : Utf16ToUtf8(std::u16string_view(in));
}

// Length of a zero-terminated UTF-16 text; 0 for null.
std::size_t WideLength(const char16_t* text);

}  // namespace platform::base

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Code page conversions as on Windows: `count` of -1 means up to and with
// the terminating zero; a zero output size asks for the size needed. CP_ACP
// is UTF-8 on this platform. Returns the characters written (or needed), 0
// on failure with the thread's last error set (ERROR_NO_UNICODE_TRANSLATION
// for invalid input under MB_ERR_INVALID_CHARS, ERROR_INSUFFICIENT_BUFFER).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int count, LPWSTR out, int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int count, LPSTR out, int outSize,
                        LPCSTR defaultChar, BOOL* usedDefault);
