#include "plan/extraction_paths.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/host_name.h"

namespace pelorin {
namespace {

// A path written with '/', as the host writes it.
platform::host_string host(std::string path) {
  for (char& c : path) c = c == '/' ? static_cast<char>(platform::host_separator) : c;
  return platform::from_utf8(path);
}

struct found {
  bool meets;
  bool again;
  std::uint32_t last;
  bool operator==(const found&) const = default;
};

std::vector<found> add_all(extraction_paths& paths, const std::vector<std::string>& list) {
  std::vector<found> out;
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    const extraction_paths::placed p = paths.add(host(list[i]), i);
    out.push_back({p.meets, p.again, p.again ? p.last : 0});
  }
  return out;
}

// Where extraction stops (an output meets an earlier one the other way
// round), and which outputs share a path, as the destination compares
// paths.
TEST(ExtractionPaths, WhereOutputsMeetAndWhichShareAPath) {
  struct row {
    const char* what;
    std::vector<std::string> paths;
    bool ignore_case, ignore_normalization;
    std::vector<found> expected;
  };
  const std::string nfc = "\xC3\xA9", nfd = "e\xCC\x81";  // é, composed and not
  const row rows[] = {
      {"apart", {"a/x", "b", "a/y"}, false, false, {{false, false, 0}, {false, false, 0}, {false, false, 0}}},
      {"the same path again", {"a", "b", "a"}, false, false, {{false, false, 0}, {false, false, 0}, {false, true, 0}}},
      {"a file, then a directory of its name", {"c", "c/y"}, false, false, {{false, false, 0}, {true, false, 0}}},
      {"a directory, then a file of its name", {"d/x", "d"}, false, false, {{false, false, 0}, {true, false, 0}}},
      {"deeper", {"a/b/c", "a/b"}, false, false, {{false, false, 0}, {true, false, 0}}},
      {"letter case counts", {"D/x", "d"}, false, false, {{false, false, 0}, {false, false, 0}}},
      {"letter case ignored", {"D/x", "d"}, true, false, {{false, false, 0}, {true, false, 0}}},
      {"one name in two cases", {"A.txt", "a.txt"}, true, false, {{false, false, 0}, {false, true, 0}}},
      {"normal forms count", {nfc, nfd}, false, false, {{false, false, 0}, {false, false, 0}}},
      {"normal forms are one", {nfc + "/x", nfd}, false, true, {{false, false, 0}, {true, false, 0}}},
#if !defined(_WIN32)
      // A byte that is no character is not the character of its value.
      {"a lone byte beside its character", {"\xFF", "\xC3\xBF"}, false, false, {{false, false, 0}, {false, false, 0}}},
      {"a lone byte again", {"\xFF/x", "\xFF"}, true, false, {{false, false, 0}, {true, false, 0}}},
#endif
  };
  for (const row& r : rows) {
    // A build without normalisation compares normal forms as bytes.
    if (r.ignore_normalization && !platform::can_normalize_names()) continue;
    extraction_paths paths(r.ignore_case, r.ignore_normalization);
    EXPECT_EQ(add_all(paths, r.paths), r.expected) << r.what;
  }
}

// The lookups the rebuild makes of a file on the disk ask what add() does,
// without adding: the last output at a path, and whether a file there
// would meet one.
TEST(ExtractionPaths, LookupsSayWhatAddingWould) {
  extraction_paths paths(true, false);
  add_all(paths, {"dir/a.txt", "top", "dir/A.txt"});
  std::uint32_t last = 99;
  EXPECT_TRUE(paths.last_at(host("DIR/a.TXT"), last));
  EXPECT_EQ(last, 2u);
  EXPECT_TRUE(paths.last_at(host("top"), last));
  EXPECT_EQ(last, 1u);
  EXPECT_FALSE(paths.last_at(host("dir"), last));
  EXPECT_FALSE(paths.last_at(host("other"), last));
  EXPECT_TRUE(paths.meets(host("dir")));        // a file where a directory is
  EXPECT_TRUE(paths.meets(host("Top/x")));      // a directory where a file is
  EXPECT_FALSE(paths.meets(host("dir/b.txt")));
  EXPECT_FALSE(paths.meets(host("top")));       // the same file again meets nothing
}

// Extraction of a whole archive stops at the first output that meets an
// earlier one: that output and every one after it are not written, and a
// path is left by its last output before the stop.
TEST(ExtractedOutputs, NothingFromTheStopOnIsWritten) {
  extracted_outputs outputs(false, false);
  // Entry 0 writes "a" and "d/x", entry 1 "a" again, entry 2 "d" (where a
  // directory is: the stop), entry 3 "e", entry 4 "a" once more.
  const std::vector<std::pair<std::string, std::uint32_t>> added = {
      {"a", 0}, {"d/x", 0}, {"a", 1}, {"d", 2}, {"e", 3}, {"a", 4}};
  // Only output 2 is written over an earlier one: output 5 is not written.
  const std::vector<bool> over = {false, false, true, false, false, false};
  for (std::uint64_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(outputs.add(host(added[i].first), i, added[i].second), over[i]) << "output " << i;
  }
  EXPECT_TRUE(outputs.stops());
  EXPECT_EQ(outputs.stopping_entry(), 2u);
  std::uint32_t last = 99;
  EXPECT_TRUE(outputs.written(host("a"), 0, last));
  EXPECT_EQ(last, 2u);
  EXPECT_FALSE(outputs.leaves(host("a"), 0));  // written over by output 2
  EXPECT_TRUE(outputs.leaves(host("a"), 2));
  EXPECT_TRUE(outputs.leaves(host("d/x"), 1));
  EXPECT_FALSE(outputs.written(host("d"), 3, last));
  EXPECT_FALSE(outputs.written(host("e"), 4, last));
  EXPECT_FALSE(outputs.written(host("a"), 5, last));  // its path is written, but not by it
  EXPECT_TRUE(outputs.leaves(host("a"), 2));
  EXPECT_FALSE(outputs.last_at(host("e"), last));  // after the stop: never written
  EXPECT_FALSE(outputs.meets(host("d/y")));        // nothing of the stopping output was made

  extracted_outputs whole(false, false);
  EXPECT_FALSE(whole.add(host("a"), 0, 0));
  EXPECT_FALSE(whole.add(host("b"), 1, 1));
  EXPECT_FALSE(whole.stops());
  EXPECT_TRUE(whole.leaves(host("b"), 1));
}

// Over random sequences of short paths, each output meets, and shares a
// path, exactly where a plain model of files and directories says, and the
// lookup agrees with adding. PELORIN_SEED draws other sequences;
// PELORIN_LONG_TESTS draws many more.
TEST(ExtractionPaths, AgreesWithAPlainModel) {
  std::mt19937 random(testing::first_seed(29));
  const int rounds = std::getenv("PELORIN_LONG_TESTS") != nullptr ? 100000 : 400;
  for (int round = 0; round < rounds; ++round) {
    const bool ignore_case = round % 2 == 1;
    extraction_paths paths(ignore_case, false);
    std::map<std::string, std::uint32_t> files;
    std::set<std::string> directories;
    for (std::uint32_t i = 0; i < 12; ++i) {
      std::string path;
      const int depth = 1 + static_cast<int>(random() % 3);
      for (int d = 0; d < depth; ++d) {
        if (d > 0) path += '/';
        path += "abAB"[random() % 4];
      }
      std::string key = path;
      if (ignore_case) {
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      bool meets = directories.count(key) > 0;
      for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
        meets = meets || files.count(key.substr(0, at)) > 0;
      }
      const auto earlier = files.find(key);
      const found expected{meets, earlier != files.end(), earlier != files.end() ? earlier->second : 0};

      ASSERT_EQ(paths.meets(host(path)), meets) << path << " in round " << round;
      const extraction_paths::placed p = paths.add(host(path), i);
      ASSERT_EQ((found{p.meets, p.again, p.again ? p.last : 0}), expected) << path << " in round " << round;

      for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
        directories.insert(key.substr(0, at));
      }
      files[key] = i;
    }
  }
}

}  // namespace
}  // namespace pelorin
