// The server's module object: its object map and lock count.
#pragma once

#include "platform/com/atlmodule.h"

extern CAtlDllModule _AtlModule;
