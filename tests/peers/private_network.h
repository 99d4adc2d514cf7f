// Moves the test process into network and mount namespaces of its own: only
// a loopback interface, up, so that tests may bind the fixed ports of the
// protocols (53, 80); a hosts file that maps the given names to 127.0.0.1;
// and a resolver configuration that names no reachable server, so that no
// name lookup can leave the machine.
#pragma once

#include <string>
#include <vector>

namespace kalvex::test {

// Enters the namespaces once per process (later calls return the first
// result and ignore their names). Call it before the process starts threads,
// e.g. from a static initialiser: only the calling thread and the threads it
// starts afterwards are moved. False when it could not be done (not root, no
// namespaces); nothing outside the process is changed in any case.
bool EnterPrivateNetwork(const std::vector<std::string>& loopbackNames = {});

}  // namespace kalvex::test

// Put once in a test file whose tests need the private network; tests then
// call GTEST_SKIP when KALVEX_PRIVATE_NETWORK is false.
#define KALVEX_USE_PRIVATE_NETWORK(...) \
  static const bool KALVEX_PRIVATE_NETWORK = ::kalvex::test::EnterPrivateNetwork({__VA_ARGS__})
