/*
 * Walks and removes trees by recursion, naming each entry by a single component relative to its
 * parent's open handle. The public functions open the top directory, pass the handle to walk_at or
 * remove_inside_at, and close it afterwards; those helpers only borrow it. An entry that cannot be
 * examined is passed over without a report.
 */
#include "tests/support/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <utility>
#include <vector>

namespace pelorin::testing {
namespace {

// Takes `fd` and closes it. A negative one gives "", so callers can pass the result of open
// directly.
std::string read_all(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The names in an open directory, "." and ".." left out. Takes `fd`.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

void walk_at(int dir_fd, const std::string& prefix, const std::function<void(const tree_entry&)>& visit,
             off_t read_limit) {
  // names_in closes what it is given, hence the duplicate. The two share one read position, so
  // listing the same handle again would start at its end.
  for (const std::string& name : names_in(::dup(dir_fd))) {
    tree_entry entry;
    entry.path = prefix + name;
    if (::fstatat(dir_fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(entry.st.st_mode)) {
      // On the heap: a tree thousands of levels deep is walked a frame a level.
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      // readlinkat adds no ending zero; the count it returns is the target's length.
      target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      entry.contents = std::move(target);
    } else if (S_ISREG(entry.st.st_mode) && entry.st.st_size <= read_limit) {
      entry.contents = read_all(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    // A file over the limit is still visited, with empty contents and its size in `st`.
    visit(entry);
    if (S_ISDIR(entry.st.st_mode)) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        walk_at(sub, entry.path + "/", visit, read_limit);
        ::close(sub);
      }
    }
  }
}

// Deleting names needs write and search permission on their directory, so the mode is set before
// anything is removed.
void remove_inside_at(int dir_fd) {
  ::fchmod(dir_fd, 0700);
  // All names are collected before the first removal, so no directory changes while it is being
  // listed here.
  for (const std::string& name : names_in(::dup(dir_fd))) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link to a directory is not a directory to this test: the link is unlinked and its target
    // left alone.
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        remove_inside_at(sub);
        ::close(sub);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

void walk_tree(const std::string& dir, const std::function<void(const tree_entry& entry)>& visit, off_t read_limit) {
  // Here `dir` itself may be a link, unlike in remove_inside, where O_NOFOLLOW makes the open fail
  // and nothing is removed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_at(fd, "", visit, read_limit);
  ::close(fd);
}

void remove_inside(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_inside_at(fd);
  ::close(fd);
}

void remove_tree(const std::string& path) {
  remove_inside(path);
  ::rmdir(path.c_str());
}

std::string read_file(const std::string& path) { return read_all(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string make_scratch_directory(const std::string& prefix) {
  struct stat st;
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent =
      ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : (tmp ? tmp : "/tmp");
  // mkdtemp writes the chosen characters over the X's, so `pattern` holds the real name
  // afterwards.
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  char real[PATH_MAX];
  if (!::realpath(pattern.c_str(), real)) std::abort();
  return real;
}

}  // namespace pelorin::testing
