// The body of the SQL IN list that matches a host and its parent domains
// against the encrypted host columns of the URL cache and the black and
// white lists. The column cipher is deterministic, so SQL can compare an
// encrypted host only for equality: an entry for a domain applies to the
// hosts below it because every parent domain is encrypted on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"

namespace Qub {

// Sets `result` to "'c0','c1',...": the cipher texts (EncryptStr) of the
// host and of every suffix of it that follows one of its dots, longest
// first; a final dot adds no item and an empty host gives "''".
//
// Host names do not depend on letter case or on a final dot, so when the
// host has upper-case ASCII letters or ends in dots, the items of its
// canonical form (ASCII letters in lower case, final dots removed) follow,
// those not already listed. Entries stored in lower case without a final
// dot thus match whatever form the host comes in; entries stored in any
// other form match that exact form, as before.
//
// The text holds only quotes, commas and Base64 characters. Throws
// ExceptionCrypto when the cipher fails; `result` is then unspecified.
// Uses the work buffers of `crypto`: one thread at a time.
CStringW& BuildEncryptedDomainList(CStringW& result, const CStringW& host, CColumnCrypto& crypto);

// The plain items of that list, in its order: the host, its parent domains
// and the items of its canonical form that they do not hold already.
std::vector<CStringW> DomainListHosts(const CStringW& host);
// The same items, each handed to `put` (a view valid during the call).
void ForEachDomainListHost(std::u16string_view host, const std::function<void(std::u16string_view)>& put);

// `n` units at `text` with the ASCII upper-case letters in lower case,
// eight units at a time: the canonical case of host names.
void FoldAsciiCase(char16_t* text, std::size_t n);

// The first "." of `name` at or after `from`, or npos; eight units at a
// time, so that a long name is searched at the speed of memory.
std::size_t FindDot(std::u16string_view name, std::size_t from);

}  // namespace Qub
