// Local list matching: a whole URL against the black and white lists of a
// policy, first exactly (by cipher text), then by the patterns that begin
// or end with "*". A hit writes `typeDomain` and `bCheckSuccess` only:
// exact 12 (black, denied) or 13 (white, allowed), pattern 18 or 19; an
// entry of another list type leaves its type and the allowed flag as they
// were. Without a hit the record is unchanged.
#pragma once

#include <string_view>

#include "filter/check_caches.h"
#include "module/filter_interfaces.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

class CListUrlAccessor;

namespace filter {

// Where the patterns of a policy are kept between calls, with the stamp
// they are good for; null `caches` keeps nothing.
class CheckStatements;

struct PatternSource {
  CheckCaches* caches = nullptr;
  CacheStamp stamp;
};

}  // namespace filter

namespace filter {
class DecisionIndex;
}  // namespace filter

// The lists of the user's policy (the group's, else the default policy;
// none while USysTable9 is empty). Throws the errors of the record sets:
// Qub::OLEDB::ExceptionDB, and Qub::ExceptionCrypto for an entry that does
// not decrypt before the first hit.
void CheckUrlListByUser(const CStringW& usid, std::u16string_view url, _CHECK_PARAMS& record,
                        Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// The lists of `policy`; its patterns come from `patterns` when kept there
// (and are kept there when read). With `statements` (on `session`), the
// exact step runs on a statement kept there; with `index` (made under the
// stamp of the call's reads), it looks the URL up there instead.
void CheckUrlListByPolicy(LONG policy, std::u16string_view url, _CHECK_PARAMS& record, Qub::OLEDB::OLEDBSession& session,
                          CColumnCrypto& crypto, const filter::PatternSource& patterns = {},
                          filter::CheckStatements* statements = nullptr, const filter::DecisionIndex* index = nullptr);

// True when the pattern of `row` (decrypted with its record set's context)
// matches `url`; then writes the record from the row's type. Comparisons
// are case-sensitive on the whole URL; a "*" inside a pattern is an
// ordinary character. Throws Qub::ExceptionCrypto when the row does not
// decrypt.
bool MatchUrlPattern(std::u16string_view url, _CHECK_PARAMS& record, CListUrlAccessor& row);
