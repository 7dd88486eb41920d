// The host's files and directories, behind purpose-named operations. Each
// host has its own implementation with its own flags (file_posix.cpp,
// file_windows.cpp). Every operation that can fail returns an errno value:
// 0 for success, never -1 with errno on the side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::platform {

// A path as the host's file calls take it: UTF-16 on Windows, UTF-8 bytes
// on POSIX systems.
#if defined(_WIN32)
using host_string = std::wstring;
inline constexpr wchar_t host_separator = L'\\';
#else
using host_string = std::string;
inline constexpr char host_separator = '/';
#endif

// Not one of the system's errno values: a file ended before the bytes that
// were asked of it.
inline constexpr int error_file_shrank = 0x10000;
// Nor this: a name stands for something other than a regular file (a FIFO,
// a device, a socket), which is never opened for its bytes.
inline constexpr int error_not_regular_file = 0x10001;

// Which file on which volume: two paths with the same identity are one file.
struct file_identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const file_identity&) const = default;
};

// When a file was last modified: seconds and nanoseconds since 1970, in
// the host's own precision.
struct file_time {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const file_time&) const = default;
};

class directory;

// An open file, closed when it goes out of scope. Move-only.
class file {
 public:
  file() = default;
  ~file() { close_descriptor(fd_); }
  file(file&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      close_descriptor(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // Opens the archive (or any file named on the command line) to read it:
  // without blocking, whatever the path names, and only when the open
  // handle is a regular file; else error_not_regular_file (EISDIR for a
  // directory).
  static int open_archive(const host_string& path, file& out);
  // A file of its own on what `stream` writes to (standard output), for
  // bytes that must arrive unchanged: binary on Windows. The stream is
  // flushed first.
  static int of_stream(std::FILE* stream, file& out);

  bool is_open() const { return fd_ != -1; }
  int size(std::uint64_t& out) const;
  int identity(file_identity& out) const;
  // When it was last modified, and to set that (as extraction gives each
  // file its archive's).
  int modification_time(file_time& out) const;
  int set_modification_time(const file_time& time);

  // Reads up to `size` bytes at `offset`, without a shared file position.
  // `got` falls short of `size` only where the file ends.
  int read_at(std::uint64_t offset, void* data, std::size_t size, std::size_t& got) const;

  // Appends all `size` bytes.
  int write_all(const void* data, std::size_t size);

  // Writes all `size` bytes at `offset`, without a shared file position.
  int write_at(std::uint64_t offset, const void* data, std::size_t size);

  // Appends `size` bytes of `in` from `offset`, copied inside the kernel.
  // Sets `refused` and copies nothing when the host will not do that for
  // these files; the caller then copies through a buffer.
  int append_in_kernel(const file& in, std::uint64_t offset, std::uint64_t size, bool& refused);

  // Whether append_in_kernel() from this file into files made in `dir`
  // can share blocks (reflinks) or copy where the data lies (a network
  // file system's server), instead of moving every byte through the page
  // cache, where a large buffer is faster.
  bool kernel_copy_shares_blocks(const directory& dir) const;

  // Closes the file, reporting what the close reports.
  int close();

 private:
  explicit file(int fd) : fd_(fd) {}
  static void close_descriptor(int fd);  // when it is open; errors are not looked at
  friend class directory;
  int fd_ = -1;
};

// What a name in a directory stands for.
enum class entry_kind { none, file, directory, link, other };

// A directory that outputs are made in, closed when it goes out of scope.
// Names are single components: nothing is ever resolved through a link.
// Move-only.
class directory {
 public:
  directory() = default;
  ~directory();
  directory(directory&& other) noexcept;
  directory& operator=(directory&& other) noexcept;
  directory(const directory&) = delete;
  directory& operator=(const directory&) = delete;

  // The directory at `path`, where the outputs go ("." for the current one).
  static int open_destination(const host_string& path, directory& out);

  // The subdirectory `name`, made first when it is missing. ELOOP when
  // `name` is a symbolic link (or, on Windows, a reparse point); EEXIST
  // when it is something other than a directory.
  int open_subdirectory(const host_string& name, directory& out) const;

  // Which directory this is: two handles with one identity are one
  // directory, whatever paths they were opened by.
  int identity(file_identity& out) const;

  // The subdirectory `name` as it is, never made and never through a link
  // (ELOOP).
  int open_existing_subdirectory(const host_string& name, directory& out) const;

  // The file `name` here, to read it; never through a link (ELOOP).
  int open_file(const host_string& name, file& out) const;

  // The same, but without blocking whatever `name` is, and only when the
  // open handle is a regular file: error_not_regular_file for a FIFO, a
  // device or a socket, EISDIR for a directory.
  int open_regular_file(const host_string& name, file& out) const;
  // The same, with the size the open handle's own check saw.
  int open_regular_file(const host_string& name, file& out, std::uint64_t& size) const;

  // The names in this directory with what each is, "." and ".." left out:
  // what the listing itself says where the host gives it (a vanished name
  // may still show), else a look at each name.
  int list(std::vector<std::pair<host_string, entry_kind>>& out) const;

  // What `name` is here, without following a link; its identity when it is
  // a file.
  int look_up(const host_string& name, entry_kind& kind, file_identity& identity) const;
  // The same in one look, with the size and the time of last modification
  // where `name` is a file: what a file is taken by, unopened.
  int look_up(const host_string& name, entry_kind& kind, std::uint64_t& size, file_time& modified) const;
  // When what `name` is here was last modified, without following a link.
  int modification_time(const host_string& name, file_time& out) const;

  // A new, empty file here that no name shows yet, readable and writable
  // as far as the umask allows: unnamed where this directory's file system
  // can (Linux; learned on the first refusal and remembered for the
  // directory), else under a temporary name of its own, which `temporary`
  // gets and is_temporary_name() knows.
  //
  // With `in_place`, the file is made under that name itself where nothing
  // has it (O_CREAT|O_EXCL, never through a file or a link), to be written
  // where it stands: `temporary` is then that name. It has no permissions
  // at all until put_in_place() gives it those of a new file, so that one a
  // killed run leaves is never taken for a finished one (is_unfinished()),
  // and a signal removes it as it does a temporary. Only under a mark
  // (mark_unfinished()) of this run in this directory or one above it.
  // EEXIST where something has the name; then, and where the file system
  // keeps no permissions (learned on the first file, as a file made here
  // with none that shows some), later files here are made aside.
  int create_temporary(file& out, host_string& temporary, const host_string& in_place = {}) const;

  // Gives the new file the name `to` and closes it; a file made in place
  // (`temporary` is `to`) gets its permissions. Where something has
  // that name already: with `replace`, what `to` was (a file or a link,
  // never a directory) is replaced in one step; without, EEXIST and the new
  // file stays as it is. Without `replace` it takes the best call this
  // directory's file system does (see place_new() in file_posix.cpp), and
  // remembers for the directory the ones it refused.
  int put_in_place(file& made, host_string& temporary, const host_string& to, bool replace) const;

  // Removes what create_temporary() made, after a failure.
  void discard(file& made, const host_string& temporary) const;

  // Removes the temporaries here that a run on this host left when it was
  // killed outright (SIGKILL, a crash): named by is_temporary_name(), made
  // by a process that no longer runs. Nothing else is touched, so no
  // entry's file ever goes; what cannot be looked at is left. Where the
  // mark of an unfinished run is here, settles it (settle_unfinished());
  // returns whether one stands all the same.
  bool remove_stale_temporaries() const;

  // The mark of a run that makes files in their places below this
  // directory (create_temporary()'s `in_place`), made before the first of
  // them and removed by unmark_unfinished() once the run has ended,
  // whatever became of it (or by a signal, after the files being written).
  // A file named unfinished_mark_name, which says which run made it.
  // EEXIST where a mark stands already: then no file is made in place.
  int mark_unfinished() const;
  void unmark_unfinished() const;

  // Settles the marks that earlier runs left here and, `with_parents`, in
  // every directory above: where the run that made one no longer runs (a
  // run of this host, killed outright), the files it left unfinished below
  // that directory go (regular files of this user with no permissions,
  // changed since the mark was made), its stale temporaries too, and then
  // the mark. Returns whether a mark stands all the same: of a run that may
  // still be going, of another host's, or one whose files could not all be
  // looked at; files below it may then be unfinished.
  bool settle_unfinished(bool with_parents) const;

  // Whether `name` here is a regular file with no permissions at all, as
  // a file made in place is until it is finished.
  bool is_unfinished(const host_string& name) const;

  // Whether this directory's file system takes two names that differ only
  // in letter case for one file (exFAT, FAT, a casefold ext4 directory,
  // most macOS and Windows volumes), learned here and now: from the file
  // system's own flag where it has one (Linux's casefold attribute), else
  // from a name the directory holds, looked up with its letter case
  // turned, else, with `may_write`, from a temporary made and looked up so.
  // Where nothing tells, as the host usually is (names_ignore_case() in
  // host_name.h). PELORIN_NAMES_IGNORE_CASE=1 (or 0) answers instead, for a
  // file system that answers wrongly, and for the tests.
  bool ignores_case(bool may_write) const;

  // The same for two names that differ only in their Unicode normal form
  // ("ガ" composed, or "カ" and a combining mark), as macOS volumes take
  // them: asked of a name here that has another form, else of a temporary
  // whose name ends in a composed "é". False where the build has no
  // normalisation (host_name.h). PELORIN_NAMES_IGNORE_NORMALIZATION=1 (or
  // 0) answers instead.
  bool ignores_normalization(bool may_write) const;

  // Removes the file (or link) `name`.
  int remove(const host_string& name) const;

 private:
  friend class file;
#if defined(_WIN32)
  explicit directory(host_string path) : path_(std::move(path)), open_(true) {}
  host_string path_;  // ends in a separator; Windows has no *at() calls
  bool open_ = false;
#else
  explicit directory(int fd) : fd_(fd) {}
  // Places a complete file under `to` without replacing anything; gives a
  // file made in place its permissions.
  int place_new(file& made, host_string& temporary, const host_string& to) const;
  // Gives an unnamed file a temporary name of its own.
  int name_unnamed(file& made, host_string& temporary) const;
  int fd_ = -1;
  // The calls this directory's file system has refused, as refusal bits
  // (file_posix.cpp): learned once, so that a run of many files does not
  // try them again for each.
  mutable std::atomic<unsigned> refused_{0};
#endif
};

// Whether `name` is one that create_temporary() gives its temporaries, on
// any host and in any process, or the mark of an unfinished run:
// ".pelorin-partial%00-" and what follows. No entry is ever extracted under
// such a name (a stored "%00" is written "%2500", and no name holds the
// byte 0), and a rebuild never packs one.
bool is_temporary_name(const host_string& name);

// Not one of the system's errno values: a directory holds the mark of a
// run that was stopped before it finished writing files in their places.
inline constexpr int error_unfinished_run = 0x10002;

// The system's text for an errno value (or error_file_shrank,
// error_not_regular_file); safe from any thread.
std::string error_text(int err);

// A host string as UTF-8, for messages, and back.
std::string to_utf8(const host_string& text);
host_string from_utf8(const std::string& text);

// Makes the directory at `path` and the ones along it, where missing
// (following links: the user named it).
int make_directories(const host_string& path);

// Raises the limit on open descriptors as far as the host lets a process
// raise it itself (the soft limit to the hard one), as build tools do at
// start. Returns the limit then in force.
std::uint64_t raise_open_file_limit();

// The limit on open descriptors in force.
std::uint64_t open_file_limit();

// Makes the process's table of descriptors hold `count` of them (within
// the limit) before threads open files side by side: a table that grows
// while threads share it makes every thread that opens a file wait until
// each processor has let go of the old one, milliseconds each time it
// doubles. Where the host has no such table, nothing.
void make_room_for_descriptors(std::uint64_t count);

// The descriptors this process may still open: the limit less those open
// now, which a parent may have left many of (counted where the limit is at
// most 4096; above it, there is room enough and the limit is returned).
std::uint64_t open_file_room();

// Whether `err` says the process (or the system) has no descriptor left,
// so that closing some of its own lets a retry succeed.
bool is_out_of_descriptors(int err);

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows, Ctrl+C, Ctrl+Break
// and closing the console) first remove the temporaries that
// create_temporary() named and that are not yet in place or discarded (the
// files made in place among them), then the run's mark, then end the
// process as the signal does. A signal the process was started ignoring
// stays ignored.
void remove_temporaries_on_signals();

// Removes now what such a signal would, for a run that ends at once
// otherwise (out of memory).
void remove_temporaries_now();

// The absolute form of `path`: from the current directory where it is
// relative, with "." and ".." components taken as written (no link is
// followed, and nothing need exist).
int full_path(const host_string& path, host_string& out);

// Whether the stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// Prints UTF-8 text, so that it shows as written: on a Windows console
// through the wide-character call.
void write_message(std::FILE* out, const std::string& text);

}  // namespace pelorin::platform
