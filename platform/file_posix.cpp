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
#include <cstring>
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
  if (fd == -1) return errno == EMLINK ? ELOOP : errno;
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
    if ((err == ELOOP || err == EMLINK) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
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
struct temporary_slot {
  std::atomic<int> state{0};  // 0: free; 1: being filled; 2: names a file
  // Atomic each, so that a handler that reads a slot while its thread
  // empties and fills it again reads no torn value.
  std::atomic<int> dir_fd{-1};
  std::atomic<char> name[64] = {};
};
temporary_slot temporaries[128];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free);

// This thread's slots, by directory and name.
struct own_temporary {
  temporary_slot* slot;
  int dir_fd;
  std::string name;
};
thread_local std::vector<own_temporary> own_temporaries;

void remember_temporary(int dir_fd, const std::string& name) {
  if (name.size() >= sizeof temporaries[0].name) return;
  for (temporary_slot& slot : temporaries) {
    int free = 0;
    if (!slot.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
    slot.dir_fd.store(dir_fd, std::memory_order_relaxed);
    for (std::size_t i = 0; i <= name.size(); ++i) slot.name[i].store(name.c_str()[i], std::memory_order_relaxed);
    slot.state.store(2, std::memory_order_release);
    own_temporaries.push_back({&slot, dir_fd, name});
    return;
  }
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

// Removes the temporaries, then ends the process as the signal would have.
extern "C" void remove_temporaries_and_end(int signal) {
  clear_drawn_line();  // a progress line, so that the prompt comes on a clean line
  for (temporary_slot& slot : temporaries) {
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    char name[sizeof slot.name];
    for (std::size_t i = 0; i < sizeof name; ++i) name[i] = slot.name[i].load(std::memory_order_relaxed);
    name[sizeof name - 1] = '\0';
    ::unlinkat(slot.dir_fd.load(std::memory_order_relaxed), name, 0);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered once the handler returns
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

int directory::create_temporary(file& out, host_string& temporary) const {
  temporary.clear();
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
  if (!replace) return place_new(made, temporary, to);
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

void directory::remove_stale_temporaries() const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::uint32_t host = this_host();
  while (const dirent* e = ::readdir(d)) {
    temporary_owner owner;
    if (!parse_temporary_name(e->d_name, owner) || owner.host != host || process_runs(owner.process)) continue;
    struct stat st;
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd_, e->d_name, 0);
    }
  }
  ::closedir(d);
}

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
