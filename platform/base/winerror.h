// HRESULT values, Win32 error codes and the thread's last error.
#pragma once

#include "platform/base/types.h"

// Keeps the bit pattern while moving it into the signed type, so a value with the top bit set
// becomes negative: 0x80004005 turns into -2147467259. The two tests below rely on that sign.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }

// Tests the sign, not equality with S_OK, so S_FALSE and the DB_S_ codes count as success too.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
// A success code: code that must tell it from S_OK has to compare the value, as FAILED does not
// catch it.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
// Creation of an object returns this when FinalConstruct throws something other than
// std::bad_alloc.
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// This and the next three are Win32 codes in HRESULT form, equal to what HRESULT_FROM_WIN32 yields
// for 5, 6, 14 and 87. Changing one side alone would break comparisons between the two.
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);

// The answer of a class's creator when it is given an outer object, since classes here refuse
// aggregation.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
// CoGetClassObject returns this both for a class with no server path in either registry root and
// for a context lacking CLSCTX_INPROC_SERVER.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeHResult(0x80040151);
inline constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201);
inline constexpr HRESULT SELFREG_E_TYPELIB = MakeHResult(0x80040200);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3);
// Covers an empty server path as well as a module that dlopen rejects.
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8);
// The module loaded but exports no DllGetClassObject; it is closed again before this is returned.
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802B);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801D);

// The DISP_E_ codes share the upper half 0x8002 with the TYPE_E_ codes above; only the low 16 bits
// tell them apart.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000E);

// OLE DB results.
inline constexpr HRESULT DB_S_ENDOFROWSET = MakeHResult(0x00040EC6);
// The top bit is clear, so SUCCEEDED accepts it although errors occurred. DB_E_ERRORSOCCURRED
// below is the failing counterpart, with a different low half as well.
inline constexpr HRESULT DB_S_ERRORSOCCURRED = MakeHResult(0x00040EDA);
// The DB_E_ codes share the upper half 0x8004 with the CLASS_E_ and REGDB_E_ codes, so a check of
// the upper half alone cannot identify the source.
inline constexpr HRESULT DB_E_BADACCESSORHANDLE = MakeHResult(0x80040E00);
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14);
inline constexpr HRESULT DB_E_BADVALUES = MakeHResult(0x80040E13);
inline constexpr HRESULT DB_E_NOTFOUND = MakeHResult(0x80040E19);
inline constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHResult(0x80040E21);
inline constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37);
inline constexpr HRESULT DB_E_CANTCONVERTVALUE = MakeHResult(0x80040E07);
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHResult(0x80040E2F);
inline constexpr HRESULT DB_E_NOTSUPPORTED = MakeHResult(0x80040E53);
inline constexpr HRESULT DB_E_OBJECTOPEN = MakeHResult(0x80040E05);
inline constexpr HRESULT DB_SEC_E_AUTH_FAILED = MakeHResult(0x80040E4D);
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00E);
inline constexpr HRESULT XACT_E_ABORTED = MakeHResult(0x8004D019);
inline constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0C);
inline constexpr HRESULT DB_E_PARAMNOTOPTIONAL = MakeHResult(0x80040E10);
inline constexpr HRESULT DB_E_DELETEDROW = MakeHResult(0x80040E23);
inline constexpr HRESULT DB_E_ALREADYINITIALIZED = MakeHResult(0x80040E52);
inline constexpr HRESULT DB_E_NOTINITIALIZED = MakeHResult(0x80040E58);
inline constexpr HRESULT XACT_E_XTIONEXISTS = MakeHResult(0x8004D013);

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
// These codes are small positive numbers, so FAILED(ERROR_FILE_NOT_FOUND) is false. Compare them
// with ERROR_SUCCESS, or convert them with HRESULT_FROM_WIN32 before returning them as an HRESULT.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
// Converts to 0x80070008, which is not E_OUTOFMEMORY; only ERROR_OUTOFMEMORY (14, or 0x0E) maps
// onto that.
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// Set by the code-page conversions only when the caller passed the flag that forbids invalid
// characters.
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_ALLOCATED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Zero stays S_OK, and a value whose top bit is already set passes unchanged, so converting
  // twice does no harm. Otherwise the low 16 bits are kept, and facility 7 and the failure bit are
  // added: 2 becomes 0x80070002.
  return static_cast<HRESULT>(error) <= 0
             ? static_cast<HRESULT>(error)
             : static_cast<HRESULT>((error & 0x0000FFFF) | (7u << 16) | 0x80000000u);
}

// The calling thread's last Win32 error, as the Windows functions of the
// platform layer leave it.
DWORD GetLastError();
// The value stays until the next call on the same thread. The code-page conversions do not clear
// it on success, so read it only after a call has reported failure.
void SetLastError(DWORD error);
