#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "plan/pattern_tally.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

using names = std::vector<std::string>;

// A pattern counts as matched as the filter matches it: letter case
// included, where the filter ignores it; an exclude whether or not an
// include took the path.
TEST(PatternTally, MatchesAsTheFilterDoes) {
  for (const bool ignore_case : {false, true}) {
    const entry_filter filter({"CG/*", "bg/*", "none"}, {"cg/A.PNG", "bg/sky.png", "never"}, ignore_case);
    pattern_tally tally(filter);
    for (const char* path : {"cg/a.png", "readme.txt", "bg/sky.png"}) tally.see(filter, path);
    const names includes = ignore_case ? names{"none"} : names{"CG/*", "none"};
    const names excludes = ignore_case ? names{"never"} : names{"cg/A.PNG", "never"};
    EXPECT_EQ(tally.unmatched_includes(filter), includes) << ignore_case;
    EXPECT_EQ(tally.unmatched_excludes(filter), excludes) << ignore_case;
  }
}

// Random sets of patterns and paths: the tally names exactly the patterns
// that no path matches, in the order given, however the matches fall
// (the tally stops looking once every pattern has matched).
// A tenth of PELORIN_RANDOM_CASES sets how many sets (CI sets more).
TEST(PatternTally, NamesExactlyThePatternsNoPathMatches) {
  const long cases = testing::random_cases(5000) / 10;
  std::mt19937 random(23);
  const std::vector<std::string> pieces = {"a", "b", "/", "*", "**", "?", "A"};
  const std::string path_chars = "ab/A";
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto some = [&](std::size_t most, const auto& make) {
    std::vector<std::string> out(pick(most + 1));
    for (std::string& item : out) item = make();
    return out;
  };
  for (long c = 0; c < cases; ++c) {
    const auto pattern = [&] {
      std::string p;
      for (std::size_t n = 1 + pick(4); n > 0; --n) p += pieces[pick(pieces.size())];
      return p;
    };
    const auto path = [&] {
      std::string p;
      for (std::size_t n = 1 + pick(5); n > 0; --n) p += path_chars[pick(path_chars.size())];
      return p;
    };
    const names includes = some(3, pattern), excludes = some(3, pattern), paths = some(6, path);
    const bool ignore_case = pick(2) == 1;
    const entry_filter filter(includes, excludes, ignore_case);
    pattern_tally tally(filter);
    for (const std::string& p : paths) tally.see(filter, p);
    const auto unmatched = [&](const names& patterns) {
      names out;
      for (const std::string& p : patterns) {
        if (std::none_of(paths.begin(), paths.end(),
                         [&](const std::string& path) { return pattern_selects(p, path, ignore_case); })) {
          out.push_back(p);
        }
      }
      return out;
    };
    ASSERT_EQ(tally.unmatched_includes(filter), unmatched(includes)) << "case " << c;
    ASSERT_EQ(tally.unmatched_excludes(filter), unmatched(excludes)) << "case " << c;
  }
}

}  // namespace
}  // namespace pelorin
