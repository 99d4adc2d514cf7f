// What the module does when it is loaded into a process and when it is
// unloaded. At load it configures SQLite (when the process has not used it
// yet), rolls back what a registry writer killed midway
// left behind (in a process that may write the registry), then builds the
// process user's SID, the process-wide event-log writer and the
// category-server state (and with it the HTTP handle table) and installs
// the writer for the categorisation clients.
//
// That state lives on the heap (platform/base/process_state.h), not in
// statics that the C++ runtime destroys: a client may keep objects in
// globals, released after the module's statics are gone, or call exit()
// while other threads release objects. So at unload, or at exit, the
// teardown waits for the last object of the module: it runs now when none
// lives (a client that unloads the module), else on the last release.
// The teardown deletes the process-wide categorisation client, uninstalls
// the writer and destroys the state, the last made first.
#include "categorisation/category_server.h"
#include "categorisation/process_event_log.h"
#include "platform/base/process_state.h"
#include "platform/com/atlbase.h"
#include "platform/oledb/sqlite_connection.h"
#include "platform/registry/storage.h"
#include "support/event_log.h"

namespace {

void TearDownModule() {
  ResetCategoryClient(false);
  categorisation::SetCategorisationEventLog(nullptr);
  platform::base::TearDownProcessState();
}

struct ModuleLifetime {
  ModuleLifetime() {
    platform::oledb::ConfigureEngine();
    platform::registry::RecoverRegistry();
    // Built now, so that no release builds it (reading the process token)
    // while the process exits.
    Qub::GetProcessUserSid();
    InitCategoryServerState();
    categorisation::SetCategorisationEventLog(&Qub::ProcessEventLog());
  }
  ~ModuleLifetime() { platform::com::TearDownAfterLastObject(&TearDownModule); }
};

const ModuleLifetime g_lifetime;

}  // namespace
