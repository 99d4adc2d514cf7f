// The URL check: the host cut from the URL, the decision for it and its
// parent domains, a lookup and a cache write for hosts nobody knows yet,
// the cached categories, and the lists on the full URL.
#pragma once

#include <cstddef>
#include <vector>

#include "module/filter_interfaces.h"
#include "platform/com/atlstr.h"

class CFilter;

namespace filter {

// The host of `url`: the text before its first "\", "/", "?", "&" or "%"
// (the whole URL without one). `cut` is set when the URL has one.
CStringW CutHost(const CStringW& url, bool& cut);

// True when every character is a digit or "." (also for an empty text).
bool IsNumericHost(const CStringW& host);

// `host` without a port when it is a numeric host (digits and dots, not
// empty), ":" and digits: such a host is decided as the address alone;
// any other host unchanged.
CStringW WithoutNumericPort(const CStringW& host);

// Hosts are decided within the bounds of a DNS name: at most 253
// characters and 127 labels.
inline constexpr size_t kMaxHostLength = 253;
inline constexpr size_t kMaxHostLabels = 127;

// `host` within those bounds: the host itself when it is within them,
// else its longest suffix after a dot that is, so that a host is decided
// on its last labels, whatever comes before them (its last 253
// characters when even its last label is longer).
CStringW BoundedHost(const CStringW& host);

// The plain items the decision matches `host` with: the host, its parent
// domains, its canonical items, and, for a host ending in ":" and digits,
// the items of the host without them, each once.
std::vector<CStringW> DecisionDomains(const CStringW& host);

}  // namespace filter

// The engine of CheckURL on a preset record. Throws the errors of the
// decision, the categories and the list matching.
void CheckUrlCore(CFilter& filter, const CStringW& usid, const CStringW& url, _CHECK_PARAMS& record);
