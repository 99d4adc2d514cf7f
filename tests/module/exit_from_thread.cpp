// A client whose one thread calls exit() while its other threads release
// objects of the module: the module's own teardown at exit runs among the
// releases, and releases go on after it. Every release must still work:
// under the address and undefined-behaviour sanitizers any use of destroyed
// state fails the program, and the exit code is 0 only when all went well.
// Run by CTest with the folder to install into as its argument.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "tests/module/exit_installation.h"

namespace {

constexpr int kReleasers = 4;
constexpr int kEachClass = 6;  // objects of each class per releasing thread
constexpr int kObjects = kReleasers * 3 * kEachClass;

// Only trivially destructible state is shared: exit() destroys statics
// while the releasing threads still run.
std::atomic<int> g_started{0};
std::atomic<int> g_released{0};

std::vector<CComPtr<IUnknown>> MakeObjects() {
  using kalvex::test::Check;
  std::vector<CComPtr<IUnknown>> objects;
  for (int i = 0; i < kEachClass; ++i) {
    CComPtr<IUnknown> filter;
    Check(CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &filter), "creating a Filter");
    CComPtr<IUnknown> logs;
    Check(CoCreateInstance(CLSID_Logs, nullptr, CLSCTX_INPROC_SERVER, &logs), "creating a Logs");
    CComPtr<IUnknown> manager;
    Check(kalvex::test::AuthorisedManager()->QueryInterface(&manager), "IUnknown of a Manager");
    objects.push_back(std::move(filter));
    objects.push_back(std::move(logs));
    objects.push_back(std::move(manager));
  }
  return objects;
}

}  // namespace

int main(int argc, char** argv) {
  kalvex::test::InstallFromArguments(argc, argv);
  // Each thread owns its objects on its own stack, which exit() leaves
  // alone.
  std::vector<std::thread> releasers;
  for (int t = 0; t < kReleasers; ++t) {
    releasers.emplace_back([objects = MakeObjects()]() mutable {
      ++g_started;
      while (g_started.load() < kReleasers) std::this_thread::yield();
      for (CComPtr<IUnknown>& object : objects) {
        object.Release();
        ++g_released;
      }
      // Stays until the process ends.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  }
  std::thread ending([] {
    while (g_released.load() < kObjects / 3) std::this_thread::yield();
    std::exit(0);
  });
  ending.join();  // never returns: exit() ends the process
  return 1;
}
