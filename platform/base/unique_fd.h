// A file descriptor owned by one object and closed in its destructor.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::base {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  int Release() { return std::exchange(m_fd, -1); }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Closes now and reports whether the close succeeded.
  bool Close() { return ::close(Release()) == 0; }

 private:
  int m_fd;
};

}  // namespace platform::base
