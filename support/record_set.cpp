/*
 * Steps through a rowset one row at a time, and turns statement text and parameters into an
 * executed OLE DB command. RunCommand leaves the caller with an open rowset and, when binding was
 * asked for, a row accessor, but no current row; the CRowset moves then fetch rows into the record
 * through that accessor. The moves report by HRESULT, while RunCommand throws ExceptionDB. One row
 * handle is held at a time, and row and accessor are given back while the rowset they came from is
 * still open.
 */
#include "support/record_set.h"

#include <new>

namespace Qub::OLEDB {

void CRowset::ReleaseCurrentRow() {
  // The handle is nulled afterwards even without a rowset, so a repeated call releases nothing
  // twice.
  if (m_hRow != DB_NULL_HROW && m_spRowset) m_spRowset->ReleaseRows(1, &m_hRow, nullptr, nullptr, nullptr);
  m_hRow = DB_NULL_HROW;
}

HRESULT CRowset::MoveFirst() {
  ClearRecordMemory();
  // The row goes back before the restart because a provider may refuse RestartPosition while row
  // handles are still held.
  ReleaseCurrentRow();
  if (!m_spRowset) return E_UNEXPECTED;
  const HRESULT hr = m_spRowset->RestartPosition(DB_NULL_HCHAPTER);
  if (FAILED(hr)) return hr;
  return FetchNext();
}

HRESULT CRowset::MoveNext() {
  ClearRecordMemory();
  return FetchNext();
}

HRESULT CRowset::FetchNext() {
  ReleaseCurrentRow();
  if (!m_spRowset) return E_UNEXPECTED;
  DBCOUNTITEM obtained = 0;
  // Passing the address of m_hRow makes the provider write the handle straight into the member
  // instead of allocating an array that would have to be freed.
  HROW* rows = &m_hRow;
  HRESULT hr = m_spRowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &obtained, &rows);
  if (FAILED(hr)) return hr;
  if (obtained == 0) return DB_S_ENDOFROWSET;
  // GetData's own code is returned, so a partly read row reaches the caller as something other
  // than S_OK. Without an accessor the row becomes current but the record stays as it was.
  if (m_hAccessor != DB_NULL_HACCESSOR) return m_spRowset->GetData(m_hRow, m_hAccessor, Record());
  return S_OK;
}

void CRowset::Close() {
  ClearRecordMemory();
  ReleaseCurrentRow();
  // The accessor is released through the rowset, so this must come before m_spRowset.Release().
  if (m_hAccessor != DB_NULL_HACCESSOR && m_spRowset) {
    CComPtr<IAccessor> accessor;
    if (SUCCEEDED(m_spRowset.QueryInterface(&accessor))) accessor->ReleaseAccessor(m_hAccessor, nullptr);
  }
  m_hAccessor = DB_NULL_HACCESSOR;
  m_spRowsetChange.Release();
  m_spRowset.Release();
}

namespace internal {
namespace {

DBPROP BoolProperty(DBPROPID id, DBPROPOPTIONS options) {
  DBPROP p{id, options, DBPROPSTATUS_OK, {}};
  VariantInit(&p.vValue);
  p.vValue.vt = VT_BOOL;
  p.vValue.boolVal = VARIANT_TRUE;
  return p;
}

// Fails with `hr`, keeping the provider's error object for the text.
[[noreturn]] void Fail(HRESULT hr) { throw ExceptionDB(hr); }

}  // namespace

// kSet yields four properties, kTable six (adding IRowsetChange and the updatability mask) and
// kDeferredTable seven (adding IRowsetUpdate). The caller owns the variants and hands them to
// ClearProperties.
std::vector<DBPROP> RowsetProperties(RecordSetKind kind) {
  std::vector<DBPROP> properties;
  properties.push_back(BoolProperty(DBPROP_CANFETCHBACKWARDS, DBPROPOPTIONS_REQUIRED));
  properties.push_back(BoolProperty(DBPROP_CANSCROLLBACKWARDS, DBPROPOPTIONS_REQUIRED));
  if (kind != RecordSetKind::kSet) {
    properties.push_back(BoolProperty(DBPROP_IRowsetChange, DBPROPOPTIONS_REQUIRED));
    if (kind == RecordSetKind::kDeferredTable)
      properties.push_back(BoolProperty(DBPROP_IRowsetUpdate, DBPROPOPTIONS_REQUIRED));
    DBPROP updatability{DBPROP_UPDATABILITY, DBPROPOPTIONS_REQUIRED, DBPROPSTATUS_OK, {}};
    VariantInit(&updatability.vValue);
    updatability.vValue.vt = VT_I4;
    updatability.vValue.lVal = DBPROPVAL_UP_CHANGE | DBPROPVAL_UP_DELETE | DBPROPVAL_UP_INSERT;
    properties.push_back(updatability);
  }
  properties.push_back(BoolProperty(DBPROP_IRowsetLocate, DBPROPOPTIONS_OPTIONAL));
  properties.push_back(BoolProperty(DBPROP_ISupportErrorInfo, DBPROPOPTIONS_REQUIRED));
  return properties;
}

void ClearProperties(std::vector<DBPROP>& properties) {
  for (DBPROP& p : properties) VariantClear(&p.vValue);
  properties.clear();
}

// Expects the previous rowset to be closed already. `accessor` is written only when row bindings
// are given; otherwise it keeps the null handle left by Close.
HRESULT RunCommand(const CommandRun& run, CComPtr<ICommand>& command, CComPtr<IRowset>& rowset,
                   CComPtr<IRowsetChange>& change, HACCESSOR& accessor, DBROWCOUNT& rowsAffected) {
  OLEDBSession& session = *run.session;
  if (session.IsAborted()) {
    // The error text is set before Fail because the exception takes its text from the thread's
    // error object.
    platform::oledb::SetProviderError(
        XACT_E_ABORTED, std::u16string(u"The transaction was rolled back by an inner level; end it first"));
    Fail(XACT_E_ABORTED);
  }
  if (!session.m_openRowset) {
    platform::oledb::SetProviderError(E_UNEXPECTED, std::u16string(u"The session is not open"));
    Fail(E_UNEXPECTED);
  }

  // 1. Create the command with its text (unless it is run again).
  const bool reuse = run.reuseCommand && command;
  HRESULT hr = S_OK;
  // A reuse request with an empty `command` also lands here. The property step tests the same
  // flag, so a newly built command gets its properties too.
  if (!reuse) {
    command.Release();
    CComPtr<IDBCreateCommand> creator;
    hr = session.m_openRowset.QueryInterface(&creator);
    if (FAILED(hr)) Fail(hr);
    CComPtr<IUnknown> unknown;
    hr = creator->CreateCommand(nullptr, IID_ICommand, &unknown);
    if (FAILED(hr)) Fail(hr);
    // Detach and Attach move the single reference; the cast holds because IID_ICommand was the
    // interface requested.
    command.Attach(static_cast<ICommand*>(unknown.Detach()));
    CComPtr<ICommandText> text;
    hr = command.QueryInterface(&text);
    if (SUCCEEDED(hr)) hr = text->SetCommandText(DBGUID_DEFAULT, run.text);
    if (FAILED(hr)) Fail(hr);
  }

  // 2. The parameters: the view's integer at ordinal 1 and any bound texts,
  // in one buffer.
  std::vector<DBBINDING> bindings;
  std::vector<BYTE> buffer;
  const bool textAtOne = [&] {
    for (const auto& [o, t] : *run.textParameters)
      if (o == 1) return true;
    return false;
  }();
  // A text bound at ordinal 1 replaces the integer, so that ordinal is not bound twice.
  if (run.intParameter != nullptr && !textAtOne) {
    DBBINDING b;
    b.iOrdinal = 1;
    b.obValue = 0;
    b.dwPart = DBPART_VALUE;
    b.eParamIO = DBPARAMIO_INPUT;
    b.cbMaxLen = sizeof(LONG);
    b.wType = DBTYPE_I4;
    bindings.push_back(b);
    buffer.resize(sizeof(LONG));
    std::memcpy(buffer.data(), run.intParameter, sizeof(LONG));
  }
  // Each text is stored as length, characters, terminator. With an 8-byte DBLENGTH, "abc" after
  // the integer has obLength 4, obValue 12 and cbMaxLen 8, and the buffer grows from 4 to 20
  // bytes. The stored length is 6, without the terminator.
  for (const auto& [ordinal, text] : *run.textParameters) {
    const size_t bytes = text.size() * sizeof(char16_t);
    DBBINDING b;
    b.iOrdinal = ordinal;
    b.obLength = buffer.size();
    b.obValue = buffer.size() + sizeof(DBLENGTH);
    b.dwPart = DBPART_VALUE | DBPART_LENGTH;
    b.eParamIO = DBPARAMIO_INPUT;
    b.cbMaxLen = bytes + sizeof(char16_t);
    b.wType = DBTYPE_WSTR;
    const DBLENGTH length = bytes;
    buffer.resize(buffer.size() + sizeof(DBLENGTH) + bytes + sizeof(char16_t), 0);
    std::memcpy(buffer.data() + b.obLength, &length, sizeof length);
    std::memcpy(buffer.data() + b.obValue, text.data(), bytes);
    bindings.push_back(b);
  }
  // The buffer address is taken only now, since each resize above may have moved the data; the
  // bindings hold offsets and are unaffected.
  DBPARAMS params{buffer.data(), 1, DB_NULL_HACCESSOR};
  CComPtr<IAccessor> parameterAccessor;
  if (!bindings.empty()) {
    hr = command.QueryInterface(&parameterAccessor);
    if (SUCCEEDED(hr))
      hr = parameterAccessor->CreateAccessor(DBACCESSOR_PARAMETERDATA, bindings.size(), bindings.data(), 0,
                                             &params.hAccessor, nullptr);
    if (FAILED(hr)) Fail(hr);
  }

  // 3. The rowset properties (already set on a command run again), then
  // the execution.
  if (!reuse) {
    CComPtr<ICommandProperties> properties;
    hr = command.QueryInterface(&properties);
    DBPROPSET set{run.properties->data(), static_cast<ULONG>(run.properties->size()), DBPROPSET_ROWSET};
    if (SUCCEEDED(hr)) hr = properties->SetProperties(1, &set);
    if (FAILED(hr)) Fail(hr);
  }
  CComPtr<IUnknown> result;
  const HRESULT executed = command->Execute(nullptr, IID_IRowset, bindings.empty() ? nullptr : &params,
                                            &rowsAffected, &result);
  if (FAILED(executed)) Fail(executed);
  // The parameter values were read by the execution; a command run again
  // builds its accessor anew.
  if (parameterAccessor && params.hAccessor != DB_NULL_HACCESSOR) {
    parameterAccessor->ReleaseAccessor(params.hAccessor, nullptr);
  }
  // A statement that returns no rows leaves `result` null, and `rowset` and `change` stay empty.
  if (result) {
    rowset.Attach(static_cast<IRowset*>(result.Detach()));
    // The outcome is not checked: a read-only rowset leaves `change` null, which the insert and
    // update members test before writing.
    rowset.QueryInterface(&change);
  }

  // 4. Bind the record to the rows.
  if (run.rowBindings != nullptr) {
    // The statement has already been executed here, so failing does not undo its effects.
    if (!rowset) {
      command.Release();
      platform::oledb::SetProviderError(E_FAIL, std::u16string(u"The statement returned no rows to bind"));
      Fail(E_FAIL);
    }
    CComPtr<IAccessor> rowAccessor;
    hr = rowset.QueryInterface(&rowAccessor);
    if (SUCCEEDED(hr))
      hr = rowAccessor->CreateAccessor(DBACCESSOR_ROWDATA, run.rowBindings->size(), run.rowBindings->data(), 0,
                                       &accessor, nullptr);
    if (FAILED(hr)) {
      // Both pointers are dropped so that the caller is not left with an open rowset that has no
      // accessor.
      change.Release();
      rowset.Release();
      Fail(hr);
    }
  }
  // Returns the execution's code rather than `hr`, which later steps have overwritten, so success
  // codes other than S_OK get through.
  return executed;
}

}  // namespace internal
}  // namespace Qub::OLEDB
