// What the list methods hand out: new BSTRs (the caller frees them) and
// the copy of rows into the caller's array.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/types.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace filter {

// A new BSTR copy of `text`. Throws _com_error(E_OUTOFMEMORY) when none can
// be allocated.
BSTR NewBstr(const CStringW& text);

// A new BSTR of the plain text of an encrypted column. Throws
// Qub::ExceptionCrypto when it does not decrypt, _com_error(E_OUTOFMEMORY)
// when no BSTR can be allocated.
BSTR DecryptedBstr(CColumnCrypto& crypto, const char* cipher);

// Hands the rows of a record set, from the first (`hasFirst` says whether
// there is one) on, to `store(index)` until `capacity` are stored or a fetch
// yields no row; returns the number stored. An exception of `store` passes
// to the caller, the items stored before it stay stored.
template <class RecordSet, class Store>
int FillFromRows(RecordSet& rows, bool hasFirst, int capacity, Store&& store) {
  int filled = 0;
  if (!hasFirst) return 0;
  do {
    store(filled);
    ++filled;
  } while (filled < capacity && rows.MoveNext() == S_OK);
  return filled;
}

}  // namespace filter
