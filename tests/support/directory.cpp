#include "tests/support/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace pelorin::testing {

void for_each_entry(const std::string& dir,
                    const std::function<void(const std::string& name, const std::string& path,
                                             const struct stat& st)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) visit(name, path, st);
  }
  ::closedir(d);
}

void remove_inside(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  for_each_entry(dir, [](const std::string&, const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      remove_tree(path);
    } else {
      ::unlink(path.c_str());
    }
  });
}

void remove_tree(const std::string& path) {
  remove_inside(path);
  ::rmdir(path.c_str());
}

std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace pelorin::testing
