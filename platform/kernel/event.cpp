#include "platform/kernel/event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/com/unicode.h"
#include "platform/security/token.h"

// How the shared state stays safe from other accounts.
//
// A shared event's file is writable by every account, so its content and
// its size are never trusted. The file is mapped only to give the kernel an
// address for the futex calls; this process never reads or writes the
// mapping itself. The state word is read with pread and changed and waited
// on only through futex system calls, which report a page that another
// account cut off with EFAULT where a memory access would raise SIGBUS.
// A handle that meets a cut file puts it back to its size and header from
// the copy it read at open. Any value of the state word is a state (not 0:
// signalled), so nothing written into the file can block or crash a
// process; no lock is ever held in the file's memory.
//
// Locks on the file are flock locks, always taken without blocking: each
// handle holds a shared lock, and a file whose exclusive lock can be had is
// held by nobody. Opening retries for a bounded time while someone holds
// the exclusive lock (the last closer removing the file). A new event's
// file is written in full under a private name and then linked to its
// name, so nobody ever sees a half-made event and no folder lock is needed.

namespace {

constexpr std::uint32_t kMagic = 0x5456454B;  // "KEVT"
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kFileSize = 4096;
constexpr std::size_t kMaxNameBytes = 255;
constexpr GENERIC_MAPPING kEventMapping = {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                           STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
// What the handle of an event that CreateEventW found already there needs:
// waiting on it, setting and resetting it.
constexpr ACCESS_MASK kOpenExistingAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

// Modes of the folders, whatever the umask. The base and the two namespace
// folders are open to every account and sticky, so that no account removes
// or renames another's entries; each account's folder of local names is
// its own.
constexpr mode_t kSharedFolderMode = 01777;
constexpr mode_t kAccountFolderMode = 0700;

// Opening gives up after this many rounds of 1 ms while the name is being
// removed or made by another process, or held exclusively by one.
constexpr int kOpenRounds = 200;
// Root removes a name whose file stays held exclusively this long.
constexpr int kTakeOverRound = 20;
// An auto-reset wait that finds the event signalled may wait at least this
// long for the right to clear it, even with a shorter time-out.
constexpr auto kMinimumClaimWait = std::chrono::milliseconds(20);

// The file, in native byte order: the futex word first, then the header and
// the stored descriptor. The rest of the file is zero.
struct FileHeader {
  std::uint32_t state;  // 0 not signalled, any other value signalled
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t manualReset;  // 0 or 1
  std::uint32_t descriptorLength;
  std::uint32_t reserved;
};
constexpr std::size_t kDescriptorOffset = sizeof(FileHeader);
constexpr std::size_t kMaxDescriptor = kFileSize - kDescriptorOffset;
constexpr off_t kClaimLockOffset = offsetof(FileHeader, magic);

using platform::base::UniqueFd;

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout, std::uint32_t* word2,
           std::uint32_t value3) {
  return syscall(SYS_futex, word, op, value, timeout, word2, value3);
}

// Stores `value` into the word inside the kernel and wakes up to `wake` of
// its waiters, in one step with respect to FUTEX_WAIT. False (EFAULT) when
// the word's page has no backing any more.
bool StoreAndWake(std::uint32_t* word, std::uint32_t value, int wake) {
  // FUTEX_WAKE_OP passes the second wake count in the time-out argument.
  const auto* noSecondWake = static_cast<const timespec*>(nullptr);
  return Futex(word, FUTEX_WAKE_OP, static_cast<std::uint32_t>(wake), noSecondWake, word,
               FUTEX_OP(FUTEX_OP_SET, value, FUTEX_OP_CMP_EQ, 0)) >= 0;
}

// The bytes of a file: header and descriptor, the state word as given.
std::vector<BYTE> FileImage(bool manualReset, bool signaled, const std::vector<BYTE>& descriptor) {
  FileHeader h{};
  h.state = signaled ? 1 : 0;
  h.magic = kMagic;
  h.version = kVersion;
  h.manualReset = manualReset ? 1 : 0;
  h.descriptorLength = static_cast<std::uint32_t>(descriptor.size());
  std::vector<BYTE> image(kDescriptorOffset + descriptor.size());
  std::memcpy(image.data(), &h, sizeof h);
  if (!descriptor.empty()) std::memcpy(image.data() + kDescriptorOffset, descriptor.data(), descriptor.size());
  return image;
}

bool WriteAll(int fd, const std::vector<BYTE>& bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

// Makes `fd` a file of kFileSize bytes holding `image`.
bool WriteFile(int fd, const std::vector<BYTE>& image) {
  return ftruncate(fd, 0) == 0 && ftruncate(fd, kFileSize) == 0 && WriteAll(fd, image);
}

// True when `file` in `folder` still names the file open as `fd`.
bool SameFile(int folder, const std::string& file, int fd) {
  struct stat mine, named;
  return fstat(fd, &mine) == 0 && fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

class Event final : public platform::kernel::KernelObject {
 public:
  Event(UniqueFd fd, UniqueFd folder, std::string file, void* map, std::vector<BYTE> image, ACCESS_MASK access)
      : m_fd(std::move(fd)), m_folder(std::move(folder)), m_file(std::move(file)), m_map(map),
        m_image(std::move(image)), m_access(access), m_pid(getpid()) {
    FileHeader h;
    std::memcpy(&h, m_image.data(), sizeof h);
    m_manualReset = h.manualReset != 0;
    // The copy that restores a cut file leaves the event not signalled.
    h.state = 0;
    std::memcpy(m_image.data(), &h, sizeof h);
  }
  ~Event() override;

  bool Granted(ACCESS_MASK rights) const { return (m_access & rights) == rights; }
  bool Set() { return Retrying([&] { return StoreAndWake(Word(), 1, m_manualReset ? INT_MAX : 1); }); }
  bool Reset() { return Retrying([&] { return StoreAndWake(Word(), 0, 0); }); }
  DWORD Wait(DWORD milliseconds);

 private:
  std::uint32_t* Word() const { return static_cast<std::uint32_t*>(m_map); }
  bool Load(std::uint32_t* value) const {
    return pread(m_fd.get(), value, sizeof *value, offsetof(FileHeader, state)) == sizeof *value;
  }
  bool Restore();
  template <class Op>
  bool Retrying(Op op) {
    if (op()) return true;
    return Restore() && op();
  }
  bool Claim(std::chrono::steady_clock::time_point until);

  UniqueFd m_fd;
  UniqueFd m_folder;  // not open for an unnamed event
  std::string m_file;
  void* m_map;
  std::vector<BYTE> m_image;
  ACCESS_MASK m_access;
  bool m_manualReset = false;
  pid_t m_pid;  // a forked child's copy of the handle must not remove the file
  // Threads of this handle share its open file, hence its claim lock.
  std::timed_mutex m_claim;
};

Event::~Event() {
  if (m_folder.ok() && m_pid == getpid()) {
    // Only the last holder gets the exclusive lock; it removes the file,
    // provided the name still refers to this file.
    if (flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0 && SameFile(m_folder.get(), m_file, m_fd.get())) {
      unlinkat(m_folder.get(), m_file.c_str(), 0);
    }
  }
  munmap(m_map, kFileSize);
}

// Another account cut the file: put back its size and header.
bool Event::Restore() {
  struct stat st;
  if (fstat(m_fd.get(), &st) != 0 || st.st_size >= static_cast<off_t>(kFileSize)) return false;
  return ftruncate(m_fd.get(), kFileSize) == 0 && WriteAll(m_fd.get(), m_image);
}

// The right to clear an auto-reset event that was found signalled: a lock
// on one byte of the file (an open-file lock, so every handle has its own),
// tried without blocking until `until`.
bool Event::Claim(std::chrono::steady_clock::time_point until) {
  until = std::max(until, std::chrono::steady_clock::now() + kMinimumClaimWait);
  if (!m_claim.try_lock_until(until)) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kClaimLockOffset;
  lock.l_len = 1;
  while (fcntl(m_fd.get(), F_OFD_SETLK, &lock) != 0) {
    if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      m_claim.unlock();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

DWORD Event::Wait(DWORD milliseconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(milliseconds);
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
  const auto timedOut = [&] { return milliseconds != INFINITE && std::chrono::steady_clock::now() >= until; };
  for (;;) {
    std::uint32_t state = 0;
    const bool loaded = Load(&state);
    if (loaded && state != 0) {
      if (m_manualReset) return WAIT_OBJECT_0;
      if (Claim(milliseconds == INFINITE ? std::chrono::steady_clock::time_point::max() : until)) {
        const bool mine = Load(&state) && state != 0 && StoreAndWake(Word(), 0, 0);
        struct flock unlock {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        unlock.l_start = kClaimLockOffset;
        unlock.l_len = 1;
        fcntl(m_fd.get(), F_OFD_SETLK, &unlock);
        m_claim.unlock();
        if (mine) return WAIT_OBJECT_0;
      }
    }
    if (milliseconds == 0 || timedOut()) return WAIT_TIMEOUT;
    bool cut = !loaded;
    if (loaded && state == 0) {
      // Sleeps while the word is still 0; a set between the read above and
      // this call makes it return at once.
      if (Futex(Word(), FUTEX_WAIT_BITSET, 0, milliseconds == INFINITE ? nullptr : &deadline, nullptr,
                FUTEX_BITSET_MATCH_ANY) == 0 ||
          errno != EFAULT) {
        continue;
      }
      cut = true;
    }
    // A cut file, an event cleared by another waiter first, or a word that
    // another account keeps changing: look again a little later.
    if (cut) Restore();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string BaseFolder() {
  const char* dir = std::getenv("KALVEX_KERNEL_DIR");
  return dir != nullptr && *dir != 0 ? dir : "/dev/shm/kalvex";
}

// Opens the folder `name` in `parent` (AT_FDCWD for an absolute path),
// making it with `mode` when missing, and checks what it found: a folder,
// not a symbolic link, owned by the caller or by root. The caller's own
// folder gets `mode` whatever the umask; root takes another account's
// folder over (owner root, `mode`): a folder that some account made first
// must not keep root's processes out. Not open when the folder cannot be
// used.
UniqueFd OpenFolder(int parent, const char* name, mode_t mode) {
  if (mkdirat(parent, name, mode) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return UniqueFd();
  const uid_t me = geteuid();
  if (st.st_uid != me && me == 0) {
    if (fchown(fd.get(), 0, 0) != 0) return UniqueFd();
    st.st_uid = 0;
  }
  if (st.st_uid == me) {
    if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0) return UniqueFd();
  } else if (st.st_uid != 0 || (st.st_mode & 07777) != mode) {
    return UniqueFd();
  }
  return fd;
}

// The folder of a namespace: "global", or this account's folder of local
// names.
UniqueFd NamespaceFolder(bool global) {
  UniqueFd base = OpenFolder(AT_FDCWD, BaseFolder().c_str(), kSharedFolderMode);
  if (!base.ok()) return base;
  UniqueFd ns = OpenFolder(base.get(), global ? "global" : "local", kSharedFolderMode);
  if (global || !ns.ok()) return ns;
  return OpenFolder(ns.get(), std::to_string(geteuid()).c_str(), kAccountFolderMode);
}

// The namespace and file name of an event name; the error when the name is
// not one.
DWORD Locate(std::u16string_view name, bool& global, std::string& file) {
  auto hasPrefix = [&](std::u16string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = name[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  global = false;
  if (hasPrefix(u"global\\")) {
    global = true;
    name.remove_prefix(7);
  } else if (hasPrefix(u"local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  file.clear();
  for (unsigned char c : platform::com::Utf16ToUtf8(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !file.empty());
    if (plain) {
      file += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  return file.size() > kMaxNameBytes ? ERROR_INVALID_NAME : ERROR_SUCCESS;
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

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Reads and checks the header and descriptor of a regular file; false when
// it is no event file (wrong size or content).
bool ReadImage(int fd, const struct stat& st, std::vector<BYTE>& image, CSecurityDesc& descriptor) {
  // A longer file is harmless: nothing past the header is ever read.
  if (st.st_size < static_cast<off_t>(kFileSize)) return false;
  FileHeader h;
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  if (h.magic != kMagic || h.version != kVersion || h.manualReset > 1 || h.descriptorLength > kMaxDescriptor) {
    return false;
  }
  image.assign(kDescriptorOffset + h.descriptorLength, 0);
  if (pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) return false;
  std::memcpy(image.data(), &h, sizeof h);  // the header as checked, whatever changed since
  return descriptor.FromBytes(image.data() + kDescriptorOffset, h.descriptorLength);
}

// What one round of opening a name came to.
struct Round {
  enum Kind { kDone, kAgain, kFailed } kind;
  DWORD error = ERROR_SUCCESS;
};
Round Again() { return {Round::kAgain}; }
Round Failed(DWORD error) { return {Round::kFailed, error}; }

struct Request {
  bool create;
  ACCESS_MASK desired;
  bool manualReset, initialState;
  std::vector<BYTE> descriptor;  // of a new event
  bool shared;                   // the descriptor lets other accounts in
  // Root creating: another account's entry under the name does not keep it
  // out (see CreateEventW).
  bool takeOver;
};

// The handle of an event whose file `fd` is checked and locked.
HANDLE NewHandle(UniqueFd fd, UniqueFd folder, const std::string& file, std::vector<BYTE> image, ACCESS_MASK access) {
  void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  const DWORD lastError = GetLastError();
  HANDLE handle = platform::kernel::InsertHandle(
      std::make_shared<Event>(std::move(fd), std::move(folder), file, map, std::move(image), access));
  SetLastError(lastError);
  return handle;
}

// Makes the event anew: the whole file under a private name, then linked
// to its name, which fails when someone made it first.
Round CreateNew(int folder, const std::string& file, const Request& r, UniqueFd& outFd, std::vector<BYTE>& outImage,
                ACCESS_MASK& outAccess) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary = ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const mode_t mode = r.shared ? 0666 : 0600;
  UniqueFd fd(openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return Failed(ERROR_CANTOPEN);
  std::vector<BYTE> image = FileImage(r.manualReset, r.initialState, r.descriptor);
  const bool written = fchmod(fd.get(), mode) == 0 && WriteFile(fd.get(), image) && flock(fd.get(), LOCK_SH) == 0;
  const int linked = written ? linkat(folder, temporary.c_str(), folder, file.c_str(), 0) : -1;
  const int linkError = errno;
  unlinkat(folder, temporary.c_str(), 0);
  if (!written) return Failed(ERROR_CANTOPEN);
  if (linked != 0) return linkError == EEXIST ? Again() : Failed(ERROR_CANTOPEN);
  outFd = std::move(fd);
  outImage = std::move(image);
  outAccess = EVENT_ALL_ACCESS;
  SetLastError(ERROR_SUCCESS);
  return {Round::kDone};
}

// One attempt at opening (and, when asked, creating) the event `file`.
Round OpenRound(const UniqueFd& folder, const std::string& file, const Request& r, int round, UniqueFd& outFd,
                std::vector<BYTE>& outImage, ACCESS_MASK& outAccess) {
  const auto removeAndRetry = [&] {
    if (unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT) return Failed(ERROR_CANTOPEN);
    return Again();
  };
  UniqueFd fd(openat(folder.get(), file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    const int error = errno;
    if (error == ENOENT) {
      if (!r.create) return Failed(ERROR_FILE_NOT_FOUND);
      return CreateNew(folder.get(), file, r, outFd, outImage, outAccess);
    }
    // A symbolic link, a folder or a socket under the name: no event.
    if (r.takeOver && (error == ELOOP || error == EISDIR || error == ENXIO)) return removeAndRetry();
    return Failed(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Failed(ERROR_INVALID_HANDLE);
  if (!S_ISREG(st.st_mode)) return r.takeOver ? removeAndRetry() : Failed(ERROR_INVALID_HANDLE);

  bool stale = false;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    stale = true;
  } else if (errno != EWOULDBLOCK || flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    // Held exclusively: by the last closer removing it, or by someone who
    // keeps it so.
    if (r.takeOver && round >= kTakeOverRound) return removeAndRetry();
    return Again();
  }
  if (!SameFile(folder.get(), file, fd.get())) return Again();

  if (stale) {
    // A file that nobody holds is left over (its last holder died, or could
    // not remove another account's file): the event does not exist.
    if (!r.create) return Failed(ERROR_FILE_NOT_FOUND);
    if (unlinkat(folder.get(), file.c_str(), 0) == 0) return Again();  // made anew, as this account's
    // Another account's file in a sticky folder: made anew in place.
    std::vector<BYTE> image = FileImage(r.manualReset, r.initialState, r.descriptor);
    if (!WriteFile(fd.get(), image) || flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return Again();
    outFd = std::move(fd);
    outImage = std::move(image);
    outAccess = EVENT_ALL_ACCESS;
    SetLastError(ERROR_SUCCESS);
    return {Round::kDone};
  }

  std::vector<BYTE> image;
  CSecurityDesc existing;
  const bool wellFormed = ReadImage(fd.get(), st, image, existing);
  const ACCESS_MASK wanted = r.create ? kOpenExistingAccess : r.desired;
  const platform::security::TokenIdentity identity = platform::security::CurrentIdentity();
  if (r.takeOver && (!wellFormed || st.st_uid != 0)) {
    // Root takes a live event that is another account's, or whose file was
    // damaged, over in place: owner root, root's descriptor and mode, a
    // sound header; the state word and every open handle stay, so that the
    // event does not split in two.
    if (st.st_nlink != 1) return removeAndRetry();
    bool manual = r.manualReset;
    if (wellFormed) {
      FileHeader h;
      std::memcpy(&h, image.data(), sizeof h);
      manual = h.manualReset != 0;
    }
    std::vector<BYTE> mine = FileImage(manual, false, r.descriptor);
    const std::size_t skip = offsetof(FileHeader, magic);
    if ((st.st_size < static_cast<off_t>(kFileSize) && ftruncate(fd.get(), kFileSize) != 0) ||
        fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), r.shared ? 0666 : 0600) != 0 ||
        pwrite(fd.get(), mine.data() + skip, mine.size() - skip, static_cast<off_t>(skip)) !=
            static_cast<ssize_t>(mine.size() - skip)) {
      return Failed(ERROR_CANTOPEN);
    }
    image = std::move(mine);
  } else if (!wellFormed) {
    return Failed(ERROR_INVALID_HANDLE);
  } else if (identity.uid != 0) {
    // Root is not held to a stored descriptor: it lies in a file that other
    // accounts may write.
    const auto membership = platform::security::TokenMembership(identity);
    if (!platform::security::CheckAccess(existing, membership, wanted, kEventMapping)) {
      return Failed(ERROR_ACCESS_DENIED);
    }
  }
  outAccess = wanted;
  MapGenericMask(&outAccess, &kEventMapping);
  outFd = std::move(fd);
  outImage = std::move(image);
  SetLastError(r.create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return {Round::kDone};
}

// Opens (and, when `create`, creates) a named event.
HANDLE OpenNamed(std::u16string_view name, bool create, ACCESS_MASK desired, LPSECURITY_ATTRIBUTES attributes,
                 bool manualReset, bool initialState) {
  bool global = false;
  std::string file;
  if (const DWORD error = Locate(name, global, file); error != ERROR_SUCCESS) return Fail(error);
  Request r{create, desired, manualReset, initialState, {}, false, false};
  if (create) {
    if (const DWORD error = NewDescriptor(attributes, r.descriptor, r.shared); error != ERROR_SUCCESS) {
      return Fail(error);
    }
    r.takeOver = geteuid() == 0;
  }
  UniqueFd folder = NamespaceFolder(global);
  if (!folder.ok()) return Fail(ERROR_PATH_NOT_FOUND);
  for (int round = 0; round < kOpenRounds; ++round) {
    UniqueFd fd;
    std::vector<BYTE> image;
    ACCESS_MASK access = 0;
    const Round result = OpenRound(folder, file, r, round, fd, image, access);
    if (result.kind == Round::kFailed) return Fail(result.error);
    if (result.kind == Round::kDone) return NewHandle(std::move(fd), std::move(folder), file, std::move(image), access);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Fail(ERROR_CANTOPEN);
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
    // Memory of this process (and the children it forks) with a file
    // descriptor, so that it works like a named event's file.
    UniqueFd fd(memfd_create("kalvex-event", MFD_CLOEXEC));
    std::vector<BYTE> image = FileImage(manualReset != FALSE, initialState != FALSE, {});
    if (!fd.ok() || !WriteFile(fd.get(), image)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_SUCCESS);
    return NewHandle(std::move(fd), UniqueFd(), "", std::move(image), EVENT_ALL_ACCESS);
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
  if (event->Set()) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL ResetEvent(HANDLE handle) {
  const auto event = EventWith(handle, EVENT_MODIFY_STATE);
  if (event == nullptr) return FALSE;
  if (event->Reset()) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const auto event = EventWith(handle, SYNCHRONIZE);
  if (event == nullptr) return WAIT_FAILED;
  return event->Wait(milliseconds);
}
