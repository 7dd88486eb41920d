// The one write-aside: what placing a file does to what stands at its name,
// with and without replacing, and that a file never placed leaves nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "write/placed_file.h"

#if !defined(_WIN32)
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/temporary_name.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct scratch {
  scratch() {
    std::string made = fs::temp_directory_path().string() + "/pelorin-placed-XXXXXX";
    EXPECT_NE(::mkdtemp(made.data()), nullptr);
    root = made;
  }
  ~scratch() { fs::remove_all(root); }
  fs::path root;
};

enum class standing { nothing, file, link, directory };

struct place_case {
  standing there;
  bool replace;
  int err;            // of the place
  const char* name;   // what the name holds then ("" for a directory)
  bool still_open;    // the file stays, unplaced
};

TEST(PlacedFile, ReplacesAFileOrALinkInOneStepOnlyWhenAskedAndNeverADirectory) {
  const place_case cases[] = {
      {standing::nothing, false, 0, "new", false},
      {standing::nothing, true, 0, "new", false},
      {standing::file, false, EEXIST, "old", true},
      {standing::file, true, 0, "new", false},
      {standing::link, false, EEXIST, "old", true},
      {standing::link, true, 0, "new", false},   // the link goes; its target keeps its bytes
      {standing::directory, false, EEXIST, "", true},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.there) * 2 + c.replace);
    scratch s;
    { std::ofstream(s.root / "target") << "old"; }
    if (c.there == standing::file) std::ofstream(s.root / "out") << "old";
    if (c.there == standing::link) fs::create_symlink("target", s.root / "out");
    if (c.there == standing::directory) fs::create_directory(s.root / "out");
    platform::directory dir;
    ASSERT_EQ(platform::directory::open_destination(s.root.string(), dir), 0);
    {
      placed_file out;
      ASSERT_EQ(out.create(dir), 0);
      ASSERT_EQ(out.file().write_all("new", 3), 0);
      EXPECT_EQ(out.place("out", c.replace), c.err);
      EXPECT_EQ(out.is_open(), c.still_open);
      if (c.still_open) {
        // Nothing went through what stands there.
        if (c.there != standing::directory) {
          EXPECT_EQ(contents(s.root / "out"), "old");
        }
        if (c.there == standing::file) {
          // Asked again with replacing, the same file takes the name.
          EXPECT_EQ(out.place("out", true), 0);
          EXPECT_EQ(contents(s.root / "out"), "new");
        }
      }
    }
    if (*c.name != 0 && c.there != standing::file) {
      EXPECT_EQ(contents(s.root / "out"), c.name);
    }
    EXPECT_EQ(contents(s.root / "target"), "old");
    EXPECT_EQ(fs::is_symlink(s.root / "out"), c.there == standing::link && !c.replace);
    // Whatever happened, no other name is left.
    EXPECT_EQ(names_in(s.root), (std::set<std::string>{"out", "target"}));
  }
}

TEST(PlacedFile, OneNeverPlacedLeavesNothingAndADirectoryInTheWayIsNotReplaced) {
  scratch s;
  platform::directory dir;
  ASSERT_EQ(platform::directory::open_destination(s.root.string(), dir), 0);
  {
    placed_file out;
    ASSERT_EQ(out.create(dir), 0);
    ASSERT_EQ(out.file().write_all("abc", 3), 0);
  }
  EXPECT_TRUE(names_in(s.root).empty());
  {
    placed_file out;
    ASSERT_EQ(out.create(dir), 0);
    placed_file moved = std::move(out);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(out.place("x", true), EBADF);
    moved.discard();
    EXPECT_FALSE(moved.is_open());
  }
  EXPECT_TRUE(names_in(s.root).empty());
  fs::create_directory(s.root / "d");
  {
    placed_file out;
    ASSERT_EQ(out.create(dir), 0);
    EXPECT_NE(out.place("d", true), 0);
    EXPECT_FALSE(out.is_open());  // gone after a failure other than EEXIST
  }
  EXPECT_TRUE(fs::is_directory(s.root / "d"));
  EXPECT_EQ(names_in(s.root), std::set<std::string>{"d"});
}

// Placed over what stands at its name only when that is a regular file (or
// nothing): a link, a directory or a pipe stays as it was, and the file is
// gone with nothing left beside it.
TEST(PlacedFile, OverAFileOnlyReplacesARegularFile) {
  const struct {
    const char* what;
    int err;
  } cases[] = {{"nothing", 0}, {"file", 0}, {"link", ELOOP}, {"directory", EISDIR},
               {"pipe", platform::error_not_regular_file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch s;
    { std::ofstream(s.root / "target") << "old"; }
    const std::string what = c.what;
    if (what == "file") std::ofstream(s.root / "out") << "old";
    if (what == "link") fs::create_symlink("target", s.root / "out");
    if (what == "directory") fs::create_directory(s.root / "out");
    if (what == "pipe") {
      ASSERT_EQ(::mkfifo((s.root / "out").c_str(), 0666), 0);
    }
    platform::directory dir;
    ASSERT_EQ(platform::directory::open_destination(s.root.string(), dir), 0);
    {
      placed_file out;
      ASSERT_EQ(out.create(dir), 0);
      ASSERT_EQ(out.file().write_all("new", 3), 0);
      EXPECT_EQ(out.place_over_file("out"), c.err);
      EXPECT_FALSE(out.is_open());
    }
    EXPECT_EQ(contents(s.root / "target"), "old");
    EXPECT_EQ(fs::is_symlink(s.root / "out"), what == "link");
    EXPECT_EQ(fs::is_directory(s.root / "out"), what == "directory");
    EXPECT_EQ(fs::is_fifo(s.root / "out"), what == "pipe");
    if (c.err == 0) {
      EXPECT_EQ(contents(s.root / "out"), "new");
    }
    EXPECT_EQ(names_in(s.root), (std::set<std::string>{"out", "target"}));
  }
}

// Made in place where nothing has the name: with no permissions while it
// is written, with a new file's once placed, and gone when never placed.
// Where anything has the name (a file, a link, one to nothing, a
// directory), EEXIST, nothing goes through it, and the directory's later
// files are made aside.
TEST(PlacedFile, InPlaceOnlyWhereNothingHasTheName) {
  scratch s;
  platform::directory dir;
  ASSERT_EQ(platform::directory::open_destination(s.root.string(), dir), 0);
  struct stat st;
  {
    placed_file out;
    ASSERT_EQ(out.create(dir, "new"), 0);
    ASSERT_EQ(out.file().write_all("new", 3), 0);
    ASSERT_EQ(::lstat((s.root / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_TRUE(dir.is_unfinished("new"));
    EXPECT_EQ(out.place("new", false), 0);
  }
  ASSERT_EQ(::lstat((s.root / "new").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_FALSE(dir.is_unfinished("new"));
  EXPECT_EQ(contents(s.root / "new"), "new");
  {
    placed_file out;
    ASSERT_EQ(out.create(dir, "dropped"), 0);
    ASSERT_EQ(out.file().write_all("abc", 3), 0);
  }
  EXPECT_EQ(names_in(s.root), std::set<std::string>{"new"});

  for (const char* what : {"file", "link", "link to nothing", "directory"}) {
    SCOPED_TRACE(what);
    scratch t;
    { std::ofstream(t.root / "target") << "old"; }
    const std::string w = what;
    if (w == "file") std::ofstream(t.root / "out") << "old";
    if (w == "link") fs::create_symlink("target", t.root / "out");
    if (w == "link to nothing") fs::create_symlink("nothing", t.root / "out");
    if (w == "directory") fs::create_directory(t.root / "out");
    platform::directory here;
    ASSERT_EQ(platform::directory::open_destination(t.root.string(), here), 0);
    placed_file out;
    EXPECT_EQ(out.create(here, "out"), EEXIST);
    EXPECT_EQ(contents(t.root / "target"), "old");
    EXPECT_FALSE(fs::exists(t.root / "nothing"));
    // Aside from now on: the next file in place is not made under its name.
    ASSERT_EQ(out.create(here, "other"), 0);
    EXPECT_FALSE(fs::exists(t.root / "other"));
    ASSERT_EQ(out.place("other", false), 0);
    EXPECT_EQ(names_in(t.root), (std::set<std::string>{"other", "out", "target"}));
  }
}

// The mark of an unfinished run: one at a time in a directory; settled
// (its unfinished files removed, then the mark) only where the run that
// made it is of this host and no longer runs. This run's own, another
// host's, a running process's and one that says nothing stand, and nothing
// below them goes.
TEST(PlacedFile, AMarkIsSettledOnlyWhereItsRunHasEnded) {
  const std::string mark(platform::unfinished_mark_name);
  scratch s;
  platform::directory dir;
  ASSERT_EQ(platform::directory::open_destination(s.root.string(), dir), 0);
  ASSERT_EQ(dir.mark_unfinished(), 0);
  EXPECT_EQ(dir.mark_unfinished(), EEXIST);
  const std::string own = contents(s.root / mark);
  EXPECT_FALSE(dir.settle_unfinished(true));  // this run's own
  EXPECT_TRUE(fs::exists(s.root / mark));
  dir.unmark_unfinished();
  EXPECT_TRUE(names_in(s.root).empty());

  // A process of this host that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::size_t host_at = own.find("\nhost ") + 6;
  const std::size_t process_at = own.find(" process ", host_at) + 9;
  const std::string ended = own.substr(0, process_at) + std::to_string(child) + "\n";
  std::string other_host = ended;
  other_host[host_at] = other_host[host_at] == '0' ? '1' : '0';
  const struct {
    const char* what;
    std::string text;
    bool stands;
  } cases[] = {
      {"ended", ended, false},
      {"another host", other_host, true},
      {"running", own.substr(0, process_at) + std::to_string(::getppid()) + "\n", true},
      {"says nothing", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch t;
    fs::create_directories(t.root / "d" / "e");
    { std::ofstream(t.root / mark) << c.text; }
    // Unfinished: no permissions, changed since the mark.
    for (const char* name : {"u", "d/e/u"}) {
      std::ofstream(t.root / name) << "part";
      ASSERT_EQ(::chmod((t.root / name).c_str(), 0), 0);
    }
    std::ofstream(t.root / "d" / "done") << "whole";
    platform::directory here, below;
    ASSERT_EQ(platform::directory::open_destination(t.root.string(), here), 0);
    ASSERT_EQ(platform::directory::open_destination((t.root / "d" / "e").string(), below), 0);
    EXPECT_EQ(here.settle_unfinished(false), c.stands);
    EXPECT_EQ(fs::exists(t.root / mark), c.stands);
    EXPECT_EQ(fs::exists(t.root / "u"), c.stands);
    EXPECT_EQ(fs::exists(t.root / "d" / "e" / "u"), c.stands);
    EXPECT_EQ(contents(t.root / "d" / "done"), "whole");
    // From a directory below, through its parents, the same.
    EXPECT_EQ(below.settle_unfinished(true), c.stands);
  }
}

}  // namespace
}  // namespace pelorin
#endif
