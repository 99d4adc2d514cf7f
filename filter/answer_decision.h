// The decision for a host whose categorisation answer could not be cached
// (another writer held the database past the busy time, or the write
// failed otherwise): the decision statement run with the answer laid over
// the cache tables as the cache writer would have stored it, so that the
// servers' categories decide as they would after a successful write.
#pragma once

#include <string>
#include <vector>

#include "platform/com/atlstr.h"
#include "support/data_source.h"

namespace filter {

struct KeyedContext;

// The decision row for the user of the cipher text `sid` and the domain
// list of cipher texts `domains`, with the answer `numbers` for `host` (the
// converted host) laid over the cache: one cache row for the host (its
// first kMaxCachedHost characters) of the answer's state and, for the
// state 6, one link to each category whose number the answer holds. Reads
// the database on `session`, writes nothing. Fills `code` (-1 for a null
// code), `type` (the cipher text of the deciding entry's type) and
// `policy`; false, with nothing filled, when the statement yields no row.
// Throws Qub::OLEDB::ExceptionDB and Qub::ExceptionCrypto.
bool DecideWithAnswer(Qub::OLEDB::OLEDBSession& session, KeyedContext& context, const CStringW& sid,
                      const std::vector<const CStringW*>& domains, const CStringW& host,
                      const std::vector<int>& numbers, LONG& code, std::string& type, LONG& policy);

}  // namespace filter
