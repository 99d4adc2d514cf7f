// Moved to platform/base: kept so that every include of this path works,
// and the text helpers keep their names in platform::com.
#pragma once

#include "platform/base/unicode.h"

namespace platform::com {
using platform::base::Utf16ToUtf8;
using platform::base::Utf8ToUtf16;
using platform::base::Utf8ToUtf16Strict;
using platform::base::WideLength;
}  // namespace platform::com
