// The classes that the module serves, and the module object over them.
#include "filter/filter.h"
#include "logs/logs.h"
#include "manager/manager.h"
#include "module/module.h"
#include "module/typelib.h"
#include "restrictions/system_property.h"

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
  OBJECT_ENTRY(CLSID_Filter, CFilter)
  OBJECT_ENTRY(CLSID_Logs, CLogs)
  OBJECT_ENTRY(CLSID_SystemProperty, CSystemProperty)
  OBJECT_ENTRY(CLSID_Manager, Qub::Manager::CManager)
END_OBJECT_MAP()

}  // namespace

CAtlDllModule _AtlModule(ObjectMap, LIBID_Kalvex, APPID_Kalvex);
