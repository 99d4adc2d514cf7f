// The classes that the module serves, and the module object over them.
#include "module/module.h"
#include "manager/manager.h"
#include "module/typelib.h"

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Manager, Qub::Manager::CManager)
END_OBJECT_MAP()

}  // namespace

CAtlDllModule _AtlModule(ObjectMap, LIBID_Kalvex, APPID_Kalvex);
