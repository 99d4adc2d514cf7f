// What the module does when it is loaded into a process and when it is
// unloaded: it rolls back what a registry writer killed midway left behind
// (in a process that may write the registry), installs the process-wide
// event-log writer for the categorisation clients and, at unload, deletes
// the process-wide categorisation client.
#include "categorisation/category_server.h"
#include "categorisation/process_event_log.h"
#include "platform/registry/storage.h"
#include "support/event_log.h"

namespace {

struct ModuleLifetime {
  ModuleLifetime() {
    platform::registry::RecoverRegistry();
    categorisation::SetCategorisationEventLog(&Qub::ProcessEventLog());
  }
  ~ModuleLifetime() {
    ResetCategoryClient(false);
    categorisation::SetCategorisationEventLog(nullptr);
  }
};

const ModuleLifetime g_lifetime;

}  // namespace
