// Decimal numbers in answer texts, read the way the C runtime's _wtoi reads
// them: leading white space, an optional sign, then digits up to the first
// other character; no digits give 0; values beyond the 32-bit range are
// clamped to its limits.
#pragma once

#include <string_view>

namespace categorisation {

int WtoI(std::u16string_view text);

}  // namespace categorisation
