// Replays fuzz inputs through the fuzz target without the fuzzer: each
// argument is a file, or a directory whose files are replayed.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Defined by the fuzz target linked with this file, so the same main serves either target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  // The target reports a finding by aborting, which ends the whole replay at that input; the
  // failures counted here are only files that couldn't be opened.
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (::stat(arg.c_str(), &st) != 0) {
      std::perror(arg.c_str());
      ++failures;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += replay_file(arg);
      ++count;
      continue;
    }
    // The names are collected and the directory closed before any input runs. Relative paths stay
    // valid between inputs because run_in() returns to the starting directory.
    std::vector<std::string> files;
    if (DIR* d = ::opendir(arg.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Skips "." and ".." along with hidden files.
        if (e->d_name[0] != '.') files.push_back(arg + "/" + e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& f : files) {
      failures += replay_file(f);
      ++count;
    }
  }
  std::fprintf(stderr, "replayed %d inputs\n", count);
  // Replaying nothing counts as failure, so an empty corpus directory doesn't pass as success.
  return failures == 0 && count > 0 ? 0 : 1;
}
