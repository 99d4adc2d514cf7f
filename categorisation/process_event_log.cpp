/*
 * Keeps the installed writer in an atomic pointer that each report loads once, so the pointer
 * tested is the one used.
 */
#include "categorisation/process_event_log.h"

#include <atomic>

namespace categorisation {
namespace {
std::atomic<Qub::CEventLog*> g_log{nullptr};
}  // namespace

Qub::CEventLog* SetCategorisationEventLog(Qub::CEventLog* log) { return g_log.exchange(log); }

void ReportToProcessEventLog(const Qub::CEventLogRecord& record) {
  if (Qub::CEventLog* log = g_log.load()) log->Report(record);
}

}  // namespace categorisation
