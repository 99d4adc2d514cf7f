// The process-wide event-log writer that the DNS category lookup reports
// to. The module installs its writer (source "Content filtering") when it
// loads and removes it at unload; without one the reports are dropped.
#pragma once

#include "support/event_log.h"

namespace categorisation {

// Installs `log` (not owned; null removes it) and returns the previous one.
// Not to be called while lookups run.
Qub::CEventLog* SetCategorisationEventLog(Qub::CEventLog* log);

// Hands `record` to the installed writer, if any. Thread-safe.
void ReportToProcessEventLog(const Qub::CEventLogRecord& record);

}  // namespace categorisation
