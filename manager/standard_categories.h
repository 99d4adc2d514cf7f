// The category numbers of the type library's standard categories.
#pragma once

#include "module/manager_interfaces.h"

namespace Qub::Manager {

// The number under which the categorisation service knows the standard
// category `category` (Porno 101, SocialNet 102, ... WhiteListRBOC 145);
// 1 for any value outside the enumeration, negative ones included.
LONG GetStandartCategoryNumber(_StandartCategories category);

}  // namespace Qub::Manager
