// A client that keeps a Filter, a Logs and a Manager object in globals and
// returns from main: its globals are released after the module's statics
// have gone (the module was loaded after the globals were built). Every
// release must still work: under the address and undefined-behaviour
// sanitizers any use of destroyed state fails the program, and the exit
// code is 0 only when all went well. Run by CTest with the folder to
// install into as its argument.

#include "tests/module/exit_installation.h"

namespace {

CComPtr<IFilter2> g_filter;
CComPtr<ILogs> g_logs;
CComPtr<IAuthorize> g_manager;

}  // namespace

int main(int argc, char** argv) {
  kalvex::test::InstallFromArguments(argc, argv);
  using kalvex::test::Check;
  Check(CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &g_filter), "creating the Filter");
  Check(CoCreateInstance(CLSID_Logs, nullptr, CLSCTX_INPROC_SERVER, &g_logs), "creating the Logs");
  g_manager = kalvex::test::AuthorisedManager();
  // Each object at work once, so that its release has something to close.
  int processes = 0;
  int users = 0;
  Check(g_filter->GetCountAllProcesses(static_cast<ProcessesAccess>(0), &processes, &users),
        "IFilter2::GetCountAllProcesses");
  int size = 0;
  Check(g_logs->get_SizeLogUrls(&size), "ILogs::get_SizeLogUrls");
  CComPtr<IManager2> manager;
  Check(g_manager->QueryInterface(&manager), "IManager2");
  LONG locality = 0;
  Check(manager->get_Locality(&locality), "IManager2::get_Locality");
  return 0;
}
