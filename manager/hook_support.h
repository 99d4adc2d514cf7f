// The error boundary and the small helpers that the entity hooks of the
// Manager share: one event-log entry per caught error with the hook's own
// prefix, a transaction that aborts unless committed, and the hand-out of
// the object's own interfaces. FetchNextRow comes with
// manager/own_enumerator.h.
#pragma once

#include <new>
#include <optional>
#include <utility>

#include "manager/own_enumerator.h"
#include "manager/row_loaders.h"
#include "platform/com/atlstr.h"
#include "platform/com/com_error.h"
#include "support/data_source.h"
#include "support/event_log.h"
#include "support/exceptions.h"
#include "support/record_set.h"

namespace Qub::Manager {

// The entry of one error family: its prefix, or none at all (null); the
// error's text follows the prefix unless `withText` is false.
struct ErrorEntry {
  const char16_t* prefix = nullptr;
  bool withText = true;
};

// The entries of a hook's three error families. With `number`, every "?"
// of the prefixes becomes that number in signed decimal.
struct HookErrors {
  ErrorEntry database;
  ErrorEntry crypto;
  ErrorEntry com;
  std::optional<LONG> number;
};

// One unforced error entry of `entry` followed by `text`, with the process
// user's SID; nothing for an entry without prefix.
void ReportHookError(CEventLog& log, const HookErrors& errors, const ErrorEntry& entry, const CStringW& text);

inline void NoCleanup() {}

// Runs `body` (which returns the hook's HRESULT) and turns the server's
// error families into their results: a database error its HRESULT, a
// cipher error E_FAIL, a COM error its HRESULT, each after `cleanup` and
// then the family's entry; memory exhaustion gives E_OUTOFMEMORY without
// an entry. Nothing else leaves a hook.
template <class Body, class Cleanup = void (*)()>
HRESULT RunHook(CEventLog& log, const HookErrors& errors, Body&& body, Cleanup&& cleanup = NoCleanup) {
  try {
    return std::forward<Body>(body)();
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    cleanup();
    ReportHookError(log, errors, errors.database, e.m_text);
    return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
  } catch (const Qub::ExceptionCrypto& e) {
    cleanup();
    ReportHookError(log, errors, errors.crypto, e.m_message);
    return E_FAIL;
  } catch (const _com_error& e) {
    cleanup();
    CStringW text;
    FormatComError(text, e);
    ReportHookError(log, errors, errors.com, text);
    return FAILED(e.Error()) ? e.Error() : E_FAIL;
  } catch (const std::bad_alloc&) {
    cleanup();
    return E_OUTOFMEMORY;
  }
}

// A nested transaction on a session: begun by the constructor, aborted by
// the destructor unless Commit ran. Objects of a try block are destroyed
// before its handler runs, so a failed hook has aborted before it reports.
class ScopedTransaction {
 public:
  explicit ScopedTransaction(Qub::OLEDB::OLEDBSession& session) : m_session(session) { m_session.BeginTransaction(); }
  ~ScopedTransaction() {
    if (!m_done) m_session.AbortTransaction();
  }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  // Commits this level; a failed outermost COMMIT has been rolled back by
  // the session before its error arrives here.
  void Commit() {
    m_done = true;
    m_session.CommitTransaction();
  }
  // Aborts now (nothing was written that should stay).
  void Abort() {
    m_done = true;
    m_session.AbortTransaction();
  }

 private:
  Qub::OLEDB::OLEDBSession& m_session;
  bool m_done = false;
};

// The id of the row this session inserted last ("SELECT @@IDENTITY").
LONG LastInsertedId(Qub::OLEDB::OLEDBSession& session);

// The id of the default policy (the first row of USysTable9), 0 when
// there is none.
LONG GetDefaultPolicyId(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// Hands out `self` as `I` with a reference added: E_POINTER for a null
// `out`.
template <class I>
HRESULT HandOutSelf(I* self, I** out) {
  if (out == nullptr) return E_POINTER;
  self->AddRef();
  *out = self;
  return S_OK;
}

// Hands out `self` loaded (by `load`) from the first row of the freshly
// opened `cursor`; with no row, `close` runs and *out is null. S_OK.
template <class Accessor, class Item, class Load, class Close>
HRESULT HandOutFirstRow(OwnCursor<Accessor>& cursor, Item* self, Item** out, Load&& load, Close&& close) {
  if (!cursor.Pending()) {
    close();
    *out = nullptr;
    return S_OK;
  }
  return cursor.Next(self, out, std::forward<Load>(load));
}

}  // namespace Qub::Manager
