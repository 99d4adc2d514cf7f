// The URL check: the host cut from the URL, the decision for it and its
// parent domains, a lookup and a cache write for hosts nobody knows yet,
// the cached categories, and the lists on the full URL.
#pragma once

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

// The plain items the decision matches `host` with: the host, its parent
// domains, its canonical items, and, for a host ending in ":" and digits,
// the items of the host without them, each once.
std::vector<CStringW> DecisionDomains(const CStringW& host);

}  // namespace filter

// The engine of CheckURL on a preset record. Throws the errors of the
// decision, the categories and the list matching.
void CheckUrlCore(CFilter& filter, const CStringW& usid, const CStringW& url, _CHECK_PARAMS& record);
