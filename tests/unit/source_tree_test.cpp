#include "modes/source_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace pelorin {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// The tree's paths as listed, '/' between components.
std::set<std::string> paths_of(const std::vector<tree_reader::listed>& listed) {
  std::set<std::string> paths;
  for (const tree_reader::listed& l : listed) paths.insert(platform::to_utf8(l.path));
  return paths;
}
#endif

// A chain of directories deeper than the levels a listing keeps open, a
// file in each, listed on one thread and side by side: every file is
// found, and each directory is opened about once, however deep (opened
// again from the top for each level, it took 43,000 opens here).
TEST(TreeReader, ADeepChainIsOpenedOnceALevel) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps no handle open for a directory";
#else
  const fs::path top = fs::temp_directory_path() / ("pelorin-tree-test-" + std::to_string(std::random_device{}()));
  // Removed however the test ends.
  struct removed_at_end {
    const fs::path& path;
    ~removed_at_end() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{top};
  constexpr int depth = 300;
  std::set<std::string> expected;
  fs::path at = top;
  std::string below;
  for (int i = 0; i < depth; ++i) {
    at /= "d";
    below += "d/";
    fs::create_directories(at);
    std::ofstream(at / "f") << i;
    expected.insert(below + "f");
  }
  // 64 descriptors: 8 levels open on one thread, 2 on each of 4.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  platform::directory root;
  ASSERT_EQ(platform::directory::open_destination(platform::from_utf8(top.string()), root), 0);
  tree_reader files(std::move(root));
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<tree_reader::listed> listed;
  ASSERT_EQ(files.list(listed), 0);
  EXPECT_EQ(paths_of(listed), expected);
  EXPECT_LE(files.listing_opens(), 2u * depth);

  const std::uint64_t before = files.listing_opens();
  listed.clear();
  ASSERT_EQ(files.list_side_by_side(listed, nullptr, 4), 0);
  EXPECT_EQ(paths_of(listed), expected);
  EXPECT_LE(files.listing_opens() - before, 2u * depth);
#endif
}

}  // namespace
}  // namespace pelorin
