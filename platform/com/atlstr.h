// ATL's CStringW and CStringA over the standard strings, with the members
// that the server's code calls, and printf-style formatting of UTF-16 text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/com/types.h"
#include "platform/com/unicode.h"

namespace platform::com::internal {

// printf arguments: UTF-16 strings are carried as UTF-8 for "%s", other
// values are passed on unchanged.
template <class T>
auto HoldArgument(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    return Utf16ToUtf8(static_cast<const char16_t*>(value));
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    return value == nullptr ? std::string("(null)") : Utf16ToUtf8(value);
  } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
    return Utf16ToUtf8(std::u16string_view(value));
  } else if constexpr (std::is_enum_v<D>) {
    return static_cast<std::underlying_type_t<D>>(value);
  } else {
    return value;
  }
}
template <class T>
auto PassArgument(const T& held) {
  if constexpr (std::is_same_v<T, std::string>) {
    return held.c_str();
  } else {
    return held;
  }
}

std::string VFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <class... A>
std::u16string Format(const char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Utf8ToUtf16(format);
  } else {
    auto held = std::make_tuple(HoldArgument(args)...);
    return Utf8ToUtf16(std::apply(
        [format](const auto&... h) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
          return VFormat(format, PassArgument(h)...);
#pragma GCC diagnostic pop
        },
        held));
  }
}

}  // namespace platform::com::internal

// Formats UTF-16 text the way swprintf does, with "%s" taking UTF-16
// strings (char16_t pointers or strings). The format itself is ASCII.
template <class... A>
std::u16string FormatWide(const char* format, const A&... args) {
  return platform::com::internal::Format(format, args...);
}

class CStringW : public std::u16string {
 public:
  using std::u16string::u16string;
  CStringW() = default;
  CStringW(const char16_t* text) : std::u16string(text == nullptr ? u"" : text) {}  // NOLINT
  CStringW(const std::u16string& text) : std::u16string(text) {}                    // NOLINT
  CStringW(std::u16string&& text) : std::u16string(std::move(text)) {}              // NOLINT
  CStringW(std::u16string_view text) : std::u16string(text) {}                      // NOLINT

  int GetLength() const { return static_cast<int>(size()); }
  bool IsEmpty() const { return empty(); }
  void Empty() { clear(); }
  const char16_t* GetString() const { return c_str(); }
  operator const char16_t*() const { return c_str(); }  // NOLINT: implicit as in ATL
  char16_t GetAt(int i) const { return at(static_cast<size_type>(i)); }

  // Replaces every occurrence of `from` by `to`; returns the count.
  int Replace(std::u16string_view from, std::u16string_view to);
  int Replace(char16_t from, char16_t to);
  // Position of the first `what` at or after `start`, or -1.
  int Find(std::u16string_view what, int start = 0) const;
  int Find(char16_t what, int start = 0) const;
  int ReverseFind(char16_t what) const;
  CStringW Left(int count) const;
  CStringW Right(int count) const;
  CStringW Mid(int first) const;
  CStringW Mid(int first, int count) const;
  CStringW& MakeLower();
  CStringW& MakeUpper();
  CStringW& Trim();
  CStringW& TrimLeft();
  CStringW& TrimRight();
  int CompareNoCase(std::u16string_view other) const;

  template <class... A>
  void Format(const char* format, const A&... args) {
    assign(FormatWide(format, args...));
  }
  template <class... A>
  void AppendFormat(const char* format, const A&... args) {
    append(FormatWide(format, args...));
  }
};

class CStringA : public std::string {
 public:
  using std::string::string;
  CStringA() = default;
  CStringA(const char* text) : std::string(text == nullptr ? "" : text) {}  // NOLINT
  CStringA(const std::string& text) : std::string(text) {}                  // NOLINT
  CStringA(std::string&& text) : std::string(std::move(text)) {}            // NOLINT

  int GetLength() const { return static_cast<int>(size()); }
  bool IsEmpty() const { return empty(); }
  void Empty() { clear(); }
  const char* GetString() const { return c_str(); }
  operator const char*() const { return c_str(); }  // NOLINT: implicit as in ATL
};
