// What the module does when it is loaded into a process and when it is
// unloaded. At load it configures SQLite (when the process has not used it
// yet), rolls back what a registry writer killed midway
// left behind (in a process that may write the registry), then builds the
// process-wide event-log writer and the category-server state (and with it
// the HTTP handle table) and installs the writer for the categorisation
// clients; at unload it deletes the
// process-wide categorisation client and uninstalls the writer. Statics go
// in the reverse order of their construction, so everything built here
// outlives this object and is torn down once, after it.
#include "categorisation/category_server.h"
#include "categorisation/process_event_log.h"
#include "platform/oledb/sqlite_connection.h"
#include "platform/registry/storage.h"
#include "support/event_log.h"

namespace {

struct ModuleLifetime {
  ModuleLifetime() {
    platform::oledb::ConfigureEngine();
    platform::registry::RecoverRegistry();
    InitCategoryServerState();
    categorisation::SetCategorisationEventLog(&Qub::ProcessEventLog());
  }
  ~ModuleLifetime() {
    ResetCategoryClient(false);
    categorisation::SetCategorisationEventLog(nullptr);
  }
};

const ModuleLifetime g_lifetime;

}  // namespace
