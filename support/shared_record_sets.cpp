/*
 * Runs statements through OLE DB without knowing their column types beforehand, and builds two of
 * the statements used. Opening a record set runs the command, takes just the column count from the
 * rowset, and lays out one byte buffer with a Slot per column for the accessor to bind. m_values
 * holds the offset of each slot and so serves reading, clearing and the column count alike. The
 * row count follows the whole path: open, move to the first row, read column 1.
 */
#include "support/shared_record_sets.h"

#include <cstddef>
#include <memory>

#include "platform/com/memory.h"
#include "support/column_crypto.h"
#include "support/conversions.h"
#include "support/exceptions.h"

CStringW CPolicyIDAccessor::GetSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto) {
  // Checked before the pointer is used; a missing cipher is reported as the same kind of exception
  // as a crypto failure.
  if (crypto == nullptr) throw Qub::ExceptionCrypto(u"Encrypt Error", -1);
  CStringW cipher;
  crypto->EncryptStr(Qub::GuidToString(guid), cipher);
  CStringW sql = u"SELECT Field1 FROM USysTable4 WHERE Field18='?GUID'";
  sql.Replace(u"?GUID", cipher);
  return sql;
}

namespace Qub::OLEDB {
namespace {

// One column's part of the record buffer. Column n starts at (n - 1) * sizeof(Slot): if a Slot
// took 40 bytes, column 3 would start at byte 80.
struct Slot {
  VARIANT value;
  DBSTATUS status;
  DBLENGTH length;
};

DBPROP BoolProperty(DBPROPID id, DBPROPOPTIONS options) {
  DBPROP p{id, options, DBPROPSTATUS_OK, {}};
  VariantInit(&p.vValue);
  p.vValue.vt = VT_BOOL;
  p.vValue.boolVal = VARIANT_TRUE;
  return p;
}

}  // namespace

OLEDBDynamicRecordSet::OLEDBDynamicRecordSet(OLEDBSession& session, const char16_t* statement) : m_session(&session) {
  // A required property makes the command fail when the provider cannot supply it, while an
  // optional one lets the command run without it.
  m_properties.push_back(BoolProperty(DBPROP_CANSCROLLBACKWARDS, DBPROPOPTIONS_REQUIRED));
  m_properties.push_back(BoolProperty(DBPROP_QUICKRESTART, DBPROPOPTIONS_REQUIRED));
  m_properties.push_back(BoolProperty(DBPROP_IColumnsInfo, DBPROPOPTIONS_OPTIONAL));
  m_properties.push_back(BoolProperty(DBPROP_IRowsetInfo, DBPROPOPTIONS_OPTIONAL));
  m_properties.push_back(BoolProperty(DBPROP_IRowsetLocate, DBPROPOPTIONS_OPTIONAL));
  m_properties.push_back(BoolProperty(DBPROP_ISupportErrorInfo, DBPROPOPTIONS_REQUIRED));
  try {
    Open(statement);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the properties have
    // to be cleared here.
    internal::ClearProperties(m_properties);
    throw;
  }
}

OLEDBDynamicRecordSet::~OLEDBDynamicRecordSet() {
  // Close runs while m_record and this class's overrides still exist; in the base destructor,
  // virtual calls would no longer reach them.
  Close();
  m_spCommand.Release();
  internal::ClearProperties(m_properties);
}

void OLEDBDynamicRecordSet::ClearRecordMemory() {
  // VariantClear frees what a value owns and leaves it VT_EMPTY, so the slots can be filled or
  // cleared again.
  for (size_t offset : m_values) VariantClear(&reinterpret_cast<Slot*>(m_record.data() + offset)->value);
}

const VARIANT* OLEDBDynamicRecordSet::GetValue(size_t ordinal) const {
  if (ordinal == 0 || ordinal > m_values.size()) return nullptr;
  return &reinterpret_cast<const Slot*>(m_record.data() + m_values[ordinal - 1])->value;
}

void OLEDBDynamicRecordSet::Open(const char16_t* statement) {
  Close();
  m_spCommand.Release();
  const std::vector<std::pair<ULONG, std::u16string>> noTexts;
  internal::CommandRun run{m_session, statement, &m_properties, nullptr, &noTexts, nullptr};
  internal::RunCommand(run, m_spCommand, m_spRowset, m_spRowsetChange, m_hAccessor, m_rowsAffected);
  // The old layout goes before the rowset is tested, so a statement that returns no rowset leaves
  // zero columns and not those of the previous statement.
  m_values.clear();
  m_record.clear();
  if (!m_spRowset) return;
  CComPtr<IColumnsInfo> info;
  HRESULT hr = m_spRowset.QueryInterface(&info);
  DBORDINAL count = 0;
  DBCOLUMNINFO* columns = nullptr;
  OLECHAR* names = nullptr;
  if (SUCCEEDED(hr)) hr = info->GetColumnInfo(&count, &columns, &names);
  // Only the count is needed, because each column is read as a VARIANT. CoTaskMemFree accepts
  // null, so this also holds after a failure.
  CoTaskMemFree(columns);
  CoTaskMemFree(names);
  std::vector<DBBINDING> bindings;
  m_record.assign(static_cast<size_t>(count) * sizeof(Slot), 0);
  for (DBORDINAL i = 0; SUCCEEDED(hr) && i < count; ++i) {
    const size_t offset = static_cast<size_t>(i) * sizeof(Slot);
    VariantInit(&reinterpret_cast<Slot*>(m_record.data() + offset)->value);
    m_values.push_back(offset);
    DBBINDING b;
    b.iOrdinal = i + 1;
    b.obValue = offset + offsetof(Slot, value);
    b.obStatus = offset + offsetof(Slot, status);
    b.obLength = offset + offsetof(Slot, length);
    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b.cbMaxLen = sizeof(VARIANT);
    b.wType = DBTYPE_VARIANT;
    bindings.push_back(b);
  }
  CComPtr<IAccessor> accessor;
  if (SUCCEEDED(hr)) hr = m_spRowset.QueryInterface(&accessor);
  if (SUCCEEDED(hr)) hr = accessor->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(), 0, &m_hAccessor, nullptr);
  if (FAILED(hr)) {
    // The exception is built before Close, since further COM calls may replace the error
    // information of the thread.
    ExceptionDB error(hr, m_spCommand, IID_ICommand);
    Close();
    throw error;
  }
}

}  // namespace Qub::OLEDB

LONG GetRowCount(Qub::OLEDB::OLEDBSession& session, const CStringW& expression) {
  const CStringW statement = CStringW(u"SELECT COUNT(*) AS LEN FROM ") + expression;
  auto recordSet = std::make_unique<Qub::OLEDB::OLEDBDynamicRecordSet>(session, statement.c_str());
  const HRESULT hr = recordSet->MoveFirst();
  if (hr == DB_S_ENDOFROWSET) return 0;
  if (hr != S_OK) {
    // A partly read row is a failure too, never a success code.
    throw Qub::OLEDB::ExceptionDB(FAILED(hr) ? hr : DB_E_ERRORSOCCURRED, recordSet->m_spRowset, IID_IRowset);
  }
  const VARIANT* value = recordSet->GetValue(1);
  if (value == nullptr) return 0;
  // The conversion works on a copy, so the value inside the record stays as it was fetched.
  CComVariant count(*value);
  if (FAILED(count.ChangeType(VT_I4))) return 0;
  return count.lVal;
}
