// Enumerations of the type library shared by several classes: the filter
// status of the settings row and the way the filtering client identifies
// users.
#pragma once

#include "platform/com/types.h"

// Filter status of the settings row.
enum StatusFilter : LONG {
  Disable = 0,
  Active = 1,
  Stop = 2,
  Pause = 3,
};

// How the filtering client identifies users.
enum UserIdentificationModes : LONG {
  WindowsIdentification = 1,
  IPIdentification = 2,
};
