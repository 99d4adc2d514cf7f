// The identity of the server's type library and of the module.
#pragma once

#include "platform/com/guid.h"

// The type library, version 1.0.
inline constexpr GUID LIBID_Kalvex = MakeGuid("56BF72F1-C336-42C9-A903-B730B70A3D99");
inline constexpr WORD kKalvexLibraryMajor = 1;
inline constexpr WORD kKalvexLibraryMinor = 0;

// The application identifier that every class of the module registers.
inline constexpr GUID APPID_Kalvex = MakeGuid("5A7BEED5-8C1A-4F9A-B763-5009A173AA16");
