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
#include <unistd.h>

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

}  // namespace
}  // namespace pelorin
#endif
