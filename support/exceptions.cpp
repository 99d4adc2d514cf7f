/*
 * Builds the texts that describe failed calls: a dump of OLE DB error records kept in each
 * ExceptionDB, and a five-line text for a _com_error. Both ExceptionDB constructors store the
 * HRESULT, source and interface first, since BuildErrorText reads them to decide where the error
 * object comes from. FormatComError shares no state with that part and works from the error passed
 * in alone.
 */
#include "support/exceptions.h"

#include "platform/oledb/error_records.h"

namespace Qub::OLEDB {

ExceptionDB::ExceptionDB(HRESULT hr) : m_hr(hr), m_iid(IID_IUnknown) { BuildErrorText(); }

ExceptionDB::ExceptionDB(HRESULT hr, IUnknown* source, REFIID iid)
    : m_hr(hr), m_source(source), m_iid(iid) {
  BuildErrorText();
}

void ExceptionDB::BuildErrorText() {
  // Only 0 takes this shortcut. Another success code, such as 1 (S_FALSE), still gets a dump.
  if (m_hr == 0) {
    m_text = u"No error occured";
    return;
  }
  m_text.Format("OLE DB Error Record dump for hr = 0x%x\n", static_cast<unsigned>(m_hr));
  const LCID locale = GetSystemDefaultLCID();

  // Collect the error object and its records, as the consumer templates'
  // error-info helper does.
  CComPtr<IErrorInfo> errorObject;
  CComPtr<IErrorRecords> records;
  ULONG count = 0;
  HRESULT step = S_OK;
  // Without a source there is nobody to ask, step stays S_OK and the thread's error object is read
  // directly.
  if (m_source) {
    CComPtr<ISupportErrorInfo> support;
    step = m_source->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support));
    if (SUCCEEDED(step)) step = support->InterfaceSupportsErrorInfo(m_iid);
  }
  if (SUCCEEDED(step)) {
    // GetErrorInfo returns S_FALSE, a success code, when the thread has no error object, so the
    // test is against S_OK.
    if (GetErrorInfo(0, &errorObject) != S_OK) {
      step = E_FAIL;
    } else if (FAILED(errorObject->QueryInterface(IID_IErrorRecords, reinterpret_cast<void**>(&records)))) {
      // A plain error object without records counts as one record; records stays null, and the
      // loop then reads the object itself.
      count = 1;
      step = S_OK;
    } else {
      step = records->GetRecordCount(&count);
      if (FAILED(step)) count = 0;  // no record blocks when the count is unknown
    }
  }
  // When GetRecordCount fails the error object is there, so this is passed over and the text is
  // just the header and the end line.
  if (FAILED(step) && !errorObject) {
    m_text.AppendFormat("No OLE DB Error Information found: hr = 0x%x\n", static_cast<unsigned>(step));
    return;
  }

  for (ULONG i = 0; i < count; ++i) {
    CComPtr<IErrorInfo> record;
    HRESULT hr;
    if (records) {
      hr = records->GetErrorInfo(i, locale, &record);
    } else {
      record = errorObject;
      hr = S_OK;
    }
    if (FAILED(hr) || !record) {
      m_text.AppendFormat("OLE DB Error Record dump retrieval failed: hr = 0x%x\n",
                          static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
      // Ends the dump early: the records already formatted stay in the text, without the closing
      // line.
      return;
    }
    CComBSTR description, source, helpFile;
    GUID guid = GUID_NULL;
    DWORD helpContext = 0;
    // A record that lacks a field is still listed; the field is emptied or zeroed.
    if (FAILED(record->GetDescription(&description))) description.Empty();
    if (FAILED(record->GetGUID(&guid))) guid = GUID_NULL;
    if (FAILED(record->GetHelpContext(&helpContext))) helpContext = 0;
    if (FAILED(record->GetHelpFile(&helpFile))) helpFile.Empty();
    if (FAILED(record->GetSource(&source))) source.Empty();
    // A GUID in braces takes 38 characters and the terminator, so 40 is enough.
    OLECHAR guidText[40];
    StringFromGUID2(guid, guidText, 40);
    m_text.AppendFormat(
        "Row #: %4d Source: \"%s\"\nDescription: \"%s\"\nHelp File: \"%s\" Help Context: %4d GUID: %s\n",
        static_cast<int>(i), source.m_str, description.m_str, helpFile.m_str,
        static_cast<int>(helpContext), guidText);
  }
  m_text += u"OLE DB Error Record dump end\n";
}

}  // namespace Qub::OLEDB

namespace {

// One line of the COM error text, cut to the 1023 characters that its
// formatting buffer holds.
std::u16string Line(std::u16string line) {
  if (line.size() > 1023) line.resize(1023);
  return line;
}

// The pointer returned belongs to `text`. In FormatComError that is a temporary living until the
// end of the full expression, long enough for FormatWide.
const char16_t* OrNull(const _bstr_t& text) {
  return text.length() == 0 ? u"null" : static_cast<const OLECHAR*>(text);
}

}  // namespace

CStringW& FormatComError(CStringW& text, const _com_error& error) {
  text = u"Cause an error!\n";
  text += Line(FormatWide("Code = %08lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(error.Error()))));
  text += Line(FormatWide("Code meaning = %s\n", error.ErrorMessage()));
  text += Line(FormatWide("Source = %s\n", OrNull(error.Source())));
  text += Line(FormatWide("Description = %s\n", OrNull(error.Description())));
  return text;
}
