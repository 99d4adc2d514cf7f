#include "filter/availability_events.h"

#include <mutex>

#include "categorisation/category_server.h"
#include "platform/kernel/event.h"
#include "support/named_events.h"

namespace filter {
namespace {

// Closing the events at the release of any one object would pull them away
// from the other live objects and from a selection running on another
// thread: they live while one Filter object does.
std::mutex g_lock;
long g_holders = 0;               // guarded by g_lock
HANDLE g_reachable = nullptr;     // guarded by g_lock
HANDLE g_unreachable = nullptr;   // guarded by g_lock

}  // namespace

void AcquireAvailabilityEvents() {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_holders;
  if (g_reachable == nullptr) g_reachable = Qub::CreateGlobalEvent(kServerReachableEventName);
  if (g_unreachable == nullptr) g_unreachable = Qub::CreateGlobalEvent(kServerUnreachableEventName);
  SetAvailabilityEvents(g_reachable, g_unreachable);
}

void ReleaseAvailabilityEvents() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_holders == 0 || --g_holders != 0) return;
  SetAvailabilityEvents(nullptr, nullptr);
  if (g_unreachable != nullptr) CloseHandle(g_unreachable);
  g_unreachable = nullptr;
  if (g_reachable != nullptr) CloseHandle(g_reachable);
  g_reachable = nullptr;
}

}  // namespace filter
