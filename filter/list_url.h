// The conversions of black- and white-list URLs: the one stored form of an
// entry, which is the form in which the URL check looks hosts up; the
// canonical form of a list URL's query; and the dotted address of an entry
// stored under the reverse name of an IPv4 address. All are pure: no
// database, no lock, nothing thrown of their own; any thread. Every writer
// of the lists (the list facet, the URL-list files, the policy import) and
// the upgrade of the rows of older files share them.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/url.h"

namespace Qub {

// What an entered list text gives.
enum class ListUrlForm {
  kStored,   // a text to store
  kEmpty,    // nothing: the text is empty or white space
  kRefused,  // the text names no host that can be stored
};

// The stored form of an entered list text, into `stored` (empty unless
// kStored):
// - white space at both ends goes;
// - a text whose first colon stands before any of "\", "/", "?", "&", "%"
//   and is followed by digits up to the end or one of those is a host and
//   a port: the port goes ("localhost:8080/path" is "localhost/path");
// - otherwise a text that cracks as an absolute URL (CUrl) becomes its
//   host, path and canonical extra information (CanonicalizeListUrl), with
//   scheme, user, password and port dropped;
// - any other text is a host up to the first of "\", "/", "?", "&", "%"
//   (where the URL check cuts the host of a URL), and the rest as typed;
// - a path of exactly "/" with nothing after it goes: "http://example.com/"
//   is the entry of the host "example.com";
// - the host is folded to ASCII lower case and its final dots go; path and
//   query keep their case;
// - a host entry (nothing after the host) made only of digits and dots is
//   its reverse name, as the URL decision looks numeric hosts up ("1.2.3.4"
//   is "4.3.2.1.IN-ADDR.ARPA"), and a reverse name keeps its suffix in
//   upper case; before a path or query a numeric host is its dotted
//   address, as the whole-URL matching sees it ("http://1.2.3.4/a" and
//   "4.3.2.1.IN-ADDR.ARPA/a" are "1.2.3.4/a");
// - the result is cut to the 2047 characters of the column.
// kRefused for a text with a zero character, for an empty host (":",
// ":80", "host:", "http://"), for a host beginning or ending with a colon
// (a URL with a scheme that does not crack) and for a host longer than the
// 253 characters of a DNS name.
ListUrlForm StoredListUrlForm(const CStringW& text, CStringW& stored);

// The text of a stored entry as the list readers hand it out: a host that
// is a reverse name reads as its dotted address ("4.3.2.1.IN-ADDR.ARPA/a"
// reads "1.2.3.4/a"), the rest as stored.
CStringW ReadableListUrl(const CStringW& stored);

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

}  // namespace Qub
