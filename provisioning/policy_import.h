// The pure steps of the policy document reader, reachable by tests.
#pragma once

#include <vector>

#include "module/manager_interfaces.h"

namespace Qub::Manager {

// Cleans the work times of one policy in place, in document order: an
// entry whose day is above 6 taken as unsigned (every negative day too) is
// removed; a start below 0 becomes 0 and an end above 86400 becomes 86400;
// of two entries of one day that overlap (a bound strictly inside the
// other, or equal starts, or equal ends; touching is no overlap) the
// shorter is removed, the later one when both are equally long.
void SanitizeWorkTimes(std::vector<WORKTIME>& times);

// One traffic or time limit entry of a document.
struct LimitEntry {
  LONG type;
  LONG first;
  LONG second;
};

// Drops the entries whose type is not 1, 2 or 3 and every entry after the
// first of its type.
void FilterLimitEntries(std::vector<LimitEntry>& entries);

}  // namespace Qub::Manager
