// Enumerations of the type library shared by several classes: the filter
// status of the settings row, the way the filtering client identifies
// users, the period of a limit and the standby mode of a policy.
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

// The period of a traffic or time limit.
enum LimitsType : LONG {
  Days = 1,
  Week = 2,
  Month = 3,
};

// Standby mode of a policy.
enum EnumStandbyMode : LONG {
  Online = 0,
  Standby = 1,
  Shutdown = 2,
};
