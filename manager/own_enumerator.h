// The own-enumerator pattern of the Manager's facets: the object is its own
// enumerator and its own current item. A facet keeps one cursor over its
// rows and a row-pending flag; Next loads the next row into the facet's
// members and hands out the object's own item interface, so an item handed
// out earlier shows the later row.
#pragma once

#include <memory>

#include "platform/com/unknown.h"
#include "support/exceptions.h"
#include "support/record_set.h"

namespace Qub::Manager {

// The next row of `rows` into its record: true, false after the last one;
// a database error is thrown, never taken for the end of the rows.
inline bool FetchNextRow(Qub::OLEDB::CRowset& rows) {
  const HRESULT hr = rows.MoveNext();
  if (hr == S_OK) return true;
  if (hr == DB_S_ENDOFROWSET) return false;
  throw Qub::OLEDB::ExceptionDB(FAILED(hr) ? hr : DB_E_ERRORSOCCURRED);
}

// One facet's cursor and row-pending flag. A new cursor (and a closed one)
// is absent with the flag set. Database errors are thrown as
// Qub::OLEDB::ExceptionDB; the hook that calls catches and reports them.
// One thread at a time (the object's apartment).
template <class Accessor>
class OwnCursor {
 public:
  using RecordSet = OLEDBCryptoRecordSet<Accessor>;

  bool IsOpen() const { return m_cursor != nullptr; }
  RecordSet& Rows() { return *m_cursor; }
  bool Pending() const { return m_pending; }

  // Replaces the cursor by a new read-only one on `statement` (the
  // accessor's default command when null) and sets the flag to whether it
  // has a first row. On a throw the facet is left without a cursor.
  void Open(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, const char16_t* statement = nullptr) {
    Close();
    auto cursor = std::make_unique<RecordSet>(session, crypto, statement);
    m_pending = cursor->MoveFirst();
    m_cursor = std::move(cursor);
  }

  // Re-queries the open cursor's stored command with `param` and sets the
  // flag to whether it has a first row.
  void Requery(LONG param) { m_pending = m_cursor->Requery(param); }

  // Sets the row-pending flag (a facet whose flag has a second role, such
  // as the file types' "new file type" for put_Name, clears it itself).
  void SetPending(bool pending) { m_pending = pending; }

  // Next: E_FAIL without a cursor, E_POINTER for a null `out`. Loads the
  // pending row, or fetches the next one (none: *out null and S_OK), with
  // `load`, then hands out `self` with a reference added.
  template <class Item, class Load>
  HRESULT Next(Item* self, Item** out, Load&& load) {
    if (out == nullptr) return E_POINTER;
    if (!IsOpen()) return E_FAIL;
    if (m_pending) {
      m_pending = false;
    } else if (!FetchNextRow(*m_cursor)) {
      *out = nullptr;
      return S_OK;
    }
    load();
    self->AddRef();
    *out = self;
    return S_OK;
  }

  // Reset: opens a cursor on `statement` when there is none, then sets the
  // flag to whether the cursor has a first row. S_OK.
  HRESULT Reset(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, const char16_t* statement = nullptr) {
    if (!IsOpen()) {
      Open(session, crypto, statement);
      return S_OK;
    }
    m_pending = m_cursor->MoveFirst();
    return S_OK;
  }

  // Skip: E_FAIL without a cursor. Fetches up to `celt` rows, the flag
  // unchanged, so that Next hands out the first row after the skipped ones;
  // a fetch that finds no row clears the flag and ends the skip. S_OK.
  HRESULT Skip(ULONG celt) {
    if (!IsOpen()) return E_FAIL;
    for (ULONG i = 0; i < celt; ++i) {
      if (!FetchNextRow(*m_cursor)) {
        m_pending = false;
        return S_OK;
      }
    }
    return S_OK;
  }

  // Close: frees the cursor and sets the flag. S_OK.
  HRESULT Close() {
    m_cursor.reset();
    m_pending = true;
    return S_OK;
  }

 private:
  std::unique_ptr<RecordSet> m_cursor;
  bool m_pending = true;
};

}  // namespace Qub::Manager
