// Fuzz target: extracts each input as an archive, with the code pelorin runs,
// into a private directory that already holds a few files, beside a sentinel
// directory. Aborts when anything outside the private directory was created
// or changed, when anything but plain files and directories was created, or
// when the exit status is not 0, 1 or 255.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/run_in.h"
#include "tests/support/directory.h"

namespace {

using listing = std::map<std::string, std::string>;

void write_all(const std::string& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

using pelorin::testing::read_file;
using pelorin::testing::remove_inside;

// Lists a tree: files with their bytes, directories with "/". Anything else
// (a link, a device, a pipe) was never meant to be created: abort.
void list(const std::string& dir, listing& out, bool with_bytes) {
  pelorin::testing::walk_tree(
      dir,
      [&](const pelorin::testing::tree_entry& e) {
        if (S_ISDIR(e.st.st_mode)) {
          out[e.path + "/"] = "";
        } else if (S_ISREG(e.st.st_mode)) {
          out[e.path] = e.contents;
        } else {
          std::fprintf(stderr, "created something that is not a file or directory: %s\n", e.path.c_str());
          std::abort();
        }
      },
      with_bytes ? off_t{1} << 40 : -1);
}

struct fuzz_place {
  std::string base;     // holds the archive, the sentinel and the private directory
  std::string work;     // the private directory, the current directory while extracting
  std::string archive;  // outside the private directory
  listing outside;      // what base holds apart from the private directory
  std::FILE* messages;
};

// Made once and never destroyed, so that the clean-up at exit can use it.
fuzz_place& place() {
  static fuzz_place& p = *[] {
    auto* made = new fuzz_place;
    fuzz_place& p = *made;
    p.base = pelorin::testing::make_scratch_directory("pelorin-fuzz");
    p.work = p.base + "/work";
    p.archive = p.base + "/in.ykc";
    ::mkdir(p.work.c_str(), 0777);
    ::mkdir((p.base + "/sentinel").c_str(), 0777);
    write_all(p.base + "/sentinel/keep.txt", "keep", 4);
    write_all(p.archive, "", 0);
    list(p.base, p.outside, true);
    p.outside.erase("work/");
    p.messages = std::fopen("/dev/null", "w");
    std::atexit([] {
      remove_inside(place().base);
      ::rmdir(place().base.c_str());
    });
    return made;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_place& p = place();
  remove_inside(p.work);
  // Files the archive may overwrite or collide with.
  write_all(p.work + "/existing.txt", "old contents", 12);
  ::mkdir((p.work + "/dir").c_str(), 0777);
  write_all(p.work + "/dir/a.png", "old", 3);
  write_all(p.archive, data, size);

  // The fuzzer keeps relative paths of its own: go back to where it was.
  pelorin::fuzz::run_in(p.work, {p.archive}, p.messages);

  listing now;
  list(p.base, now, false);
  listing outside;
  for (const auto& [path, bytes] : now) {
    if (path != "work/" && path.rfind("work/", 0) != 0) outside[path] = read_file(p.base + "/" + path);
  }
  outside["in.ykc"] = p.outside.at("in.ykc");  // rewritten by this target for each input
  if (outside != p.outside) {
    std::fprintf(stderr, "changed something outside the private directory\n");
    std::abort();
  }
  return 0;
}
