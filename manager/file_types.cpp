// File types, extensions and service ports: their facets and enumerations.
//
// The file-type facet's row-pending flag has a second role: while it is
// set (no cursor, or a first row not handed out yet, or a type started by
// CreateFileTypes), put_Name stores a new file type instead of renaming
// the current one.
#include "manager/call_boundary.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "schema/policy_children.h"
#include "schema/strings.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::ExtensionTable;
using Qub::Schema::FileTypesTable;

// The single parameter is the id of the owning file type, the same column FileTypesAddExtension
// fills through m_idFileType.
constexpr const char16_t* kExtensionsOfTypeSql =
    u"SELECT Field1,Field2,Field3,Field4 FROM USysTable20 WHERE (Field2=?)";

}  // namespace

// The manager object is its own enumerator and element, so there is one file-type cursor for it. A
// second enumeration restarts the one already running instead of standing beside it.
HRESULT CManager::ManagerEnumerateFileTypes(IEnumFileTypes** ppEnumFileTypes) {
  if (ppEnumFileTypes == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка инициализации перечисления типов файлов: "), [&] {
    FileTypesClose();
    m_fileTypeCursor.Open(m_session, &m_crypto);
    // A type begun by CreateFileTypes but not named yet is dropped when an enumeration starts.
    m_newFileType = false;
    return HandOutSelf<IEnumFileTypes>(this, ppEnumFileTypes);
  });
}

HRESULT CManager::ManagerEnumerateServicePorts(IEnumServicePorts** ppEnumServicePorts) {
  if (ppEnumServicePorts == nullptr) return E_POINTER;
  return RunHook(m_eventLog, Prefixed(u"Ошибка инициализации перечисления портов: "), [&] {
    ServicePortsClose();
    m_portCursor.Open(m_session, &m_crypto);
    return HandOutSelf<IEnumServicePorts>(this, ppEnumServicePorts);
  });
}

// Stores a new file type or renames the current one. The name lives in the string table and the
// file-type row holds only its string id, so an insert writes the string first, while a rename
// changes the string and leaves the row as it is.
HRESULT CManager::FileTypesPutName(BSTR newVal) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при записи названия группы: "), [&] {
    ScopedTransaction transaction(m_session);
    m_fileTypeName = CStringW(newVal);
    if (m_newFileType || m_fileTypeCursor.Pending()) {
      const LONG idString = AddString(m_fileTypeName, m_session, &m_crypto);
      OLEDBCryptoRecordTable<CFileTypesAccessor> table(m_session, &m_crypto);
      // Columns marked DBSTATUS_S_IGNORE are left out of the write. The columns set below turn
      // their own status back on.
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      table.m_idString = {idString, DBSTATUS_S_OK, 0};
      FileTypesTable::SetContentType(table, 0);
      FileTypesTable::InsertRow(table);
      // Read directly after InsertRow, so that the id is that of the file-type row and not of
      // something inserted by another call.
      const LONG id = LastInsertedId(m_session);
      transaction.Commit();
      m_fileTypeContentType = 0;
      // Both flags must be cleared here. If either stayed set, the next put_Name would insert a
      // second file type instead of renaming this one.
      m_newFileType = false;
      m_fileTypeCursor.SetPending(false);
      m_fileTypeId = id;
      return S_OK;
    }
    OLEDBCryptoRecordSet<CFileTypesAccessor> row(m_session, &m_crypto, false);
    // The rename replaces the text under the row's existing string id for m_locality.
    if (row.Requery(m_fileTypeId)) SetString(row.m_idString.value, m_locality, m_fileTypeName, m_session, &m_crypto);
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::FileTypesGetContentType(INT* pVal) { return ReadMember(m_fileTypeContentType, pVal); }

HRESULT CManager::FileTypesEnumerateExtension(IEnumExtension** ppEnumExtension) {
  if (ppEnumExtension == nullptr) return E_POINTER;
  return RunHook(m_eventLog, CipherReported(nullptr), [&] {
    ExtensionClose();
    // Open with the filtered statement comes first, then Requery binds the current file type's id
    // to its parameter. The enumeration keeps that id even if another file type becomes current
    // later.
    m_extensionCursor.Open(m_session, &m_crypto, kExtensionsOfTypeSql);
    m_extensionCursor.Requery(m_fileTypeId);
    return HandOutSelf<IEnumExtension>(this, ppEnumExtension);
  });
}

// Inserts the extension, then reads it back by its id, so the facet handed out is loaded from the
// stored row and not from the arguments.
HRESULT CManager::FileTypesAddExtension(BSTR name, BSTR description, IExtension** ppExtension) {
  if (ppExtension == nullptr) return E_POINTER;
  // An extension belongs to a stored file type.
  if (m_newFileType || m_fileTypeId <= 0) return E_FAIL;
  return RunHook(m_eventLog, CipherReported(nullptr), [&] {
    // Declared outside the inner block because the block ends the transaction, and the new row is
    // read back only after that.
    LONG id = 0;
    {
      ScopedTransaction transaction(m_session);
      // The description becomes a string of its own, and the extension row refers to it by id. The
      // name, in contrast, is written into the row itself.
      const LONG idString = AddString(CStringW(description), m_session, &m_crypto);
      OLEDBCryptoRecordTable<CExtensionAccessor> table(m_session, &m_crypto);
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      table.m_idFileType = {m_fileTypeId, DBSTATUS_S_OK, 0};
      ExtensionTable::SetName(table, name);
      table.m_idString = {idString, DBSTATUS_S_OK, 0};
      ExtensionTable::InsertRow(table);
      id = LastInsertedId(m_session);
      transaction.Commit();
    }
    // The extension cursor is shared with EnumerateExtension. An enumeration in progress ends
    // here, and afterwards the cursor covers just the new row.
    ExtensionClose();
    m_extensionCursor.Open(m_session, &m_crypto, CExtensionAccessor::kSelectByIdSql);
    m_extensionCursor.Requery(id);
    // Load only when the requery found a row; the pending flag tells this.
    if (m_extensionCursor.Pending()) CExtensionImpl::LoadCurrentRow(m_session, m_crypto);
    return HandOutSelf<IExtension>(this, ppExtension);
  });
}

// Deletes by extension id alone, without checking that the extension belongs to the current file
// type.
HRESULT CManager::FileTypesRemoveExtension(LONG id) {
  const char16_t* prefix = u"Ошибка удаления расширения файла №?: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, id}, [&] {
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordTable<CExtensionAccessor> table(m_session, &m_crypto);
    ExtensionTable::DeleteById(table, id);
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::FileTypesNext(IFileTypes** ppElement) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка в IEnumFileTypes::Next: "), [&] {
    // The callback copies the cursor's row into the object's fields. As the element handed out is
    // this same object, a pointer from an earlier Next shows the new row too.
    return m_fileTypeCursor.Next(static_cast<IFileTypes*>(this), ppElement, [this] {
      CFileTypesImpl::LoadCurrentRow();
      // A row from the table is now current, so a following put_Name must rename it and not
      // insert.
      m_newFileType = false;
    });
  });
}

HRESULT CManager::FileTypesReset() {
  return RunHook(m_eventLog, CipherReported(nullptr), [&] {
    m_newFileType = false;
    return m_fileTypeCursor.Reset(m_session, &m_crypto);
  });
}

HRESULT CManager::FileTypesSkip(ULONG celt) {
  // Skip gets no load callback, so the facet's fields stay those of the row loaded last until Next
  // runs.
  return RunHook(m_eventLog, {}, [&] { return m_fileTypeCursor.Skip(celt); });
}

namespace {

// Writes one change to the extension `id` inside a transaction of its own:
// `change` marks the columns to write on the record of its row. An id
// without row changes nothing.
template <class Change>
void ChangeExtension(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG id, Change&& change) {
  ScopedTransaction transaction(session);
  OLEDBCryptoRecordTable<CExtensionAccessor> table(session, &crypto);
  // Requery runs this by-id statement, which limits the record to the one row to be changed.
  table.m_storedCommand = CExtensionAccessor::kSelectByIdSql;
  if (table.Requery(id)) {
    // This has to come after Requery and before `change`: the fetched columns are all switched
    // off, then `change` switches on the ones it sets, and UpdateRow writes just those.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    change(table);
    table.UpdateRow();
  }
  // Reached without a row as well, so that the transaction ends normally when there was nothing to
  // write.
  transaction.Commit();
}

}  // namespace

HRESULT CManager::ExtensionPutName(BSTR newVal) {
  // Ids of stored extensions are positive; zero or less means that no extension is current.
  if (m_extensionId <= 0) return E_FAIL;
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при записи названия расширения файла: "), [&] {
    ChangeExtension(m_session, m_crypto, m_extensionId,
                    [&](OLEDBCryptoRecordTable<CExtensionAccessor>& row) { ExtensionTable::SetName(row, newVal); });
    // The cached name is updated after the write has gone through and is cut to kMaxName
    // characters. A shorter or empty name is kept whole.
    m_extensionName = CStringW(newVal).substr(0, ExtensionTable::kMaxName);
    return S_OK;
  });
}

HRESULT CManager::ExtensionPutDescription(BSTR newVal) {
  if (m_extensionId <= 0) return E_FAIL;
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка при записи названия расширения файла: "), [&] {
    const CStringW description(newVal);
    ChangeExtension(m_session, m_crypto, m_extensionId, [&](OLEDBCryptoRecordTable<CExtensionAccessor>& row) {
      // AddString runs inside ChangeExtension's transaction and only if the row was found, so a
      // missing extension leaves no stray string behind. The row is pointed at the new string; the
      // text under its former id is not edited here.
      row.m_idString = {AddString(description, m_session, &m_crypto), DBSTATUS_S_OK, 0};
    });
    m_extensionDescription = description;
    return S_OK;
  });
}

HRESULT CManager::ExtensionNext(IExtension** ppElement) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка в IEnumExtension::Next: "), [&] {
    return m_extensionCursor.Next(static_cast<IExtension*>(this), ppElement,
                                  [this] { CExtensionImpl::LoadCurrentRow(m_session, m_crypto); });
  });
}

HRESULT CManager::ExtensionReset() {
  return RunHook(m_eventLog, CipherReported(nullptr), [&] { return m_extensionCursor.Reset(m_session, &m_crypto); });
}

HRESULT CManager::ExtensionSkip(ULONG celt) {
  return RunHook(m_eventLog, {}, [&] { return m_extensionCursor.Skip(celt); });
}

HRESULT CManager::ServicePortsNext(IServicePorts** ppElement) {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка в IServicePorts::Next: "), [&] {
    // Works like the other enumerators: the row is loaded into the port fields of this object,
    // which then serves as the element.
    return m_portCursor.Next(static_cast<IServicePorts*>(this), ppElement,
                             [this] { CServicePortsImpl::LoadCurrentRow(m_session, m_crypto); });
  });
}

HRESULT CManager::ServicePortsReset() {
  return RunHook(m_eventLog, CipherReported(u"Криптографическая ошибка в IServicePorts::Reset: "),
                 [&] { return m_portCursor.Reset(m_session, &m_crypto); });
}

HRESULT CManager::ServicePortsSkip(ULONG celt) {
  return RunHook(m_eventLog, {}, [&] { return m_portCursor.Skip(celt); });
}

}  // namespace Qub::Manager
