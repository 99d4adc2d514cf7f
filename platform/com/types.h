// Moved to platform/base: kept so that every include of this path works.
#pragma once

#include "platform/base/types.h"
