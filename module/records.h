// Records and enumerations of the type library that travel in safe arrays:
// the process and device list entries of a policy. Their layouts are
// registered for GetRecordInfoFromGuids under the library's identity.
#pragma once

#include "module/typelib.h"
#include "platform/com/record_info.h"

// Access kind of a process list entry. Two names share the value 1.
enum ProcessesAccess : LONG {
  allow = 0,
  AllBlock = 1,
  RunBlock = 1,
  NetworkBlock = 2,
};

// Access kind of a device list entry.
enum DevicesAccess : LONG {
  DeviceAllow = 0,
  DeviceAllBlock = 1,
  OnlyOneBlock = 2,
};

struct LIST_PROCESSES {
  int fake_param;
  ProcessesAccess m_access;
  BSTR m_name;
};

struct LIST_DEVICES {
  int fake_param;
  DevicesAccess m_access;
  BSTR m_name;
};

inline constexpr GUID kListProcessesRecord = MakeGuid("8B53538D-A81B-4327-A044-200E9FEE1538");
inline constexpr GUID kListDevicesRecord = MakeGuid("8E202C05-CFD3-4EAC-9602-603EBB2806B8");

KALVEX_DECLARE_RECORD(LIST_PROCESSES, LIBID_Kalvex, kKalvexLibraryMajor, kKalvexLibraryMinor,
                      "8B53538D-A81B-4327-A044-200E9FEE1538", &LIST_PROCESSES::m_name);
KALVEX_DECLARE_RECORD(LIST_DEVICES, LIBID_Kalvex, kKalvexLibraryMajor, kKalvexLibraryMinor,
                      "8E202C05-CFD3-4EAC-9602-603EBB2806B8", &LIST_DEVICES::m_name);
