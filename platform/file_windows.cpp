// Files and directories on Windows: the C runtime's descriptors opened
// through the wide-character calls, so that no name goes through the ANSI
// code page, and directories known by their path (Windows has no *at()
// calls), each checked for a reparse point before anything is made in it.
#include "platform/file.h"
#include "platform/temporary_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <cstdint>
#include <vector>
#include <mutex>
#include <sys/stat.h>
#include <windows.h>

#include "base/utf8.h"
#include "platform/console.h"
#include "platform/host_name.h"

namespace pelorin::platform {
namespace {

// Paths of MAX_PATH characters or more work only in their \\?\ form, which
// must be absolute.
std::wstring long_path(const host_string& path) {
  if (path.size() < 240 || path.rfind(L"\\\\?\\", 0) == 0) return path;
  host_string full;
  // On failure the path goes on as it came, and the caller's own Windows call reports what is
  // wrong with it.
  if (full_path(path, full) != 0) return path;
  // A share needs the UNC form: \\server\share\x becomes \\?\UNC\server\share\x, with substr(2)
  // dropping the two leading backslashes.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The handle still belongs to the descriptor: it is closed through _close(), not CloseHandle().
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Turns Windows errors into errno values, so that functions mixing Windows calls with the C
// runtime's return one kind of code. What is not listed becomes EIO. create_temporary relies on
// EEXIST from here to know that a name is taken.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}

void close_quietly(int fd) {
  if (fd != -1) _close(fd);
}

// What a path is, without following a reparse point.
int attributes_of(const host_string& path, DWORD& attributes) {
  // The attributes are those of a link itself, not of its target, so callers can test
  // FILE_ATTRIBUTE_REPARSE_POINT before they go on.
  attributes = GetFileAttributesW(long_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return 0;
  const DWORD error = GetLastError();
  return errno_of(error);
}

// Volume serial number and file index together tell one file from another: two names that give the
// same pair lead to the same file.
int identity_of(HANDLE handle, file_identity& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return errno_of(GetLastError());
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. High 1 and low 2 give 4294967298.
  out = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return 0;
}

}  // namespace

// Reports no error: where the full path cannot be had, the path comes back as given.
host_string absolute_path(const host_string& path) {
  host_string full;
  return full_path(path, full) == 0 ? full : path;
}

void file::close_descriptor(int fd) { close_quietly(fd); }

namespace {

// Opens `path` to read it and keeps it only when the handle is a file on a
// disk: a pipe, a console or another device (CON, NUL, \\.\pipe\...) is
// refused. A named pipe's open never waits for a writer on Windows.
int open_regular(const host_string& path, int& out, std::uint64_t& size) {
  // _O_BINARY keeps the runtime from changing line ends or stopping at a Ctrl+Z byte; _O_NOINHERIT
  // keeps the descriptor out of child processes.
  const int fd = _wopen(long_path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd == -1) return errno;
  const HANDLE handle = handle_of(fd);
  BY_HANDLE_FILE_INFORMATION info;
  // Asked before the file information, which a pipe or console may fail to give: that failure
  // would hide the clearer error_not_regular_file.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    _close(fd);
    return error_not_regular_file;
  }
  if (!GetFileInformationByHandle(handle, &info)) {
    // Read before _close(), which may overwrite the last error.
    const int err = errno_of(GetLastError());
    _close(fd);
    return err;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    _close(fd);
    return EISDIR;
  }
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // Set only on success; from here the caller owns the descriptor.
  out = fd;
  return 0;
}

}  // namespace

// A link given as the archive is followed, unlike in directory::open_regular_file, which refuses
// one with ELOOP. `out` changes only on success.
int file::open_archive(const host_string& path, file& out) {
  int fd = -1;
  std::uint64_t size = 0;
  if (int err = open_regular(path, fd, size)) return err;
  out = file(fd);
  return 0;
}

int file::of_stream(std::FILE* stream, file& out) {
  // What the stream still buffers must go out first, or it would land after bytes written through
  // the new descriptor.
  std::fflush(stream);
  // A duplicate, so that closing `out` leaves the stream itself open.
  const int fd = _dup(_fileno(stream));
  if (fd == -1) return errno;
  _setmode(fd, _O_BINARY);  // no line ends put in
  out = file(fd);
  return 0;
}

int file::size(std::uint64_t& out) const {
  const std::int64_t length = _filelengthi64(fd_);
  if (length < 0) return errno;
  out = static_cast<std::uint64_t>(length);
  return 0;
}

int file::identity(file_identity& out) const { return identity_of(handle_of(fd_), out); }

namespace {
// FILETIME counts 100 ns from 1601.
constexpr std::uint64_t filetime_1970 = 116444736000000000ull;
// Splits a FILETIME into whole seconds since 1970 and nanoseconds that are never negative, for
// times before 1970 too.
file_time from_filetime(const FILETIME& ft) {
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // For a time before 1970 the unsigned subtraction wraps, and the cast turns the result into the
  // negative count.
  const std::int64_t since = static_cast<std::int64_t>(ticks - filetime_1970);
  std::int64_t seconds = since / 10000000;
  std::int64_t rest = since % 10000000;
  // Division rounds towards zero, so a negative remainder borrows a second. One tick before 1970
  // gives seconds 0 and rest -1, which become -1 and 9999999, that is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest * 100)};
}
// The reverse of from_filetime: -1 s and 999999900 ns give -10000000 + 9999999 = -1 tick, added to
// the 1970 offset. Anything finer than 100 ns is dropped.
FILETIME to_filetime(const file_time& t) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(t.seconds * 10000000 + t.nanoseconds / 100) + filetime_1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}
}  // namespace

int file::modification_time(file_time& out) const {
  FILETIME written;
  if (!GetFileTime(handle_of(fd_), nullptr, nullptr, &written)) return errno_of(GetLastError());
  out = from_filetime(written);
  return 0;
}

int file::set_modification_time(const file_time& time) {
  // The null arguments below leave the creation and access times as they are. The descriptor needs
  // write access: one opened only to read is refused.
  const FILETIME written = to_filetime(time);
  return SetFileTime(handle_of(fd_), nullptr, nullptr, &written) ? 0 : errno_of(GetLastError());
}

// Reads until `size` bytes are in or the file ends. A return of 0 with `got` below `size`
// therefore means the end was reached; on an error `got` still counts what was read before it.
int file::read_at(std::uint64_t offset, void* data, std::size_t size, std::size_t& got) const {
  auto* out = static_cast<unsigned char*>(data);
  got = 0;
  while (got < size) {
    // ReadFile takes a 32-bit count, so a request goes in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    OVERLAPPED at{};
    const std::uint64_t position = offset + got;
    // The offset goes in as two halves: 5 GiB, 0x140000000, is Offset 0x40000000 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    if (!ReadFile(handle_of(fd_), out + got, chunk, &n, &at)) {
      const DWORD error = GetLastError();
      // With an offset given, reading at the end fails with this error instead of returning no
      // bytes; both count as the end.
      if (error == ERROR_HANDLE_EOF) break;
      return errno_of(error);
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

// Writes at the descriptor's current position and goes on after a short write until all is out. On
// an error, part of the data may already be in the file.
int file::write_all(const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // _write returns an int, so a piece must stay within INT_MAX; 1 GiB does.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int n = _write(fd_, in, chunk);
    if (n < 0) return errno;
    // Without this, a write that takes nothing would repeat for ever.
    if (n == 0) return EIO;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Overwrites at a given offset, moving `offset` along with the data after each piece. Once it
// succeeds, a following write_all appends again.
int file::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(handle_of(fd_), in, chunk, &n, &at)) return errno_of(GetLastError());
    if (n == 0) return EIO;
    in += n;
    offset += n;
    size -= n;
  }
  // WriteFile with an offset moves the descriptor's position: put it back
  // at the end, where appends go.
  if (_lseeki64(fd_, 0, SEEK_END) < 0) return errno;
  return 0;
}

// Returning 0 with `refused` set means that nothing failed and nothing was copied: the bytes still
// have to be copied another way.
int file::append_in_kernel(const file&, std::uint64_t, std::uint64_t, bool& refused) {
  refused = true;
  return 0;
}

bool file::kernel_copy_shares_blocks(const directory&) const { return false; }

int file::close() {
  // Cleared before closing, even if _close() fails, so a second close() does nothing and returns
  // 0. discard() relies on this when the file was closed earlier.
  const int fd = fd_;
  fd_ = -1;
  return fd == -1 || _close(fd) == 0 ? 0 : errno;
}

// Nothing to release: the object holds a path and a flag, no handle.
directory::~directory() = default;
directory::directory(directory&& other) noexcept : path_(std::move(other.path_)), open_(other.open_) {
  // Moving a string does not clear this flag, so the source is marked as not open by hand.
  other.open_ = false;
}
directory& directory::operator=(directory&& other) noexcept {
  path_ = std::move(other.path_);
  open_ = other.open_;
  other.open_ = false;
  return *this;
}

// The directory must exist already, and it may be a link: only names below it are refused as
// links.
int directory::open_destination(const host_string& path, directory& out) {
  DWORD attributes;
  if (int err = attributes_of(path, attributes)) return err;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  // path_ ends in a separator, because the other methods append a name to it directly: "C:\out\" +
  // "a". An empty path does not reach back() below, as attributes_of has failed on it.
  host_string with_separator = path;
  if (with_separator.back() != L'\\' && with_separator.back() != L'/') with_separator += L'\\';
  out = directory(std::move(with_separator));
  return 0;
}

// Creates the directory or takes the one that is there. The checks come after the creation,
// because ERROR_ALREADY_EXISTS does not say what holds the name: a link gives ELOOP, a file
// EEXIST.
int directory::open_subdirectory(const host_string& name, directory& out) const {
  const host_string path = path_ + name;
  if (!CreateDirectoryW(long_path(path).c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return errno_of(error);
  }
  DWORD attributes;
  if (int err = attributes_of(path, attributes)) return err;
  // Tested before the directory bit, because a junction carries both and would pass as a plain
  // directory, leading files elsewhere.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return EEXIST;
  out = directory(path + L'\\');
  return 0;
}

// Like open_subdirectory, but creates nothing: a missing name is an error, and a file under the
// name gives ENOTDIR.
int directory::open_existing_subdirectory(const host_string& name, directory& out) const {
  const host_string path = path_ + name;
  DWORD attributes;
  if (int err = attributes_of(path, attributes)) return err;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  out = directory(path + L'\\');
  return 0;
}

// Refuses links but does not ask what kind of file the handle is; open_regular_file does.
int directory::open_file(const host_string& name, file& out) const {
  const host_string path = path_ + name;
  DWORD attributes;
  if (int err = attributes_of(path, attributes)) return err;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  const int fd = _wopen(long_path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd == -1) return errno;
  out = file(fd);
  return 0;
}

int directory::open_regular_file(const host_string& name, file& out) const {
  std::uint64_t size = 0;
  return open_regular_file(name, out, size);
}

int directory::open_regular_file(const host_string& name, file& out, std::uint64_t& size) const {
  const host_string path = path_ + name;
  DWORD attributes;
  if (int err = attributes_of(path, attributes)) return err;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  // Answered from the attributes because _wopen fails on a directory with EACCES, which would read
  // as a matter of permissions.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  int fd = -1;
  if (int err = open_regular(path, fd, size)) return err;
  out = file(fd);
  return 0;
}

// Appends to `out` without clearing it, in whatever order the file system gives. On an error the
// entries found so far stay in it.
int directory::list(std::vector<std::pair<host_string, entry_kind>>& out) const {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(long_path(path_ + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The root of an empty drive has not even "." and "..", so finding nothing there is an empty
    // list, not an error.
    return error == ERROR_FILE_NOT_FOUND ? 0 : errno_of(error);
  }
  do {
    const host_string name = found.cFileName;
    // In a do-while loop, continue still evaluates the condition, so the next entry is fetched.
    if (name == L"." || name == L"..") continue;
    const DWORD a = found.dwFileAttributes;
    out.emplace_back(name, (a & FILE_ATTRIBUTE_REPARSE_POINT) ? entry_kind::link
                           : (a & FILE_ATTRIBUTE_DIRECTORY)   ? entry_kind::directory
                                                              : entry_kind::file);
  } while (FindNextFileW(search, &found));
  // The loop ends both at the last entry and on a failure; only the error tells which. It is read
  // before FindClose can change it.
  const DWORD error = GetLastError();
  FindClose(search);
  return error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
}

int directory::identity(file_identity& out) const {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. All sharing is allowed, so
  // that this brief handle does not get in the way of others.
  const HANDLE handle = CreateFileW(long_path(path_).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  const int err = identity_of(handle, out);
  CloseHandle(handle);
  return err;
}

int directory::modification_time(const host_string& name, file_time& out) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_path(path_ + name).c_str(), GetFileExInfoStandard, &data)) {
    return errno_of(GetLastError());
  }
  out = from_filetime(data.ftLastWriteTime);
  return 0;
}

// A missing name is a success with entry_kind::none, not an error. `size` and `modified` are set
// only for a file; for other kinds they keep what the caller had in them.
int directory::look_up(const host_string& name, entry_kind& kind, std::uint64_t& size, file_time& modified) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_path(path_ + name).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return errno_of(error);
    kind = entry_kind::none;
    return 0;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind = entry_kind::link;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind = entry_kind::directory;
  } else {
    kind = entry_kind::file;
    size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    modified = from_filetime(data.ftLastWriteTime);
  }
  return 0;
}

// As above, but gives the identity, again only for a file. Where the file cannot be opened, the
// result is still 0 and `identity` keeps the caller's value.
int directory::look_up(const host_string& name, entry_kind& kind, file_identity& identity) const {
  const host_string path = long_path(path_ + name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return errno_of(error);
    kind = entry_kind::none;
    return 0;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind = entry_kind::link;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind = entry_kind::directory;
  } else {
    kind = entry_kind::file;
    // Asking for attributes alone works even while another program has the file open without
    // sharing it. FILE_FLAG_OPEN_REPARSE_POINT keeps the open from following a link.
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      identity_of(handle, identity);
      CloseHandle(handle);
    }
  }
  return 0;
}

namespace {

// The temporaries that stand now, by their full paths, for the console's
// Ctrl+C, Ctrl+Break and close, which Windows delivers on a thread of their
// own, to remove.
std::mutex temporaries_lock;
// Read and changed only under temporaries_lock.
std::vector<std::wstring> temporaries;

void remember_temporary(const std::wstring& path) {
  std::lock_guard<std::mutex> hold(temporaries_lock);
  temporaries.push_back(path);
}

// Compares the text exactly, so it needs the same path_ + name that remember_temporary got. A path
// not in the list is ignored.
void forget_temporary(const std::wstring& path) {
  std::lock_guard<std::mutex> hold(temporaries_lock);
  const auto it = std::find(temporaries.begin(), temporaries.end(), path);
  if (it != temporaries.end()) temporaries.erase(it);
}

// Without `wait`, where the list is being changed (on the thread that ends
// the run, out of memory there), nothing is deleted rather than waiting for
// ever.
void delete_temporaries(bool wait) {
  // Deferred, so that the lock is taken below by waiting or by one attempt, and released on every
  // way out.
  std::unique_lock<std::mutex> hold(temporaries_lock, std::defer_lock);
  if (wait) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return;
  }
  // Opened with FILE_SHARE_DELETE: each goes when its last handle closes.
  for (const std::wstring& path : temporaries) DeleteFileW(long_path(path).c_str());
}

// Can wait for the lock, since it runs on a thread of its own and the others hold it only while
// they change the list. Other events, such as logging off, delete nothing here.
BOOL WINAPI remove_temporaries(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    clear_drawn_line();  // a progress line, so that the prompt comes on a clean line
    delete_temporaries(true);
  }
  return FALSE;  // and the process ends as it would have
}

}  // namespace

void remove_temporaries_on_signals() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }
void remove_temporaries_now() { delete_temporaries(false); }

int directory::create_temporary(file& out, host_string& temporary, const host_string&) const {
  // Every file is made aside here: Windows keeps no permissions that could
  // tell an unfinished file from a finished one.
  // A name that says what the file is, should a killed run leave it behind.
  static std::atomic<unsigned> counter{0};
  // Made once per process. The host and process id in it let remove_stale_temporaries in a later
  // run tell whose file it is.
  static const std::wstring stem = from_utf8(temporary_stem(this_host(), GetCurrentProcessId()));
  for (;;) {
    // The counter is shared by all directories and threads, and fetch_add gives each caller its
    // own number: stem0, stem1 and so on.
    temporary = stem + std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed));
    // Shared for deleting, so that a Ctrl+C can remove it while it is open.
    const HANDLE handle = CreateFileW(long_path(path_ + temporary).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int err = errno_of(GetLastError());
      // CREATE_NEW never opens an existing file. A name still taken, say by an earlier run that
      // had the same process id, just moves on to the next number.
      if (err != EEXIST) return err;
      continue;
    }
    // On success the descriptor owns the handle, and closing it closes both. On failure the handle
    // is still ours, so it is closed and the empty file deleted below.
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY);
    if (fd == -1) {
      const int err = errno;
      CloseHandle(handle);
      DeleteFileW(long_path(path_ + temporary).c_str());
      return err;
    }
    // From here the file is on the list until put_in_place or discard takes it off.
    remember_temporary(path_ + temporary);
    out = file(fd);
    return 0;
  }
}

int directory::put_in_place(file& made, host_string& temporary, const host_string& to, bool replace) const {
  // Closed first, so that an error which shows only at closing keeps the file from getting its
  // final name.
  if (int err = made.close()) return err;
  // Both names are in the same directory, so this is a rename. Without `replace`, an existing
  // target gives EEXIST. After any failure the temporary still stands and stays on the list, for
  // discard() to remove.
  if (MoveFileExW(long_path(path_ + temporary).c_str(), long_path(path_ + to).c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    forget_temporary(path_ + temporary);
    return 0;
  }
  return errno_of(GetLastError());
}

namespace {

// Whether the process `pid` still runs (or may: where the system will not
// say, it is taken to).
bool process_runs(std::uint64_t pid) {
  // Process ids have 32 bits; the cast below would cut 4294967297 down to 1 and ask about another
  // process.
  if (pid > 0xFFFFFFFFu) return true;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER is the answer for an id that no process has. Any other refusal, such
  // as denied access, counts as running.
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, hence the exit code.
  // One that ended with STILL_ACTIVE (259) as its code counts as running, which only leaves a file
  // standing.
  const bool runs = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return runs;
}

}  // namespace

// Deletes what ended runs on this host left in this directory. The result is about something else:
// whether the unfinished mark is there. A directory that cannot be listed gives false.
bool directory::remove_stale_temporaries() const {
  std::vector<std::pair<host_string, entry_kind>> names;
  if (list(names) != 0) return false;
  const std::uint32_t host = this_host();
  bool marked = false;
  for (const auto& [name, kind] : names) {
    temporary_owner owner;
    if (to_utf8(name) == unfinished_mark_name) marked = true;
    // The host is compared before the process is looked up, since an id means nothing on another
    // machine. This run's own temporaries stay, as its process runs.
    if (kind != entry_kind::file || !parse_temporary_name(to_utf8(name), owner) || owner.host != host ||
        process_runs(owner.process)) {
      continue;
    }
    DeleteFileW(long_path(path_ + name).c_str());
  }
  return marked;
}

// No file is made in place here, so this run makes no mark; one that a run
// elsewhere left on a shared disk stands, for that host to settle.
int directory::mark_unfinished() const { return ENOSYS; }
void directory::unmark_unfinished() const {}

// Only reports whether the mark is there and changes nothing; a look-up that fails counts as no
// mark.
bool directory::settle_unfinished(bool) const {
  entry_kind kind = entry_kind::none;
  file_identity identity;
  return look_up(from_utf8(std::string(unfinished_mark_name)), kind, identity) == 0 && kind != entry_kind::none;
}

bool directory::is_unfinished(const host_string&) const { return false; }

// Tries the cheapest answer first: a forced setting, then a file already in the directory, then a
// temporary made for the test if `may_write`, and last names_ignore_case().
bool directory::ignores_case(bool may_write) const {
  if (const int forced = forced_letter_case(); forced != -1) return forced == 1;
  // Whether a file `name` is found again with its letter case turned, as
  // itself.
  const auto found_turned = [this](const host_string& name, int& answer) {
    const std::string turned = with_case_turned(to_utf8(name));
    entry_kind kind = entry_kind::none, kind_turned = entry_kind::none;
    file_identity identity, identity_turned;
    if (turned.empty() || look_up(name, kind, identity) != 0 || kind != entry_kind::file ||
        look_up(from_utf8(turned), kind_turned, identity_turned) != 0) {
      // This name settles nothing, and `answer` stays -1 so that the next one is tried.
      return false;
    }
    // If "a.txt" and "A.TXT" both lead to one file, case is ignored. If the turned name is missing
    // or is another file, case counts.
    answer = kind_turned == entry_kind::file && identity == identity_turned ? 1 : 0;
    return true;
  };
  int answer = -1;
  std::vector<std::pair<host_string, entry_kind>> names;
  if (list(names) == 0) {
    for (const auto& [name, kind] : names) {
      if (found_turned(name, answer)) break;
    }
  }
  if (answer == -1 && may_write) {
    file probe;
    host_string temporary;
    if (create_temporary(probe, temporary) == 0) {
      probe.close();
      found_turned(temporary, answer);
      discard(probe, temporary);
    }
  }
  return answer == -1 ? names_ignore_case() : answer == 1;
}

// NTFS and FAT keep names as written and compare them so; a volume that
// normalises would be a network share, taken to be as the others here.
bool directory::ignores_normalization(bool) const { return forced_normalization() == 1; }

// Worked out once and kept for the rest of the run.
std::uint32_t this_host() {
  static const std::uint32_t key = [] {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success `size` becomes the length without the ending null, which is what the string below
    // needs.
    if (!GetComputerNameW(name, &size)) size = 0;
    return host_key(to_utf8(std::wstring(name, size)));
  }();
  return key;
}

// Removes files only; a directory or a read-only file gives EACCES.
int directory::remove(const host_string& name) const {
  return _wunlink(long_path(path_ + name).c_str()) == 0 ? 0 : errno;
}

void directory::discard(file& made, const host_string& temporary) const {
  made.close();
  _wunlink(long_path(path_ + temporary).c_str());
  // Last, so that a Ctrl+C before the deletion still finds the file on the list.
  forget_temporary(path_ + temporary);
}

std::string error_text(int err) {
  // These codes are this program's own, so they are tested before the runtime is asked for its
  // text.
  if (err == error_file_shrank) return "the file shrank while being read";
  if (err == error_not_regular_file) return "not a regular file";
  if (err == error_unfinished_run) return "an extraction into it was stopped before it finished: extract it again first";
  wchar_t text[256];
  if (_wcserror_s(text, sizeof text / sizeof text[0], err) != 0) return "error " + std::to_string(err);
  return to_utf8(text);
}

std::string to_utf8(const host_string& text) {
  std::string out;
  // The loop has no step of its own: next_code_point moves `i` past what it read.
  for (std::size_t i = 0; i < text.size();) append_utf8(out, next_code_point(text, i));
  return out;
}

host_string from_utf8(const std::string& text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures, the second fills. With flags 0, bytes that are not valid UTF-8
  // become U+FFFD instead of failing the call.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Creates each level from the top: "C:\a\b" goes through "C:", "C:\a" and "C:\a\b". Starting the
// search at 1 keeps a leading separator from giving an empty prefix.
int make_directories(const host_string& path) {
  for (std::size_t at = path.find_first_of(L"\\/", 1);; at = path.find_first_of(L"\\/", at + 1)) {
    const host_string prefix = path.substr(0, at);
    // A drive ("C:") is there already.
    if (!prefix.empty() && prefix.back() != L':' && !CreateDirectoryW(long_path(prefix).c_str(), nullptr)) {
      const DWORD error = GetLastError();
      // A plain file under the name gives this error too, so a return of 0 does not prove that the
      // path is a directory; open_destination checks that.
      if (error != ERROR_ALREADY_EXISTS) return errno_of(error);
    }
    if (at == host_string::npos) return 0;
  }
}

// Directories are known by their paths here and hold no handle; files are
// the C runtime's descriptors, of which it hands out thousands (8,192 with
// the UCRT, 2,048 with MSVCRT), with no limit a process could raise.
std::uint64_t open_file_limit() { return 2048; }
std::uint64_t open_file_room() { return open_file_limit(); }
void make_room_for_descriptors(std::uint64_t) {}
std::uint64_t raise_open_file_limit() { return open_file_limit(); }

// errno_of yields neither code, so they come only from the C runtime's own calls, such as _wopen.
bool is_out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Passes the path on as it is: long_path calls this function, so using long_path here would
// recurse.
int full_path(const host_string& path, host_string& out) {
  // Without a buffer the length includes the ending null; the second call's does not. "C:\a" gives
  // 5, then 4, hence the resize.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return errno_of(GetLastError());
  out.assign(needed, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), needed, out.data(), nullptr);
  if (got == 0 || got >= needed) return errno_of(GetLastError());
  out.resize(got);
  return 0;
}

bool is_terminal(std::FILE* stream) {
  DWORD mode = 0;
  const HANDLE handle = handle_of(_fileno(stream));
  // GetConsoleMode succeeds only on a console, so NUL, though a character device, does not count
  // as a terminal.
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void write_message(std::FILE* out, const std::string& text) {
  const HANDLE console = handle_of(_fileno(out));
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    std::fputs(text.c_str(), out);  // a file or a pipe: UTF-8
    return;
  }
  // WriteConsoleW goes round the stream's buffer, so text still held there must go out first to
  // keep the order.
  std::fflush(out);
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace pelorin::platform
