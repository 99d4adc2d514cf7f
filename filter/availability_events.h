// The two categorisation availability events of the process, shared by
// every Filter object and by the server selection, which switches them.
#pragma once

namespace filter {

// Counts one more live holder and creates (or opens) the events that are
// absent yet, as manual-reset events, initially not signalled, with the
// shared event descriptor (default security when it cannot be built); then
// hands the handles to the server selection. A failed creation leaves that
// handle absent, unreported; the next acquisition tries again.
// Thread-safe.
void AcquireAvailabilityEvents();

// Counts one holder less; the last one takes the handles away from the
// server selection, then closes the unreachable and the reachable event.
// Each call must match one AcquireAvailabilityEvents. Thread-safe.
void ReleaseAvailabilityEvents();

}  // namespace filter
