// The COM platform layer as one include.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/date.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guid.h"
#include "platform/com/memory.h"
#include "platform/com/record_info.h"
#include "platform/com/safearray.h"
#include "platform/com/types.h"
#include "platform/com/unicode.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/com/winerror.h"
