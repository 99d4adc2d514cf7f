// The black and white URL lists of a policy (USysTable17) in their one
// stored form, for the list facet and for the settings import and export.
//
// Stored form of an entered text: Qub::StoredListUrlForm (filter/list_url.h),
// the form in which the filtering engine looks hosts up: host in ASCII lower
// case without final dots, a port without a scheme dropped as with one, a
// lone "/" path dropped, a numeric host entry as its reverse name
// ("4.3.2.1.IN-ADDR.ARPA"), query parameters of a URL with a scheme in
// canonical order, cut to 2047 characters. Reading turns reverse names back
// into dotted addresses.
//
// Everything runs on the caller's session and cipher context, one thread
// at a time. Database failures are thrown as Qub::OLEDB::ExceptionDB,
// cipher failures as Qub::ExceptionCrypto.
#pragma once

#include "module/manager_interfaces.h"
#include "platform/com/atlstr.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::Manager {

// The list types of Field3.
inline constexpr LONG kBlackList = -1;
inline constexpr LONG kWhiteList = 0;

// The stored form of `text` (see above; empty when nothing is to be
// stored: an empty or blank text). _com_error(E_INVALIDARG) for a text that
// names no host that can be stored (Qub::ListUrlForm::kRefused).
CStringW StoredListUrl(const CStringW& text);

// The whole text of a BSTR, zero characters included (null is empty), so
// that StoredListUrl sees a zero character rather than a cut text.
CStringW ListUrlText(BSTR text);

// Fills up to *count elements of `urls` with the entries of `policy`'s
// list `type`, in the order the database returns them, and sets *count to
// the number filled (0 for a count of 0 or less; the array is then not
// touched). An entry that is a reverse name reads as its dotted address,
// also as the host of a URL. Each element gets a new BSTR the caller
// frees; what the elements held before is not freed. When it throws,
// nothing stays allocated and *count is 0. `urls` may be null only with a
// count of 0 or less (else _com_error(E_POINTER)).
void ReadListUrls(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT* count, LIST_URL* urls, LONG policy,
                  LONG type);

// Replaces `policy`'s list `type` by the `count` elements of `urls`, each
// in stored form with its window; elements whose stored form is empty are
// skipped, a count of 0 or less empties the list; an element that
// StoredListUrl refuses fails the whole call with E_INVALIDARG. Runs in a
// transaction of its own, nested into the caller's: when it throws, the
// old list is kept (unless the caller's transaction already had other
// changes, which the abort takes as well). Signals nothing. `urls` may be null only with a
// count of 0 or less (else _com_error(E_POINTER), nothing changed).
void WriteListUrls(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT count, const LIST_URL* urls,
                   LONG policy, LONG type);

}  // namespace Qub::Manager
