// Files and directories on POSIX systems: descriptors, and *at() calls from
// directory descriptors with O_NOFOLLOW, so that no path is resolved twice
// and none through a link.
#include "platform/file.h"
#include "platform/console.h"
#include "platform/host_name.h"
#include "platform/temporary_name.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

namespace pelorin::platform {
namespace {

void close_quietly(int fd) {
  if (fd != -1) ::close(fd);
}

// strerror_r comes in two forms: the XSI one returns an int, GNU's a pointer.
[[maybe_unused]] const char* text_of(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* text_of(const char* result, const char*) { return result; }

constexpr mode_t new_file_mode = 0666;  // less the umask
constexpr mode_t new_directory_mode = 0777;

// The permissions a new file gets, as the umask leaves them: what a file
// made in place is given once finished. Read before main(), while no other
// thread can be making files under a umask set to 0 for the moment.
const mode_t finished_file_mode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return new_file_mode & ~mask;
}();

}  // namespace

void file::close_descriptor(int fd) { close_quietly(fd); }

namespace {

// Opens `name` (from `dir_fd`) to read it, with O_NONBLOCK so that a FIFO
// with no writer cannot hold the open, and keeps it only when fstat says the
// descriptor is a regular file; `size` is what that fstat saw. Reads of a
// regular file do not wait on O_NONBLOCK, so the flag stays: a read that
// says EAGAIN all the same clears it and reads again (read_at).
int open_regular(int dir_fd, const char* name, int flags, int& out, std::uint64_t& size) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO; EOPNOTSUPP on some hosts):
    // it is not a regular file, whatever the open says.
    struct stat st;
    if ((err == ENXIO || err == EOPNOTSUPP) && ::fstatat(dir_fd, name, &st, flags & O_NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        !S_ISREG(st.st_mode)) {
      return S_ISDIR(st.st_mode) ? EISDIR : error_not_regular_file;
    }
    return err == EMLINK ? ELOOP : err;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : error_not_regular_file;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  out = fd;
  return 0;
}

// Whether `fd` was opened with O_NONBLOCK and no longer is.
bool cleared_nonblocking(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  return status != -1 && (status & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

}  // namespace

int file::open_archive(const host_string& path, file& out) {
  int fd = -1;
  std::uint64_t size = 0;
  if (int err = open_regular(AT_FDCWD, path.c_str(), 0, fd, size)) return err;
  out = file(fd);
  return 0;
}

int file::of_stream(std::FILE* stream, file& out) {
  std::fflush(stream);
  const int fd = ::fcntl(::fileno(stream), F_DUPFD_CLOEXEC, 0);
  if (fd == -1) return errno;
  out = file(fd);
  return 0;
}

int file::size(std::uint64_t& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  out = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int file::identity(file_identity& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

int file::read_at(std::uint64_t offset, void* data, std::size_t size, std::size_t& got) const {
  auto* out = static_cast<unsigned char*>(data);
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR || (errno == EAGAIN && cleared_nonblocking(fd_))) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int file::write_all(const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int file::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, in, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    in += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int file::append_in_kernel(const file& in, std::uint64_t offset, std::uint64_t size, bool& refused) {
  refused = false;
#if defined(__linux__) && defined(SYS_copy_file_range)
  // The kernel takes a 64-bit loff_t, whatever the width of off_t.
  auto in_offset = static_cast<loff_t>(offset);
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t chunk = std::min<std::uint64_t>(size - done, std::uint64_t{1} << 30);
    const long n = ::syscall(SYS_copy_file_range, in.fd_, &in_offset, fd_, nullptr, static_cast<std::size_t>(chunk), 0u);
    if (n < 0) {
      if (errno == EINTR || (errno == EAGAIN && cleared_nonblocking(in.fd_))) continue;
      // Before a byte has moved, any refusal (EXDEV, ENOSYS, EINVAL, or
      // EPERM from a sandbox that filters the call) leaves the copy to the
      // buffer, which reports a real failure itself.
      if (done == 0) {
        refused = true;
        return 0;
      }
      return errno;
    }
    if (n == 0) {
      // The caller checked the range, so the archive shrank under us.
      if (done == 0) {
        refused = true;
        return 0;
      }
      return error_file_shrank;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
#else
  (void)in;
  (void)offset;
  (void)size;
  refused = true;
  return 0;
#endif
}

bool file::kernel_copy_shares_blocks(const directory& dir) const {
#if defined(__linux__) && defined(SYS_copy_file_range)
  // Blocks are shared only within one file system, and only by those that
  // can: Btrfs, XFS, bcachefs, OCFS2 and ZFS with reflinks; NFS, SMB and
  // FUSE file systems copy on the server's side.
  struct stat in_stat, dir_stat;
  struct statfs fs;
  if (::fstat(fd_, &in_stat) != 0 || ::fstat(dir.fd_, &dir_stat) != 0 || in_stat.st_dev != dir_stat.st_dev ||
      ::fstatfs(dir.fd_, &fs) != 0) {
    return false;
  }
  static constexpr unsigned long sharing[] = {
      0x9123683E,  // Btrfs
      0x58465342,  // XFS
      0xCA451A4E,  // bcachefs
      0x7461636F,  // OCFS2
      0x2FC12FC1,  // ZFS
      0x6969,      // NFS
      0xFE534D42,  // SMB2
      0xFF534D42,  // CIFS
      0x65735546,  // FUSE
  };
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  return std::find(std::begin(sharing), std::end(sharing), type) != std::end(sharing);
#else
  (void)dir;
  return false;
#endif
}

int file::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd == -1 || ::close(fd) == 0 ? 0 : errno;
}

directory::~directory() { close_quietly(fd_); }
directory::directory(directory&& other) noexcept
    : fd_(other.fd_), refused_(other.refused_.load(std::memory_order_relaxed)) {
  other.fd_ = -1;
}
directory& directory::operator=(directory&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    refused_.store(other.refused_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

int directory::open_destination(const host_string& path, directory& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errno;
  out = directory(fd);
  return 0;
}

int directory::open_subdirectory(const host_string& name, directory& out) const {
  if (::mkdirat(fd_, name.c_str(), new_directory_mode) != 0 && errno != EEXIST) return errno;
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd != -1) {
    out = directory(fd);
    return 0;
  }
  const int err = errno;
  // A link gives ELOOP (EMLINK on FreeBSD), a file ENOTDIR.
  struct stat st;
  if ((err == ELOOP || err == EMLINK || err == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
  }
  return err;
}

int directory::identity(file_identity& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

int directory::open_existing_subdirectory(const host_string& name, directory& out) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    const int err = errno;
    struct stat st;
    // Linux says ENOTDIR for a link opened as a directory without
    // following it; others ELOOP (or FreeBSD's EMLINK).
    if ((err == ELOOP || err == EMLINK || err == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return err;
  }
  out = directory(fd);
  return 0;
}

int directory::open_file(const host_string& name, file& out) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return errno == EMLINK ? ELOOP : errno;
  out = file(fd);
  return 0;
}

int directory::open_regular_file(const host_string& name, file& out) const {
  std::uint64_t size = 0;
  return open_regular_file(name, out, size);
}

int directory::open_regular_file(const host_string& name, file& out, std::uint64_t& size) const {
  int fd = -1;
  if (int err = open_regular(fd_, name.c_str(), O_NOFOLLOW, fd, size)) return err;
  out = file(fd);
  return 0;
}

int directory::list(std::vector<std::pair<host_string, entry_kind>>& out) const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entry_kind kind = entry_kind::none;
#if defined(DT_UNKNOWN)
    switch (e->d_type) {
      case DT_REG: kind = entry_kind::file; break;
      case DT_DIR: kind = entry_kind::directory; break;
      case DT_LNK: kind = entry_kind::link; break;
      case DT_UNKNOWN: break;
      default: kind = entry_kind::other; break;
    }
#endif
    if (kind == entry_kind::none) {
      file_identity identity;
      if (int err = look_up(name, kind, identity)) {
        ::closedir(d);
        return err;
      }
    }
    out.emplace_back(name, kind);
    errno = 0;  // only readdir's own failure ends the listing with one
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

namespace {
file_time modification_of(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<std::int64_t>(st.st_mtimespec.tv_sec), static_cast<std::uint32_t>(st.st_mtimespec.tv_nsec)};
#else
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
#endif
}
}  // namespace

int file::modification_time(file_time& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  out = modification_of(st);
  return 0;
}

int file::set_modification_time(const file_time& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  return ::futimens(fd_, times) == 0 ? 0 : errno;
}

int directory::modification_time(const host_string& name, file_time& out) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  out = modification_of(st);
  return 0;
}

namespace {
// What `name` is in `dir`, never through a link, and its status; `kind` is
// none where nothing stands there.
int status_at(int dir, const host_string& name, entry_kind& kind, struct stat& st) {
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    kind = entry_kind::none;
    return 0;
  }
  kind = S_ISREG(st.st_mode)   ? entry_kind::file
         : S_ISDIR(st.st_mode) ? entry_kind::directory
         : S_ISLNK(st.st_mode) ? entry_kind::link
                               : entry_kind::other;
  return 0;
}
}  // namespace

int directory::look_up(const host_string& name, entry_kind& kind, file_identity& identity) const {
  struct stat st;
  if (int err = status_at(fd_, name, kind, st)) return err;
  if (kind != entry_kind::none) {
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  return 0;
}

int directory::look_up(const host_string& name, entry_kind& kind, std::uint64_t& size, file_time& modified) const {
  struct stat st;
  if (int err = status_at(fd_, name, kind, st)) return err;
  if (kind == entry_kind::file) {
    size = static_cast<std::uint64_t>(st.st_size);
    modified = modification_of(st);
  }
  return 0;
}

namespace {

// What a directory's file system has refused, in directory::refused_.
constexpr unsigned refused_unnamed = 1;    // O_TMPFILE, or naming the file by /proc
constexpr unsigned refused_links = 2;      // a second name for a file (FAT, exFAT, many FUSE file systems)
constexpr unsigned refused_exclusive = 4;  // a rename that never replaces (renameat2, renamex_np)
// Files made in place: the file system keeps no permissions, or a name here
// was taken already (a folder extracted again), so later files are made aside.
constexpr unsigned refused_in_place = 8;
constexpr unsigned checked_in_place = 16;  // a file made in place here kept having no permissions

// Whether an error says that the file system does not do the call at all,
// rather than that it failed for this file: FAT and exFAT refuse links with
// EPERM, file systems without RENAME_NOREPLACE say EINVAL, kernels without
// the call ENOSYS, network and FUSE file systems EOPNOTSUPP.
bool is_unsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

#if defined(__linux__) && defined(O_TMPFILE)
// Whether /proc is there to name an unnamed file by.
const bool proc_available = ::access("/proc/self/fd", X_OK) == 0;

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
#endif

// rename() that fails with EEXIST where `to` exists; ENOSYS where the host
// has no such call.
int rename_exclusive(int dir_fd, const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned rename_noreplace = 1;  // RENAME_NOREPLACE, which older headers lack
  return ::syscall(SYS_renameat2, dir_fd, from, dir_fd, to, rename_noreplace) == 0 ? 0 : errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  return ::renameatx_np(dir_fd, from, dir_fd, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
  (void)dir_fd;
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

// The named temporaries that stand now, for a signal to remove: a fixed
// table that the handler reads without a lock. A slot is filled and emptied
// by the thread that made its file.
enum slot_state : int {
  slot_free = 0,
  slot_filling = 1,
  slot_file = 2,      // names a temporary
  slot_mark = 3,      // names a run's mark, removed after the files
  // Names a file made in place (or being made): removed only while it is
  // unfinished, for once finished it is the output, and another run may
  // have put its own file in its place since.
  slot_in_place = 4,
};
struct temporary_slot {
  std::atomic<int> state{slot_free};
  // Atomic each, so that a handler that reads a slot while its thread
  // empties and fills it again reads no torn value.
  std::atomic<int> dir_fd{-1};
  std::atomic<char> name[256] = {};  // a whole name as POSIX systems take it, with its end
};
temporary_slot temporaries[128];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free);

// So that a signal misses no file being made in place, nor the mark: a
// thread counts itself in `creating` before it makes one and out once the
// slot says what it made, and makes none once `ending` is set; the handler
// sets `ending`, then waits for the other threads' count to drain.
std::atomic<int> ending{0};
std::atomic<int> creating{0};
thread_local int creating_here = 0;

// This thread's slots, by directory and name.
struct own_temporary {
  temporary_slot* slot;
  int dir_fd;
  std::string name;
};
thread_local std::vector<own_temporary> own_temporaries;

// Fills a free slot with `name` in `state`; null when none is free or the
// name does not fit.
temporary_slot* remember_temporary(int dir_fd, const std::string& name, int state = slot_file) {
  if (name.size() >= sizeof temporaries[0].name) return nullptr;
  for (temporary_slot& slot : temporaries) {
    int free = slot_free;
    if (!slot.state.compare_exchange_strong(free, slot_filling, std::memory_order_acquire)) continue;
    slot.dir_fd.store(dir_fd, std::memory_order_relaxed);
    for (std::size_t i = 0; i <= name.size(); ++i) slot.name[i].store(name.c_str()[i], std::memory_order_relaxed);
    slot.state.store(state, std::memory_order_release);
    own_temporaries.push_back({&slot, dir_fd, name});
    return &slot;
  }
  return nullptr;
}

void forget_temporary(int dir_fd, const std::string& name) {
  for (auto it = own_temporaries.begin(); it != own_temporaries.end(); ++it) {
    if (it->dir_fd == dir_fd && it->name == name) {
      it->slot->state.store(0, std::memory_order_release);
      own_temporaries.erase(it);
      return;
    }
  }
}

// Whether a file stands at `name` that was made in place and not finished:
// a regular file with no permissions.
bool unfinished_at(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0;
}

// Removes what the slots in `state` name.
void remove_slots(int state) {
  for (temporary_slot& slot : temporaries) {
    const int now = slot.state.load(std::memory_order_acquire);
    if (now != state) continue;
    char name[sizeof slot.name];
    for (std::size_t i = 0; i < sizeof name; ++i) name[i] = slot.name[i].load(std::memory_order_relaxed);
    name[sizeof name - 1] = '\0';
    const int dir_fd = slot.dir_fd.load(std::memory_order_relaxed);
    if (state == slot_in_place && !unfinished_at(dir_fd, name)) continue;
    ::unlinkat(dir_fd, name, 0);
  }
}

// Removes the temporaries and the files made in place that are not
// finished, then the mark; after it nothing more is made.
void remove_all_temporaries() {
  ending.store(1);
  // The other threads finish making what they have begun (a moment), and
  // make nothing more; a thread that stays longer than a second is not
  // waited for.
  for (int waited = 0; creating.load() - creating_here > 0 && waited < 1000; ++waited) {
    const struct timespec millisecond = {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  remove_slots(slot_file);
  remove_slots(slot_in_place);
  remove_slots(slot_mark);
}

// Removes them, then ends the process as the signal would have.
extern "C" void remove_temporaries_and_end(int signal) {
  clear_drawn_line();  // a progress line, so that the prompt comes on a clean line
  remove_all_temporaries();
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered once the handler returns
}

// For the tests: PELORIN_SIGNAL_AT="N:S" has the process send itself the
// signal S once it has made its Nth file in place (0: once it has made its
// mark), so that what a run stopped or killed there leaves is seen every
// time.
struct signal_point {
  long after = -1;
  int signal = 0;
};
const signal_point signal_at = [] {
  signal_point point;
  if (const char* text = std::getenv("PELORIN_SIGNAL_AT")) {
    char* end = nullptr;
    const long after = std::strtol(text, &end, 10);
    if (end != text && *end == ':') {
      point.after = after;
      point.signal = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    }
  }
  return point;
}();
std::atomic<long> made_in_place{0};

void reached(long point) {
  if (point == signal_at.after && signal_at.signal > 0) ::raise(signal_at.signal);
}

// Makes the file `name` in `dir_fd` where nothing has that name, with no
// permissions, in a slot that a signal removes it by. -1 where no file is
// to be made now: no slot is free, or the process is ending.
int make_in_place(int dir_fd, const std::string& name, int& fd) {
  creating.fetch_add(1);
  ++creating_here;
  int err = -1;
  if (ending.load() == 0) {
    if (remember_temporary(dir_fd, name, slot_in_place)) {
      fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
      err = fd == -1 ? errno : 0;
      if (err != 0) forget_temporary(dir_fd, name);
    }
  }
  --creating_here;
  creating.fetch_sub(1);
  return err;
}

// A name that says what the file is, should a killed run leave it behind,
// and whose run made it: this host, this process.
int create_named_temporary(int dir_fd, int& fd, host_string& name) {
  static std::atomic<unsigned> counter{0};
  static const std::string stem = temporary_stem(this_host(), static_cast<std::uint64_t>(::getpid()));
  for (;;) {
    name = stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    if (fd != -1) {
      remember_temporary(dir_fd, name);
      return 0;
    }
    if (errno != EEXIST && errno != EINTR) return errno;
  }
}

// Copies all of `from` into `to`, from the start, through a buffer.
int copy_whole(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    at += n;
  }
}

// Starts writing a large file's bytes out, so that the rename that puts it
// over an older file does not do it while the file has a temporary name
// (ext4 flushes a file renamed over another), where a kill would leave it.
// A small file's flush is short, and starting it here costs more than the
// rename's (re-extracting 20,000 files of a few KiB over their old ones took
// an eighth longer), so those are left to the rename.
void start_writeback([[maybe_unused]] int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  constexpr off_t large = off_t{1} << 20;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= large) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

int directory::create_temporary(file& out, host_string& temporary, const host_string& in_place) const {
  temporary.clear();
  if (!in_place.empty() && (refused_.load(std::memory_order_relaxed) & refused_in_place) == 0) {
    int fd = -1;
    const int err = make_in_place(fd_, in_place, fd);
    if (err == 0) {
      // A file system that shows permissions on a file made with none (FAT,
      // exFAT, many network shares) cannot tell an unfinished file by them:
      // files there are made aside, this one too.
      struct stat st;
      if ((refused_.load(std::memory_order_relaxed) & checked_in_place) == 0 &&
          (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0)) {
        ::close(fd);
        ::unlinkat(fd_, in_place.c_str(), 0);
        forget_temporary(fd_, in_place);
        refused_.fetch_or(refused_in_place, std::memory_order_relaxed);
      } else {
        refused_.fetch_or(checked_in_place, std::memory_order_relaxed);
        out = file(fd);
        temporary = in_place;
        reached(made_in_place.fetch_add(1, std::memory_order_relaxed) + 1);
        return 0;
      }
    } else if (err == EEXIST) {
      refused_.fetch_or(refused_in_place, std::memory_order_relaxed);
      return EEXIST;
    } else if (err != -1 && !is_unsupported(err)) {
      return err;
    } else if (err == EINVAL) {
      return err;  // a name the file system takes for none
    } else if (err != -1) {
      refused_.fetch_or(refused_in_place, std::memory_order_relaxed);
    }
  }
#if defined(__linux__) && defined(O_TMPFILE)
  if (proc_available && (refused_.load(std::memory_order_relaxed) & refused_unnamed) == 0) {
    // Readable too, so that where the file system will not name it after
    // all, its bytes can still be moved to a named file.
    const int fd = ::openat(fd_, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, new_file_mode);
    if (fd != -1) {
      out = file(fd);
      return 0;
    }
    // A file system without unnamed files; anything else is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    refused_.fetch_or(refused_unnamed, std::memory_order_relaxed);
  }
#endif
  int fd = -1;
  if (int err = create_named_temporary(fd_, fd, temporary)) return err;
  out = file(fd);
  return 0;
}

int directory::name_unnamed(file& made, host_string& temporary) const {
#if defined(__linux__) && defined(O_TMPFILE)
  if ((refused_.load(std::memory_order_relaxed) & refused_links) == 0) {
    for (;;) {
      int unused = -1;
      if (int err = create_named_temporary(fd_, unused, temporary)) return err;
      ::close(unused);
      ::unlinkat(fd_, temporary.c_str(), 0);
      if (::linkat(AT_FDCWD, proc_path(made.fd_).c_str(), fd_, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      const int err = errno;
      forget_temporary(fd_, temporary);
      temporary.clear();
      if (err == EEXIST) continue;
      if (!is_unsupported(err)) return err;
      refused_.fetch_or(refused_links | refused_unnamed, std::memory_order_relaxed);
      break;
    }
  }
  // Unnamed files that cannot be given a name: the bytes move to a named
  // file, this once, and later files here are named from the start.
  int fd = -1;
  if (int err = create_named_temporary(fd_, fd, temporary)) return err;
  file named(fd);
  if (int err = copy_whole(made.fd_, fd)) {
    discard(named, temporary);
    temporary.clear();
    return err;
  }
  made.close();
  made = std::move(named);
  return 0;
#else
  (void)made;
  (void)temporary;
  return EINVAL;  // no file here is ever unnamed
#endif
}

// The one place that chooses how a complete file gets its name without
// replacing anything, by the best call the directory's file system takes:
//  1. a link of the unnamed file to the name (Linux), which fails where the
//     name is taken;
//  2. a rename of the named temporary that never replaces
//     (renameat2 RENAME_NOREPLACE on Linux, renameatx_np RENAME_EXCL on macOS);
//  3. a link of the named temporary to the name, then the temporary's
//     removal;
//  4. where the file system refuses all of these (some FUSE and network
//     file systems), a plain rename once no name `to` is seen. That leaves
//     a window: a file that another program makes under `to` between the
//     look and the rename is replaced. This run never writes one name from
//     two threads at once, so only another program can be caught in it.
// What the file system refuses is remembered for the directory.
int directory::place_new(file& made, host_string& temporary, const host_string& to) const {
  if (temporary == to) {
    // Made in place: finished once it has its permissions. A file whose
    // close reports a failure goes, as one that was never placed.
    int err = ::fchmod(made.fd_, finished_file_mode) == 0 ? 0 : errno;
    if (err == 0) err = made.close();
    if (err != 0) return err;
    forget_temporary(fd_, temporary);
    temporary.clear();
    return 0;
  }
#if defined(__linux__) && defined(O_TMPFILE)
  if (temporary.empty()) {
    if ((refused_.load(std::memory_order_relaxed) & refused_links) == 0) {
      if (::linkat(AT_FDCWD, proc_path(made.fd_).c_str(), fd_, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return made.close();
      }
      if (errno == EEXIST || !is_unsupported(errno)) return errno;
      refused_.fetch_or(refused_links | refused_unnamed, std::memory_order_relaxed);
    }
    if (int err = name_unnamed(made, temporary)) return err;
  }
#endif
  const auto placed = [&]() {
    forget_temporary(fd_, temporary);
    temporary.clear();
    return made.close();
  };
  if ((refused_.load(std::memory_order_relaxed) & refused_exclusive) == 0) {
    const int err = rename_exclusive(fd_, temporary.c_str(), to.c_str());
    if (err == 0) return placed();
    if (!is_unsupported(err)) return err;
    refused_.fetch_or(refused_exclusive, std::memory_order_relaxed);
  }
  if ((refused_.load(std::memory_order_relaxed) & refused_links) == 0) {
    if (::linkat(fd_, temporary.c_str(), fd_, to.c_str(), 0) == 0) {
      ::unlinkat(fd_, temporary.c_str(), 0);
      return placed();
    }
    if (errno == EEXIST || !is_unsupported(errno)) return errno;
    refused_.fetch_or(refused_links, std::memory_order_relaxed);
  }
  struct stat st;
  if (::fstatat(fd_, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(fd_, temporary.c_str(), fd_, to.c_str()) != 0) return errno;
  return placed();
}

int directory::put_in_place(file& made, host_string& temporary, const host_string& to, bool replace) const {
  if (!replace || temporary == to) return place_new(made, temporary, to);
#if defined(__linux__) && defined(O_TMPFILE)
  if (temporary.empty()) {
    // Named under a temporary name first, then renamed over the old one;
    // the slow part comes before the name.
    start_writeback(made.fd_);
    if (int err = name_unnamed(made, temporary)) return err;
  }
#endif
  if (int err = made.close()) return err;
  if (::renameat(fd_, temporary.c_str(), fd_, to.c_str()) != 0) return errno;
  forget_temporary(fd_, temporary);
  temporary.clear();
  return 0;
}

namespace {

// Whether the process `pid` of this host still runs (or may: where the
// system will not say, it is taken to).
bool process_runs(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

namespace {

// Whether `name` is a temporary that a run of this host left when it was
// killed.
bool stale_temporary(const char* name) {
  temporary_owner owner;
  return parse_temporary_name(name, owner) && owner.host == this_host() && !process_runs(owner.process);
}

// The text of a mark, which says whose it is.
std::string mark_text(std::uint32_t host, std::uint64_t process) {
  std::string text =
      "pelorin was writing files in their places below this folder and has not finished: a file with no\n"
      "permissions below it is one it had not finished. The next extraction here removes them, and this.\n"
      "host ";
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += "0123456789abcdef"[(host >> (shift + 4)) & 15];
    text += "0123456789abcdef"[(host >> shift) & 15];
  }
  text += " process " + std::to_string(process) + "\n";
  return text;
}

// Whose the mark open at `fd` is; false where it does not say.
bool read_mark_owner(int fd, temporary_owner& owner) {
  char buffer[512];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* at = std::strstr(buffer, "\nhost ");
  if (!at) return false;
  unsigned host = 0;
  unsigned long long process = 0;
  if (std::sscanf(at, "\nhost %8x process %llu", &host, &process) != 2) return false;
  owner = {host, process};
  return true;
}

// When what `st` describes last changed (its data or its status).
struct timespec change_of(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// Removes below `dir_fd` the files that a run killed after `since` left
// unfinished (regular files of this user with no permissions, changed
// since), and the stale temporaries. Whether every directory below could
// be looked through.
bool remove_unfinished_below(int dir_fd, const struct timespec& since, int depth) {
  constexpr int deepest = 256;  // a tree deeper than the descriptors allow is left, and said to be
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool whole = true;
  const uid_t user = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || unfinished_mark_name == name) continue;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = whole && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = depth < deepest ? ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      whole = sub != -1 && remove_unfinished_below(sub, since, depth + 1) && whole;
      close_quietly(sub);
    } else if (S_ISREG(st.st_mode)) {
      const struct timespec changed = change_of(st);
      const bool since_mark = changed.tv_sec > since.tv_sec ||
                              (changed.tv_sec == since.tv_sec && changed.tv_nsec >= since.tv_nsec);
      if (stale_temporary(name) || ((st.st_mode & 07777) == 0 && st.st_uid == user && since_mark)) {
        ::unlinkat(dir_fd, name, 0);
      }
    }
  }
  ::closedir(d);
  return whole;
}

// Settles the mark in `dir_fd`, if one is there (settle_unfinished()):
// whether it stands all the same.
bool settle_mark(int dir_fd) {
  const char* mark = unfinished_mark_name.data();
  const int fd = ::openat(dir_fd, mark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return errno != ENOENT;
  struct stat st;
  temporary_owner owner;
  const bool known = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_mark_owner(fd, owner);
  ::close(fd);
  if (!known) return true;
  if (owner.host == this_host() && owner.process == static_cast<std::uint64_t>(::getpid())) return false;  // this run's
  if (owner.host != this_host() || process_runs(owner.process)) return true;
  if (!remove_unfinished_below(dir_fd, change_of(st), 0)) return true;
  ::unlinkat(dir_fd, mark, 0);
  return false;
}

}  // namespace

bool directory::remove_stale_temporaries() const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool marked = false;
  while (const dirent* e = ::readdir(d)) {
    if (unfinished_mark_name == e->d_name) marked = true;
    if (!stale_temporary(e->d_name)) continue;
    struct stat st;
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd_, e->d_name, 0);
    }
  }
  ::closedir(d);
  return marked && settle_mark(fd_);
}

int directory::mark_unfinished() const {
  const std::string mark(unfinished_mark_name);
  creating.fetch_add(1);
  ++creating_here;
  int err = EINTR;
  int fd = -1;
  if (ending.load() == 0) {
    fd = ::openat(fd_, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    err = fd == -1 ? errno : 0;
    if (err == 0 && !remember_temporary(fd_, mark, slot_mark)) err = ENOSPC;
  }
  --creating_here;
  creating.fetch_sub(1);
  if (fd == -1) return err;
  const std::string text = mark_text(this_host(), static_cast<std::uint64_t>(::getpid()));
  file written(fd);
  if (err == 0) err = written.write_all(text.data(), text.size());
  if (err == 0) err = written.close();
  if (err != 0) {
    ::unlinkat(fd_, mark.c_str(), 0);
    forget_temporary(fd_, mark);
    return err;
  }
  reached(0);
  return 0;
}

void directory::unmark_unfinished() const {
  const std::string mark(unfinished_mark_name);
  ::unlinkat(fd_, mark.c_str(), 0);
  forget_temporary(fd_, mark);
}

bool directory::settle_unfinished(bool with_parents) const {
  bool standing = settle_mark(fd_);
  if (!with_parents) return standing;
  struct stat here;
  if (::fstat(fd_, &here) != 0) return standing;
  int at = fd_;
  for (int depth = 0; depth < 256; ++depth) {
    const int parent = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at != fd_) ::close(at);
    struct stat st;
    if (parent == -1) break;
    if (::fstat(parent, &st) != 0 || (st.st_dev == here.st_dev && st.st_ino == here.st_ino)) {
      ::close(parent);
      break;  // the root, which is its own parent
    }
    standing = settle_mark(parent) || standing;
    here = st;
    at = parent;
  }
  return standing;
}

bool directory::is_unfinished(const host_string& name) const { return unfinished_at(fd_, name.c_str()); }

int directory::remove(const host_string& name) const {
  return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

void directory::discard(file& made, const host_string& temporary) const {
  made.close();
  if (temporary.empty()) return;
  ::unlinkat(fd_, temporary.c_str(), 0);
  forget_temporary(fd_, temporary);
}

namespace {

// Whether `name` is in the listing of `dir_fd`, as it is.
bool listed(int dir_fd, const std::string& name) {
  bool found = false;
  if (const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd != -1) {
    if (DIR* d = ::fdopendir(fd)) {
      while (const dirent* e = ::readdir(d)) {
        if (name == e->d_name) {
          found = true;
          break;
        }
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  return found;
}

// Whether the file `name` is found again under `other` (another spelling
// of it), and so whether the file system takes the two for one: 1 yes, 0
// no, -1 where nothing tells. A file system in user space may give one
// file another inode number under each name; then the listing says
// whether `other` stands for a file of its own.
int same_file_under(int dir_fd, const std::string& name, const std::string& other) {
  struct stat st, st_other;
  if (other.empty() || other == name || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (::fstatat(dir_fd, other.c_str(), &st_other, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  return (st.st_dev == st_other.st_dev && st.st_ino == st_other.st_ino) || !listed(dir_fd, other) ? 1 : 0;
}

// Whether the file system of `dir_fd` takes a name and its `respelled`
// form for one: asked of the first name here that has another spelling,
// else (with `may_write`) of a temporary made here, named with `probe_tail`
// after its usual name; where nothing tells, `otherwise`.
bool takes_for_one(int dir_fd, std::string (*respelled)(const std::string&), const char* probe_tail, bool may_write,
                   bool otherwise) {
  int answer = -1;
  if (const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd != -1) {
    if (DIR* d = ::fdopendir(fd)) {
      while (const dirent* e = ::readdir(d)) {
        if ((answer = same_file_under(dir_fd, e->d_name, respelled(e->d_name))) != -1) break;
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  if (answer == -1 && may_write) {
    int fd = -1;
    host_string probe;
    if (create_named_temporary(dir_fd, fd, probe) == 0) {
      ::close(fd);
      const host_string named = probe + probe_tail;
      if (*probe_tail != '\0' && ::renameat(dir_fd, probe.c_str(), dir_fd, named.c_str()) == 0) {
        forget_temporary(dir_fd, probe);
        remember_temporary(dir_fd, named);
        probe = named;
      }
      answer = same_file_under(dir_fd, probe, respelled(probe));
      ::unlinkat(dir_fd, probe.c_str(), 0);
      forget_temporary(dir_fd, probe);
    }
  }
  return answer == -1 ? otherwise : answer == 1;
}

std::string case_turned(const std::string& name) { return with_case_turned(name); }
std::string other_normal_form(const std::string& name) {
  const std::string composed = composed_name(name);
  return composed != name ? composed : decomposed_name(name);
}

}  // namespace

bool directory::ignores_case(bool may_write) const {
  if (const int forced = forced_letter_case(); forced != -1) return forced == 1;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_CASEFOLD_FL)
  {
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long flags = 0;
    const bool casefold = fd != -1 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    close_quietly(fd);
    if (casefold) return true;
  }
#endif
  return takes_for_one(fd_, case_turned, "", may_write, names_ignore_case());
}

bool directory::ignores_normalization(bool may_write) const {
  if (const int forced = forced_normalization(); forced != -1) return forced == 1;
  if (!can_normalize_names()) return false;
  // The probe's name ends in "é", composed.
  return takes_for_one(fd_, other_normal_form, "\xC3\xA9", may_write, false);
}

std::uint32_t this_host() {
  static const std::uint32_t key = [] {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return host_key(name);
  }();
  return key;
}

std::string error_text(int err) {
  if (err == error_file_shrank) return "the file shrank while being read";
  if (err == error_not_regular_file) return "not a regular file";
  if (err == error_unfinished_run) return "an extraction into it was stopped before it finished: extract it again first";
  char buffer[256] = "";
  const char* text = text_of(::strerror_r(err, buffer, sizeof buffer), buffer);
  return text ? text : "error " + std::to_string(err);
}

std::string to_utf8(const host_string& text) { return text; }
host_string from_utf8(const std::string& text) { return text; }

int make_directories(const host_string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const host_string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), new_directory_mode) != 0 && errno != EEXIST) return errno;
    if (at == host_string::npos) return 0;
  }
}

std::uint64_t open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void make_room_for_descriptors(std::uint64_t count) {
  count = std::min(count, open_file_limit());
  if (count < 2 || count > static_cast<std::uint64_t>(INT_MAX)) return;
  // The table grows to hold the highest descriptor asked for, and stays:
  // a copy of any of the standard three there, closed at once.
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    const int highest = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (highest != -1) {
      ::close(highest);
      return;
    }
  }
}

std::uint64_t open_file_room() {
  const std::uint64_t limit = open_file_limit();
  if (limit > 4096) return limit;
  std::uint64_t open = 0;
  for (int fd = 0; fd < static_cast<int>(limit); ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  return limit - open;
}

std::uint64_t raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
    // macOS refuses a soft limit above OPEN_MAX, whatever the hard one says.
    if (raised.rlim_cur > OPEN_MAX) raised.rlim_cur = OPEN_MAX;
#endif
    if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return open_file_limit();
}

bool is_out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

void remove_temporaries_on_signals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction before;
    // A signal the parent has this run ignore (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void remove_temporaries_now() { remove_all_temporaries(); }

int full_path(const host_string& path, host_string& out) {
  host_string joined;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buffer(256);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return errno;
      buffer.resize(buffer.size() * 2);
    }
    joined = buffer.data();
    joined += '/';
  }
  joined += path;
  std::vector<host_string> components;
  for (std::size_t at = 0; at <= joined.size();) {
    std::size_t end = joined.find('/', at);
    if (end == host_string::npos) end = joined.size();
    const host_string component = joined.substr(at, end - at);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    at = end + 1;
  }
  out.clear();
  for (const host_string& component : components) {
    out += '/';
    out += component;
  }
  if (out.empty()) out.push_back('/');
  return 0;
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void write_message(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

}  // namespace pelorin::platform
