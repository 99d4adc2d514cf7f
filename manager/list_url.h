// The two conversions of black- and white-list URLs: the canonical form of
// a list URL's query, and the dotted address of an entry stored under the
// reverse name of an IPv4 address. Both are pure: no database, no lock,
// nothing thrown of their own; any thread.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/url.h"

namespace Qub::Manager {

// Replaces the extra information (query and fragment) of `url` by its
// canonical form, so that the same address written with its parameters in
// another order, or with a fragment, makes the same list entry:
// everything up to and including the first "?" is dropped, then the last
// "#" and everything after it; an empty rest gives empty extra
// information; otherwise the rest is split at "&" (SplitString: a trailing
// "&" adds no empty parameter, a last parameter in double quotes loses
// them), the parameters are sorted by their UTF-16 code units and joined as
// "?" followed by the parameters separated by "&", empty parameters adding
// nothing. The result is never longer than the extra information it came
// from. Examples: "?b=2&a=1&d#top" -> "?a=1&b=2&d", "#top" -> "",
// "#a?b=1" -> "?b=1", "?&" -> "?".
void CanonicalizeListUrl(CUrl& url);

// The dotted IPv4 address of a reverse name: a name longer than 13
// characters whose last 13 are exactly ".IN-ADDR.ARPA" (case-sensitive)
// gives the address its left part denotes as inet_addr reads it, bytes in
// reverse order, each in decimal ("4.3.2.1.IN-ADDR.ARPA" -> "1.2.3.4"); a
// left part that denotes no address gives "255.255.255.255". Any other
// name is returned unchanged. The inverse of ReverseLookupName for dotted
// decimal texts without leading zeros.
CStringW AddressFromReverseLookupName(const CStringW& name);

// The same conversion under the name the list reader uses.
inline CStringW AddressFromReverseName(const CStringW& name) { return AddressFromReverseLookupName(name); }

}  // namespace Qub::Manager
