// The URL check: the host cut from the URL, the decision for it and its
// parent domains, a lookup and a cache write for hosts nobody knows yet,
// the cached categories, and the lists on the full URL.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "module/filter_interfaces.h"
#include "platform/com/atlstr.h"

class CFilter;

namespace filter {

// The host of `url`: the text before its first "\", "/", "?", "&" or "%"
// (the whole URL without one), as a view into `url`. `cut` is set when the
// URL has one.
std::u16string_view CutHost(std::u16string_view url, bool& cut);

// True when every character is a digit or "." (also for an empty text).
bool IsNumericHost(std::u16string_view host);

// `host` without a port when it is a numeric host (digits and dots, not
// empty), ":" and digits: such a host is decided as the address alone;
// any other host unchanged. A view into `host`.
std::u16string_view WithoutNumericPort(std::u16string_view host);

// Hosts are decided within the bounds of a DNS name: at most 253
// characters and 127 labels.
inline constexpr size_t kMaxHostLength = 253;
inline constexpr size_t kMaxHostLabels = 127;

// `host` within those bounds: the host itself when it is within them,
// else its longest suffix after a dot that is, so that a host is decided
// on its last labels, whatever comes before them (its last 253
// characters when even its last label is longer). A view into `host`.
std::u16string_view BoundedHost(std::u16string_view host);

// The host a check of `url` decides, looks up and caches: the host as cut
// (`cut` set when the URL has a character that ends it), without the port
// of a numeric host; a numeric host (`numeric` set) as its reverse name;
// within the bounds above; in ASCII lower case; into `host`, whose buffer
// is reused. Reads `url` in place and copies only the bounded host.
void DecidedHost(std::u16string_view url, bool& cut, bool& numeric, CStringW& host);

// The plain items the decision matches `host` with: the host, its parent
// domains, its canonical items, and, for a host ending in ":" and digits,
// the items of the host without them, each once, into `items`. Each is a
// view into `host`, or, when the host does not hold it (an item of its
// canonical form), into an element of `copies`, whose texts' buffers are
// reused: the views stay valid while both are unchanged.
void DecisionDomains(const CStringW& host, std::vector<std::u16string_view>& items, std::deque<CStringW>& copies);

}  // namespace filter

// The engine of CheckURL on a preset record. Throws the errors of the
// decision, the categories and the list matching.
// `url` is read in place (the caller's string).
void CheckUrlCore(CFilter& filter, const CStringW& usid, std::u16string_view url, _CHECK_PARAMS& record);
