#include "tests/peers/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace kalvex::test {
namespace {

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

// Writes `text` into a new temporary file and bind-mounts it over `target`
// inside the private mount namespace.
bool MountOver(const char* target, const std::string& text) {
  char path[] = "/tmp/kalvex-netns-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  ok = ok && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the mount keeps the file alive
  return ok;
}

bool Enter(const std::vector<std::string>& names) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Mounts made from here on stay inside this process's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!BringLoopbackUp()) return false;
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& name : names) hosts += "127.0.0.1 " + name + "\n";
  // 127.0.0.2 is on the loopback interface but nothing listens there: a
  // resolver query fails at once and never reaches a test peer.
  return MountOver("/etc/hosts", hosts) &&
         MountOver("/etc/resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n");
}

}  // namespace

bool EnterPrivateNetwork(const std::vector<std::string>& loopbackNames) {
  static const bool entered = Enter(loopbackNames);
  return entered;
}

}  // namespace kalvex::test
