// Fuzz target: the rebuild, with the code pelorin runs, on a hostile base
// archive and a hostile directory (fuzz/rebuild_input.h): names with "..",
// %XX escapes and overlong UTF-8, links to files outside, hard links, pipes,
// deep trees, the base or the new archive inside the directory. Aborts when
// the rebuild creates or changes anything but the new archive, leaves a
// file behind after a refusal, packs what it reached through a link, or
// exits with a status other than 0, 1 or 255; and when extracting the new
// archive creates or changes anything outside its own directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/command_line.h"
#include "fuzz/rebuild_input.h"
#include "fuzz/run_in.h"
#include "tests/support/directory.h"

namespace {

using namespace pelorin::fuzz;
using listing = std::map<std::string, std::string>;

// Bytes only a file outside the directory holds: a new archive that holds
// them read that file through a link.
constexpr std::string_view secret = "\x01pelorin: outside the directory\x02";

void write_all(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

// Everything below `dir`: each entry's kind, permissions, inode and (but for
// a directory, whose time its entries change) time, with a file's bytes or
// a link's target.
listing list(const std::string& dir) {
  listing out;
  pelorin::testing::walk_tree(
      dir,
      [&](const pelorin::testing::tree_entry& e) {
        const struct stat& st = e.st;
        // Appended piece by piece: GCC 12's cross builds warn wrongly of an
        // overlapping copy in std::to_string(...) + " " + ....
        std::string shown = std::to_string(st.st_mode);
        shown += ' ';
        shown += std::to_string(st.st_ino);
        if (!S_ISDIR(st.st_mode)) {
          shown += ' ';
          shown += std::to_string(st.st_mtim.tv_sec);
          shown += '.';
          shown += std::to_string(st.st_mtim.tv_nsec);
        }
        shown += ' ';
        shown += e.contents;
        out[e.path] = std::move(shown);
      },
      off_t{1} << 30);
  return out;
}

struct fuzz_place {
  std::string base;     // holds the outside files and the private directory
  std::string work;     // the private directory, the current directory for the rebuild
  std::string outside;  // files the directory links to
  std::FILE* sink;
};

fuzz_place& place() {
  static fuzz_place& p = *[] {
    auto* made = new fuzz_place;
    fuzz_place& p = *made;
    // Deep trees are walked a descriptor a level.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    p.base = pelorin::testing::make_scratch_directory("pelorin-fuzz-rebuild");
    p.work = p.base + "/work";
    p.outside = p.base + "/outside";
    ::mkdir(p.work.c_str(), 0777);
    ::mkdir(p.outside.c_str(), 0777);
    write_all(p.outside + "/secret.txt", secret);
    write_all(p.outside + "/linked.txt", "linked from inside");
    p.sink = std::fopen("/dev/null", "w");
    std::atexit([] {
      pelorin::testing::remove_tree(place().base);
    });
    return made;
  }();
  return p;
}

// The directory that holds the path's last component, made along the way,
// and that component; -1 when the path names nothing that can be made:
// only empty, "." and ".." components, or a component that is no directory.
int parent_of(int root, const std::string& path, std::string& leaf) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start).substr(0, 255);
    if (!part.empty() && part != "." && part != "..") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return -1;
  int fd = ::dup(root);
  for (std::size_t i = 0; i + 1 < parts.size() && fd >= 0; ++i) {
    ::mkdirat(fd, parts[i].c_str(), 0777);
    const int sub = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  leaf = parts.back();
  return fd;
}

void write_at(int dir, const std::string& leaf, const std::string& data) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return;
  const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (::write(fd, data.data(), data.size()) < 0) {
    // A full disk: the rebuild meets a shorter file, no worse.
  }
  ::close(fd);
}

// Makes one step of the directory below `root`.
void make_step(const fuzz_place& p, int root, const tree_step& s) {
  std::string leaf;
  const int dir = parent_of(root, s.path, leaf);
  if (dir < 0) return;
  const std::string target(s.data.c_str());  // a link's target ends at a zero byte
  switch (s.kind) {
    case step_kind::file: write_at(dir, leaf, s.data); break;
    case step_kind::directory: ::mkdirat(dir, leaf.c_str(), 0777); break;
    case step_kind::symlink:
      if (!target.empty()) ::symlinkat(target.c_str(), dir, leaf.c_str());
      break;
    case step_kind::hard_link: ::linkat(AT_FDCWD, (p.outside + "/linked.txt").c_str(), dir, leaf.c_str(), 0); break;
    case step_kind::fifo: ::mkfifoat(dir, leaf.c_str(), 0666); break;
    case step_kind::remove:
      if (::unlinkat(dir, leaf.c_str(), 0) != 0) ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR);
      break;
    case step_kind::deep: {
      // At most 64 KiB of path, and 3,000 levels.
      unsigned depth = s.data.size() >= 2 ? static_cast<unsigned char>(s.data[0]) |
                                                (static_cast<unsigned>(static_cast<unsigned char>(s.data[1])) << 8)
                                          : 0;
      depth = std::min<unsigned>({depth, 3000u, static_cast<unsigned>(65536 / (leaf.size() + 1))});
      int fd = ::dup(dir);
      for (unsigned i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, leaf.c_str(), 0777);
        const int sub = ::openat(fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = sub;
      }
      if (fd >= 0) {
        write_at(fd, "f", s.data.size() > 2 ? s.data.substr(2) : std::string());
        ::close(fd);
      }
      break;
    }
    default: break;
  }
  ::close(dir);
}

// Runs pelorin with these arguments from `dir`.
int run_in(const std::string& dir, const std::vector<std::string>& args) {
  return pelorin::fuzz::run_in(dir, args, place().sink);
}

// Aborts unless `after` is `before` but for the paths that begin with
// `allowed` (a path, or a directory ending in '/').
void expect_only(const listing& before, const listing& after, const std::string& allowed, const char* what) {
  const auto kept = [&](const listing& l) {
    listing out;
    for (const auto& [path, shown] : l) {
      if (path.rfind(allowed, 0) != 0 && path + "/" != allowed) out[path] = shown;
    }
    return out;
  };
  if (kept(before) != kept(after)) {
    for (const auto& [path, shown] : kept(after)) {
      if (!before.count(path) || before.at(path) != shown) std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    }
    for (const auto& [path, shown] : kept(before)) {
      if (!after.count(path)) std::fprintf(stderr, "%s: %s is gone\n", what, path.c_str());
    }
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_place& p = place();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const rebuild_input in = decode(bytes);
  pelorin::testing::remove_inside(p.work);
  const std::string dir = p.work + "/D";
  ::mkdir(dir.c_str(), 0777);
  const bool with_base = (in.flags & flag::no_base) == 0;
  std::string base = "base.ykc";
  write_all(p.work + "/" + base, in.archive);
  if (with_base && (in.flags & flag::extract_first) != 0) run_in(p.work, {"-o", "D", base});
  if ((in.flags & flag::base_inside) != 0 && ::rename((p.work + "/" + base).c_str(), (dir + "/base.ykc").c_str()) == 0) {
    base = "D/base.ykc";
  }
  const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) std::abort();
  for (const tree_step& s : in.steps) make_step(p, root, s);
  ::close(root);
  const std::string made = with_base && (in.flags & flag::new_is_base) != 0 ? "./" + base
                           : (in.flags & flag::new_inside) != 0 ? "D/new.ykc"
                                                                : "new.ykc";
  if ((in.flags & flag::new_exists) != 0) {
    struct stat st;
    if (::lstat((p.work + "/" + made).c_str(), &st) != 0) write_all(p.work + "/" + made, "an earlier new archive");
  }

  std::vector<std::string> args = {"--create", "D", "-o", made};
  if (with_base) args.insert(args.end(), {"--base", base});
  if ((in.flags & flag::compact) != 0) args.push_back("--compact");
  if ((in.flags & flag::drop_missing) != 0) args.push_back("--drop-missing");
  const listing before = list(p.base);
  const int status = run_in(p.work, args);
  const listing after = list(p.base);
  // Only the new archive changes, and only when it was written (never the
  // base: the path the base goes by is not "./").
  const std::string made_path = "work/" + made;
  expect_only(before, after, status == 255 ? std::string(1, '\0') : made_path, "the rebuild changed");
  if (status == 255) return 0;
  struct stat st;
  if (::lstat((p.work + "/" + made).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "the rebuild gave status %d without a new archive\n", status);
    std::abort();
  }
  const std::string written = pelorin::testing::read_file(p.work + "/" + made);
  if (written.find(secret) != std::string::npos && bytes.find(secret) == std::string_view::npos) {
    std::fprintf(stderr, "the new archive holds a file outside the directory\n");
    std::abort();
  }

  // Extracting the new archive writes inside its own directory only, and
  // only files and directories.
  ::mkdir((p.work + "/E").c_str(), 0777);
  const listing ready = list(p.base);
  run_in(p.work + "/E", {"../" + made});
  const listing extracted = list(p.base);
  expect_only(ready, extracted, "work/E/", "extracting the new archive changed");
  for (const auto& [path, shown] : extracted) {
    if (path.rfind("work/E/", 0) != 0) continue;
    const mode_t mode = static_cast<mode_t>(std::stoul(shown.substr(0, shown.find(' '))));
    if (!S_ISREG(mode) && !S_ISDIR(mode)) {
      std::fprintf(stderr, "extraction made something that is not a file or directory: %s\n", path.c_str());
      std::abort();
    }
  }
  return 0;
}
