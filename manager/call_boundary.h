// The two forms of the error boundary that the policy-content hooks of the
// Manager use, on the shared boundary of manager/hook_support.h (which
// also gives ScopedTransaction, FetchNextRow and HandOutSelf), and
// ReportError for an entry of its own.
#pragma once

#include <utility>

#include "manager/hook_support.h"
#include "schema/reported_call.h"

namespace Qub::Manager {

// Every error reported as `prefix` followed by its text.
inline HookErrors Prefixed(const char16_t* prefix) { return {{prefix}, {prefix}, {prefix}, std::nullopt}; }

// Database errors without entry, cipher errors with `cryptoPrefix` (none
// when null), COM errors as their formatted text alone.
inline HookErrors CipherReported(const char16_t* cryptoPrefix) {
  return {{nullptr}, {cryptoPrefix}, {u""}, std::nullopt};
}

// Runs `body` (which returns its HRESULT) and reports a failure as
// `prefix` followed by the error's text, one unforced error entry with the
// process user's SID: a database error returns its HRESULT, a cipher error
// E_FAIL, a COM error its HRESULT.
template <class Body>
HRESULT RunPrefixed(CEventLog& log, const CStringW& prefix, Body&& body) {
  return RunHook(log, Prefixed(prefix.c_str()), std::forward<Body>(body));
}

// Runs `body` with the quieter boundary of the enumerators and the policy
// facet: a database error returns its HRESULT without an entry; a cipher
// error returns E_FAIL, with the entry `cryptoPrefix` + text when the prefix
// is not null; a COM error writes its formatted text alone and returns its
// HRESULT.
template <class Body>
HRESULT RunQuiet(CEventLog& log, const char16_t* cryptoPrefix, Body&& body) {
  return RunHook(log, CipherReported(cryptoPrefix), std::forward<Body>(body));
}

}  // namespace Qub::Manager
