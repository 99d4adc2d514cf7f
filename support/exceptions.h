// The server's error classes. Failures travel as these exceptions, thrown
// by value and caught by reference, up to the COM method, which turns them
// into one event-log entry and its HRESULT.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/com_error.h"
#include "platform/com/unknown.h"

namespace Qub {

// Base of the cipher, socket, HTTP-connection and decompression errors.
class Exception {
 public:
  Exception() = default;
  explicit Exception(const CStringW& message) : m_message(message) {}

  CStringW m_message;
};

// Column-cipher error.
class ExceptionCrypto : public Exception {
 public:
  ExceptionCrypto(const CStringW& message, LONG code) : Exception(message), m_code(code) {}

  LONG m_code;
};

// Socket and framing error of the categorisation clients.
class ExceptionSocket : public Exception {
 public:
  explicit ExceptionSocket(LONG code) : m_code(code) {}

  LONG m_code;
};

// HTTP error of the web-service client.
class ExceptionHttpConnection : public Exception {
 public:
  explicit ExceptionHttpConnection(LONG code) : m_code(code) {}

  LONG m_code;
};

// Decompression error of the framed TCP protocol.
class ExceptionDeCompress : public Exception {
 public:
  explicit ExceptionDeCompress(LONG code) : m_code(code) {}

  LONG m_code;
};

namespace OLEDB {

// Database error: the HRESULT of the failed call, the interface it failed
// on, and a text built at construction from the OLE DB error records.
// Not derived from Qub::Exception.
class ExceptionDB {
 public:
  // No source; the text comes from the calling thread's error object
  // (which it takes, leaving the thread without one).
  explicit ExceptionDB(HRESULT hr);
  // The text comes from the error records that `source` (may be null)
  // reports for `iid`. Holds a reference on `source`.
  ExceptionDB(HRESULT hr, IUnknown* source, REFIID iid);

  HRESULT m_hr;
  CComPtr<IUnknown> m_source;
  IID m_iid;
  CStringW m_text;

 private:
  void BuildErrorText();
};

}  // namespace OLEDB
}  // namespace Qub

// Fills `text` with the five-line description of a COM error and returns it.
CStringW& FormatComError(CStringW& text, const _com_error& error);
