// The classes that the module serves, and the module object over them.
#include "filter/filter.h"
#include "module/module.h"
#include "module/typelib.h"

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
  OBJECT_ENTRY(CLSID_Filter, CFilter)
END_OBJECT_MAP()

}  // namespace

CAtlDllModule _AtlModule(ObjectMap, LIBID_Kalvex, APPID_Kalvex);
