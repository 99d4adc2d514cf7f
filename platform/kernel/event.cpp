#include "platform/kernel/event.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/com/unicode.h"
#include "platform/security/token.h"

namespace {

constexpr std::uint32_t kMagic = 0x5456454B;  // "KEVT"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kFileSize = 4096;
constexpr std::size_t kMaxNameBytes = 255;
constexpr GENERIC_MAPPING kEventMapping = {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                           STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
// What the handle of an event that CreateEventW found already there needs:
// waiting on it, setting and resetting it.
constexpr ACCESS_MASK kOpenExistingAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

// The event's state, in a shared mapping of its file (or an anonymous one).
struct SharedHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t manualReset;
  std::uint32_t signaled;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::uint32_t descriptorLength;
};
constexpr std::size_t kDescriptorOffset = (sizeof(SharedHeader) + 7) & ~std::size_t{7};
constexpr std::size_t kMaxDescriptor = kFileSize - kDescriptorOffset;

SharedHeader* HeaderOf(void* map) { return static_cast<SharedHeader*>(map); }
BYTE* DescriptorOf(void* map) { return static_cast<BYTE*>(map) + kDescriptorOffset; }

// Locks the robust mutex; a holder that died leaves the state as it was,
// which is consistent (every change is one store).
void Lock(SharedHeader* h) {
  if (pthread_mutex_lock(&h->mutex) == EOWNERDEAD) pthread_mutex_consistent(&h->mutex);
}
void Unlock(SharedHeader* h) { pthread_mutex_unlock(&h->mutex); }

void Initialise(void* map, bool manualReset, bool initialState, const std::vector<BYTE>& descriptor) {
  std::memset(map, 0, kFileSize);
  SharedHeader* h = HeaderOf(map);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&h->cond, &ca);
  pthread_condattr_destroy(&ca);
  h->manualReset = manualReset ? 1 : 0;
  h->signaled = initialState ? 1 : 0;
  h->descriptorLength = static_cast<std::uint32_t>(descriptor.size());
  if (!descriptor.empty()) std::memcpy(DescriptorOf(map), descriptor.data(), descriptor.size());
  h->version = kVersion;
  h->magic = kMagic;
}

class Event final : public platform::kernel::KernelObject {
 public:
  Event(void* map, int fd, std::string path, std::string lockPath, ACCESS_MASK access)
      : m_map(map), m_fd(fd), m_path(std::move(path)), m_lockPath(std::move(lockPath)), m_access(access),
        m_pid(getpid()) {}
  ~Event() override;

  SharedHeader* header() const { return HeaderOf(m_map); }
  bool Granted(ACCESS_MASK rights) const { return (m_access & rights) == rights; }

 private:
  void* m_map;
  int m_fd;  // -1 for an unnamed event
  std::string m_path, m_lockPath;
  ACCESS_MASK m_access;
  pid_t m_pid;  // a forked child's copy of the handle must not remove the file
};

// Holds the exclusive lock of a namespace folder: opening, creating and
// the last close of its events are serialised by it, so that a file is
// never removed while another process is opening it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (m_fd < 0) return;
    fchmod(m_fd, 0666);  // every account takes it, whatever the umask
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd;
};

Event::~Event() {
  if (m_fd >= 0) {
    if (m_pid == getpid()) {
      FolderLock lock(m_lockPath);
      // Only the last holder gets the exclusive lock; it removes the file,
      // provided the name still refers to this file.
      if (lock.ok() && flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat mine, named;
        if (fstat(m_fd, &mine) == 0 && lstat(m_path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
          unlink(m_path.c_str());
        }
      }
      munmap(m_map, kFileSize);
      close(m_fd);
      return;
    }
    close(m_fd);
  }
  munmap(m_map, kFileSize);
}

std::string BaseFolder() {
  const char* dir = std::getenv("KALVEX_KERNEL_DIR");
  return dir != nullptr && *dir != 0 ? dir : "/dev/shm/kalvex";
}

// Makes a folder that every account can create events in (sticky, so no
// account removes another's files).
bool EnsureFolder(const std::string& path) {
  if (mkdir(path.c_str(), 01777) == 0) {
    chmod(path.c_str(), 01777);
    return true;
  }
  struct stat st;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Location {
  std::string folder, file, lock;
};

// The folder and file of an event name; the error when the name is not one.
DWORD Locate(std::u16string_view name, Location& out) {
  std::string ns = "local";
  auto hasPrefix = [&](std::u16string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = name[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (hasPrefix(u"global\\")) {
    ns = "global";
    name.remove_prefix(7);
  } else if (hasPrefix(u"local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  std::string encoded;
  for (unsigned char c : platform::com::Utf16ToUtf8(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !encoded.empty());
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > kMaxNameBytes) return ERROR_INVALID_NAME;
  const std::string base = BaseFolder();
  if (!EnsureFolder(base)) return ERROR_PATH_NOT_FOUND;
  out.folder = base + "/" + ns;
  if (!EnsureFolder(out.folder)) return ERROR_PATH_NOT_FOUND;
  out.file = out.folder + "/" + encoded;
  out.lock = out.folder + "/.lock";
  return ERROR_SUCCESS;
}

// The descriptor a new event keeps: the caller's, or the default one, with
// the token's owner and group where it has none. `shared` tells whether it
// lets anyone but the creating account and local system in: only then may
// other accounts open the event's file at all.
DWORD NewDescriptor(LPSECURITY_ATTRIBUTES attributes, std::vector<BYTE>& out, bool& shared) {
  const platform::security::TokenIdentity identity = platform::security::CurrentIdentity();
  const CSid user = platform::security::UserSid(identity.uid);
  const CSid group = identity.uid == 0 ? Sids::System() : platform::security::GroupSid(identity.gid);
  CSecurityDesc sd;
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
    if (!sd.FromDescriptor(attributes->lpSecurityDescriptor)) return ERROR_INVALID_SECURITY_DESCR;
  } else {
    CDacl dacl;
    dacl.AddAllowedAce(user, GENERIC_ALL);
    dacl.AddAllowedAce(Sids::System(), GENERIC_ALL);
    sd.SetDacl(dacl);
  }
  CDacl dacl;
  shared = !sd.GetDacl(&dacl) || dacl.IsNull();
  for (const AclEntry& e : dacl.Entries()) {
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid != user && e.sid != Sids::System() && e.sid != Sids::Admins()) {
      shared = true;
    }
  }
  if (!sd.GetOwner(nullptr)) sd.SetOwner(user, true);
  if (!sd.GetGroup(nullptr)) sd.SetGroup(group, true);
  out = sd.ToBytes();
  return out.size() <= kMaxDescriptor ? ERROR_SUCCESS : ERROR_INVALID_SECURITY_DESCR;
}

void* MapFile(int fd) {
  void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? nullptr : map;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Opens (and, when `create`, creates) a named event.
HANDLE OpenNamed(std::u16string_view name, bool create, ACCESS_MASK desired, LPSECURITY_ATTRIBUTES attributes,
                 bool manualReset, bool initialState) {
  Location where;
  if (const DWORD error = Locate(name, where); error != ERROR_SUCCESS) return Fail(error);
  std::vector<BYTE> descriptor;
  bool shared = false;
  if (create) {
    if (const DWORD error = NewDescriptor(attributes, descriptor, shared); error != ERROR_SUCCESS) return Fail(error);
  }
  FolderLock lock(where.lock);
  if (!lock.ok()) return Fail(ERROR_CANTOPEN);

  int fd = open(where.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool missing = fd < 0 && errno == ENOENT;
  const int openError = errno;
  bool fresh = false;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Fail(ERROR_INVALID_HANDLE);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A file that nobody holds is left over (its last holder died, or
      // could not remove another account's file): the event does not exist.
      if (!create) {
        close(fd);
        return Fail(ERROR_FILE_NOT_FOUND);
      }
      if (unlink(where.file.c_str()) == 0) {
        // Made anew below, with this account as its owner.
        close(fd);
        fd = -1;
        missing = true;
      } else if (ftruncate(fd, kFileSize) != 0) {
        close(fd);
        return Fail(ERROR_CANTOPEN);
      } else {
        fresh = true;  // another account's file in a sticky folder: reused in place
      }
    } else if (flock(fd, LOCK_SH) != 0) {
      close(fd);
      return Fail(ERROR_CANTOPEN);
    } else if (st.st_size < static_cast<off_t>(kFileSize)) {
      close(fd);
      return Fail(ERROR_INVALID_HANDLE);
    }
  }
  if (missing) {
    if (!create) return Fail(ERROR_FILE_NOT_FOUND);
    const mode_t mode = shared ? 0666 : 0600;
    fd = open(where.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Fail(ERROR_CANTOPEN);
    fchmod(fd, mode);  // whatever the umask
    if (ftruncate(fd, kFileSize) != 0 || flock(fd, LOCK_EX) != 0) {
      unlink(where.file.c_str());
      close(fd);
      return Fail(ERROR_CANTOPEN);
    }
    fresh = true;
  } else if (fd < 0) {
    return Fail(openError == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
  }

  void* map = MapFile(fd);
  if (map == nullptr) {
    close(fd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  ACCESS_MASK granted;
  if (fresh) {
    Initialise(map, manualReset, initialState, descriptor);
    flock(fd, LOCK_SH);  // from exclusive to shared: this handle holds it
    granted = EVENT_ALL_ACCESS;
    SetLastError(ERROR_SUCCESS);
  } else {
    const SharedHeader* h = HeaderOf(map);
    CSecurityDesc existing;
    if (h->magic != kMagic || h->version != kVersion || h->descriptorLength > kMaxDescriptor ||
        !existing.FromBytes(DescriptorOf(map), h->descriptorLength)) {
      munmap(map, kFileSize);
      close(fd);
      return Fail(ERROR_INVALID_HANDLE);
    }
    const ACCESS_MASK wanted = create ? kOpenExistingAccess : desired;
    const auto membership = platform::security::TokenMembership(platform::security::CurrentIdentity());
    if (!platform::security::CheckAccess(existing, membership, wanted, kEventMapping)) {
      munmap(map, kFileSize);
      close(fd);
      return Fail(ERROR_ACCESS_DENIED);
    }
    granted = wanted;
    MapGenericMask(&granted, &kEventMapping);
    SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  }
  // The handle's own destructor does the last-close work, under the folder
  // lock which this scope still holds: it must not run here.
  const DWORD lastError = GetLastError();
  HANDLE handle = platform::kernel::InsertHandle(std::make_shared<Event>(map, fd, where.file, where.lock, granted));
  SetLastError(lastError);
  return handle;
}

// The event of a handle opened with `rights`; null with the last error
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED otherwise.
std::shared_ptr<Event> EventWith(HANDLE handle, ACCESS_MASK rights) {
  auto event = platform::kernel::LookupHandleAs<Event>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!event->Granted(rights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return event;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name == nullptr || name[0] == 0) {
    void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    Initialise(map, manualReset != FALSE, initialState != FALSE, {});
    SetLastError(ERROR_SUCCESS);
    return platform::kernel::InsertHandle(std::make_shared<Event>(map, -1, "", "", EVENT_ALL_ACCESS));
  }
  return OpenNamed(name, true, 0, attributes, manualReset != FALSE, initialState != FALSE);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL /*inheritHandle*/, LPCWSTR name) {
  if (name == nullptr || name[0] == 0) return Fail(ERROR_INVALID_PARAMETER);
  return OpenNamed(name, false, desiredAccess, nullptr, false, false);
}

BOOL SetEvent(HANDLE handle) {
  const auto event = EventWith(handle, EVENT_MODIFY_STATE);
  if (event == nullptr) return FALSE;
  SharedHeader* h = event->header();
  Lock(h);
  h->signaled = 1;
  if (h->manualReset) {
    pthread_cond_broadcast(&h->cond);
  } else {
    pthread_cond_signal(&h->cond);
  }
  Unlock(h);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  const auto event = EventWith(handle, EVENT_MODIFY_STATE);
  if (event == nullptr) return FALSE;
  SharedHeader* h = event->header();
  Lock(h);
  h->signaled = 0;
  Unlock(h);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const auto event = EventWith(handle, SYNCHRONIZE);
  if (event == nullptr) return WAIT_FAILED;
  timespec deadline{};
  if (milliseconds != INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  SharedHeader* h = event->header();
  Lock(h);
  while (h->signaled == 0 && milliseconds != 0) {
    const int rc = milliseconds == INFINITE ? pthread_cond_wait(&h->cond, &h->mutex)
                                            : pthread_cond_timedwait(&h->cond, &h->mutex, &deadline);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&h->mutex);
    if (rc == ETIMEDOUT) break;
  }
  const bool signaled = h->signaled != 0;
  if (signaled && h->manualReset == 0) h->signaled = 0;
  Unlock(h);
  return signaled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
