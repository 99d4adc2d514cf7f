#include "platform/base/winerror.h"

namespace {
// In the static TLS block: a dynamic one of a module loaded with dlopen is
// freed by dlclose while the thread lives on, and its stale record then
// crashes the leak checker at exit.
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }
