/*
 * Moves single values between SQLite and a consumer's bound buffer, with Value as the form in
 * between. Going out, ReadColumn copies a column into a Value and WriteBinding converts it to the
 * bound type through AsText, AsInteger and AsReal; coming in, ReadBinding builds a Value that
 * BindValue can attach to a statement. A DBBINDING gives the offsets and parts, and failures come
 * back as a column status rather than an exception. The functions share no state, so calls depend
 * only on their arguments.
 */
#include "platform/oledb/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/com/unicode.h"

namespace platform::oledb {
namespace {

using platform::com::Utf16ToUtf8;
using platform::com::Utf8ToUtf16;

// The text of a value, as a text column shows it.
std::string AsText(const Value& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      return std::to_string(v.integer);
    case SQLITE_FLOAT: {
      char buffer[32];
      // Fifteen significant digits hide binary rounding: 0.1 shows as 0.1, not
      // 0.10000000000000001, and 2.0 shows as 2. The longest result, with sign, point and
      // exponent, fits the 32 bytes.
      std::snprintf(buffer, sizeof buffer, "%.15g", v.real);
      return buffer;
    }
    default:
      return v.bytes;
  }
}

// A number from a value; false when it holds none.
bool AsInteger(const Value& v, sqlite3_int64& out, bool& overflow) {
  overflow = false;
  switch (v.type) {
    case SQLITE_INTEGER:
      out = v.integer;
      return true;
    case SQLITE_FLOAT:
      // Casting a real outside the 64-bit range is undefined, so the limits sit just inside it
      // (about 9.223e18). NaN and the infinities count as overflow too.
      if (!std::isfinite(v.real) || v.real >= 9.2e18 || v.real <= -9.2e18) {
        overflow = true;
        return false;
      }
      // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
      out = static_cast<sqlite3_int64>(v.real);
      return true;
    case SQLITE_TEXT: {
      size_t b = 0, e = v.bytes.size();
      while (b < e && v.bytes[b] == ' ') ++b;
      while (e > b && v.bytes[e - 1] == ' ') --e;
      const char* first = v.bytes.data() + b;
      // from_chars accepts a minus but no plus, so a plus is stepped over first. The number must
      // then reach the end of the trimmed text: " +42 " gives 42, while "4.5" stops at the point
      // and fails.
      if (b < e && *first == '+') ++first;
      auto [end, ec] = std::from_chars(first, v.bytes.data() + e, out);
      if (ec == std::errc::result_out_of_range) overflow = true;
      return ec == std::errc() && end == v.bytes.data() + e && b < e;
    }
    default:
      return false;
  }
}

bool AsReal(const Value& v, double& out) {
  switch (v.type) {
    case SQLITE_INTEGER:
      out = static_cast<double>(v.integer);
      return true;
    case SQLITE_FLOAT:
      out = v.real;
      return true;
    case SQLITE_TEXT: {
      char* end = nullptr;
      const std::string text = v.bytes;
      // strtod skips blanks before the number itself, so only those after it are passed over
      // below: "1.5 " is accepted, "1.5x" is not.
      out = std::strtod(text.c_str(), &end);
      while (end != nullptr && *end == ' ') ++end;
      return !text.empty() && end != nullptr && *end == 0;
    }
    default:
      return false;
  }
}

template <class T>
DBSTATUS PutInteger(const Value& v, BYTE* target) {
  sqlite3_int64 n = 0;
  bool overflow = false;
  // Two range checks apply: this one for what 64 bits cannot hold, the next for T. 40000 passes
  // here but overflows a SHORT. On either failure the target stays untouched.
  if (!AsInteger(v, n, overflow)) return overflow ? DBSTATUS_E_DATAOVERFLOW : DBSTATUS_E_CANTCONVERTVALUE;
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return DBSTATUS_E_DATAOVERFLOW;
  const T value = static_cast<T>(n);
  // Copied bytewise because the consumer picks the offset, which need not be aligned for T.
  std::memcpy(target, &value, sizeof value);
  return DBSTATUS_S_OK;
}

// The integer of type T at `source`, as a value.
template <class T>
Value GetInteger(const BYTE* source) {
  T v;
  std::memcpy(&v, source, sizeof v);
  Value out;
  out.type = SQLITE_INTEGER;
  out.integer = v;
  return out;
}

}  // namespace

Value ReadColumn(sqlite3_stmt* stmt, int i) {
  Value v;
  // The type is asked before any accessor runs, since SQLite leaves it undefined after a
  // conversion. Each case then calls the accessor of that storage class, so nothing is converted.
  v.type = sqlite3_column_type(stmt, i);
  switch (v.type) {
    case SQLITE_INTEGER:
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = v.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                            : sqlite3_column_blob(stmt, i);
      // The size is asked after the pointer, so it counts the bytes of the form just fetched.
      // SQLite returns a null pointer for an empty blob; the value then keeps its type with empty
      // bytes.
      const int n = sqlite3_column_bytes(stmt, i);
      if (p != nullptr) v.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return v;
}

int BindValue(sqlite3_stmt* stmt, int index, const Value& value, bool copy) {
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  switch (value.type) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(stmt, index, value.integer);
    case SQLITE_FLOAT:
      return sqlite3_bind_double(stmt, index, value.real);
    case SQLITE_TEXT:
      // An empty std::string still has a non-null data(), so empty text is bound as empty text; a
      // null pointer would bind NULL.
      return sqlite3_bind_text(stmt, index, value.bytes.data(), static_cast<int>(value.bytes.size()), lifetime);
    case SQLITE_BLOB:
      return sqlite3_bind_blob(stmt, index, value.bytes.data(), static_cast<int>(value.bytes.size()), lifetime);
    default:
      return sqlite3_bind_null(stmt, index);
  }
}

// These are the types with a case in WriteBinding. A type added here needs one there, or its
// columns end in DBSTATUS_E_CANTCONVERTVALUE.
bool SupportedType(DBTYPE type) {
  switch (type) {
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_I8:
    case DBTYPE_R8:
    case DBTYPE_STR:
    case DBTYPE_WSTR:
    case DBTYPE_VARIANT:
      return true;
    default:
      return false;
  }
}

DBSTATUS WriteBinding(const Value& value, const DBBINDING& b, BYTE* data) {
  DBSTATUS status = DBSTATUS_S_OK;
  DBLENGTH length = 0;
  BYTE* target = data + b.obValue;
  if (value.type == SQLITE_NULL) {
    status = DBSTATUS_S_ISNULL;
    if ((b.dwPart & DBPART_STATUS) == 0) status = DBSTATUS_E_BADSTATUS;  // no way to say NULL
  } else if ((b.dwPart & DBPART_VALUE) != 0) {
    switch (b.wType) {
      case DBTYPE_I2:
        status = PutInteger<SHORT>(value, target);
        length = sizeof(SHORT);
        break;
      case DBTYPE_I4:
        status = PutInteger<LONG>(value, target);
        length = sizeof(LONG);
        break;
      case DBTYPE_I8:
        status = PutInteger<LONGLONG>(value, target);
        length = sizeof(LONGLONG);
        break;
      case DBTYPE_R8: {
        double d = 0;
        if (AsReal(value, d)) {
          std::memcpy(target, &d, sizeof d);
        } else {
          status = DBSTATUS_E_CANTCONVERTVALUE;
        }
        length = sizeof(double);
        break;
      }
      case DBTYPE_STR: {
        const std::string text = AsText(value);
        // The length is that of the whole text, even when it is cut below, so the consumer can see
        // how much room it needs.
        length = text.size();
        if (b.cbMaxLen == 0) {
          status = DBSTATUS_S_TRUNCATED;
        } else {
          // One byte is kept for the terminator: with cbMaxLen 5, "abcdef" is stored as "abcd" and
          // a zero, with length 6 and a truncated status. The zero case above keeps this
          // subtraction from wrapping.
          const size_t room = static_cast<size_t>(b.cbMaxLen) - 1;
          const size_t n = text.size() <= room ? text.size() : room;
          std::memcpy(target, text.data(), n);
          target[n] = 0;
          if (n < text.size()) status = DBSTATUS_S_TRUNCATED;
        }
        break;
      }
      case DBTYPE_WSTR: {
        const std::u16string text = Utf8ToUtf16(AsText(value));
        length = text.size() * sizeof(char16_t);
        // cbMaxLen counts bytes, so an odd one is rounded down: 7 gives three units, two of text
        // and the terminator.
        const size_t chars = static_cast<size_t>(b.cbMaxLen) / sizeof(char16_t);
        if (chars == 0) {
          status = DBSTATUS_S_TRUNCATED;
        } else {
          const size_t n = text.size() <= chars - 1 ? text.size() : chars - 1;
          std::memcpy(target, text.data(), n * sizeof(char16_t));
          const char16_t zero = 0;
          std::memcpy(target + n * sizeof(char16_t), &zero, sizeof zero);
          if (n < text.size()) status = DBSTATUS_S_TRUNCATED;
        }
        break;
      }
      case DBTYPE_VARIANT: {
        VARIANT* v = reinterpret_cast<VARIANT*>(target);
        // Frees what the VARIANT held from an earlier row. The consumer's buffer must therefore
        // hold an initialised VARIANT on entry.
        VariantClear(v);
        if (value.type == SQLITE_INTEGER) {
          // VT_I8 is used only beyond the LONG range: 2147483647 goes out as VT_I4, 2147483648 as
          // VT_I8.
          if (value.integer >= std::numeric_limits<LONG>::min() && value.integer <= std::numeric_limits<LONG>::max()) {
            v->vt = VT_I4;
            v->lVal = static_cast<LONG>(value.integer);
          } else {
            v->vt = VT_I8;
            v->llVal = value.integer;
          }
        } else if (value.type == SQLITE_FLOAT) {
          v->vt = VT_R8;
          v->dblVal = value.real;
        } else {
          const std::u16string text = Utf8ToUtf16(value.bytes);
          v->vt = VT_BSTR;
          v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        }
        length = sizeof(VARIANT);
        break;
      }
      default:
        status = DBSTATUS_E_CANTCONVERTVALUE;
    }
  }
  // A VARIANT can say NULL by itself through VT_NULL, so a missing status part is no error here
  // and the bad status set above is taken back.
  if (value.type == SQLITE_NULL && b.wType == DBTYPE_VARIANT && (b.dwPart & DBPART_VALUE) != 0) {
    VARIANT* v = reinterpret_cast<VARIANT*>(target);
    VariantClear(v);
    v->vt = VT_NULL;
    if (status == DBSTATUS_E_BADSTATUS) status = DBSTATUS_S_ISNULL;
  }
  // Runs after the conversions because they set a length even when they fail. A truncated value
  // keeps its full length.
  if (ColumnFailed(status) || status == DBSTATUS_S_ISNULL) length = 0;
  if ((b.dwPart & DBPART_LENGTH) != 0) std::memcpy(data + b.obLength, &length, sizeof length);
  if ((b.dwPart & DBPART_STATUS) != 0) std::memcpy(data + b.obStatus, &status, sizeof status);
  return status;
}

DBSTATUS ReadBinding(const DBBINDING& b, const BYTE* data, Value& out, bool& skip) {
  skip = false;
  // Starts as NULL, which is what the caller gets for DBSTATUS_S_ISNULL and on the error returns
  // that come before a value is read.
  out = Value();
  DBSTATUS status = DBSTATUS_S_OK;
  if ((b.dwPart & DBPART_STATUS) != 0) std::memcpy(&status, data + b.obStatus, sizeof status);
  if (status == DBSTATUS_S_IGNORE) {
    skip = true;
    return DBSTATUS_S_OK;
  }
  if (status == DBSTATUS_S_ISNULL) return DBSTATUS_S_OK;
  // Without a bound status part the status stays DBSTATUS_S_OK, so the value is read as present.
  if (status != DBSTATUS_S_OK) return DBSTATUS_E_BADSTATUS;
  if ((b.dwPart & DBPART_VALUE) == 0) return DBSTATUS_E_BADACCESSOR;
  DBLENGTH length = 0;
  const bool hasLength = (b.dwPart & DBPART_LENGTH) != 0;
  if (hasLength) std::memcpy(&length, data + b.obLength, sizeof length);
  const BYTE* source = data + b.obValue;
  switch (b.wType) {
    case DBTYPE_I2:
      out = GetInteger<SHORT>(source);
      break;
    case DBTYPE_I4:
      out = GetInteger<LONG>(source);
      break;
    case DBTYPE_I8:
      out = GetInteger<LONGLONG>(source);
      break;
    case DBTYPE_R8: {
      std::memcpy(&out.real, source, sizeof out.real);
      out.type = SQLITE_FLOAT;
      break;
    }
    case DBTYPE_STR: {
      const char* text = reinterpret_cast<const char*>(source);
      size_t n = 0;
      if (hasLength) {
        // A length beyond the bound size would read past the consumer's buffer. Without a length
        // part, strnlen stops at the same limit if no terminator is found.
        if (length > b.cbMaxLen) return DBSTATUS_E_BADACCESSOR;
        n = static_cast<size_t>(length);
      } else {
        n = strnlen(text, static_cast<size_t>(b.cbMaxLen));
      }
      out.type = SQLITE_TEXT;
      out.bytes.assign(text, n);
      break;
    }
    case DBTYPE_WSTR: {
      const size_t capacity = static_cast<size_t>(b.cbMaxLen) / sizeof(char16_t);
      std::u16string text(capacity, u'\0');
      // The whole capacity is copied before scanning, as the source may not be aligned for
      // char16_t.
      std::memcpy(text.data(), source, capacity * sizeof(char16_t));
      size_t n = 0;
      if (hasLength) {
        // The length is in bytes, so an odd one would split a UTF-16 unit. With cbMaxLen 10 and
        // length 6, three of the five units are kept.
        if (length > b.cbMaxLen || length % 2 != 0) return DBSTATUS_E_BADACCESSOR;
        n = static_cast<size_t>(length) / sizeof(char16_t);
      } else {
        while (n < capacity && text[n] != 0) ++n;
      }
      text.resize(n);
      out.type = SQLITE_TEXT;
      out.bytes = Utf16ToUtf8(text);
      break;
    }
    default:
      return DBSTATUS_E_CANTCONVERTVALUE;
  }
  return DBSTATUS_S_OK;
}

}  // namespace platform::oledb
