#include <gtest/gtest.h>

#include "plan/pattern_tally.h"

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

}  // namespace
}  // namespace pelorin
