#include <gtest/gtest.h>

#include "cli/ending.h"
#include "plan/messages.h"

namespace pelorin {
namespace {

// A run waits for Enter only in a console that no other process shares.
TEST(Ending, ConsoleMadeForThisRunAlone) {
  const struct {
    unsigned attached;
    bool own;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}};
  for (const auto& c : cases) EXPECT_EQ(console_made_for_this_run(c.attached), c.own) << c.attached;
}

// What a dropped archive's run ends with: where the files went, then, in
// words and never as a bare status, what went wrong.
TEST(Ending, DropSummaryInWords) {
  const struct {
    std::uint64_t files, problems;
    int status;
    const char* said;
  } cases[] = {
      {7, 0, 0, "7 files written into C:\\x\\\n"},
      {1, 1, 1, "1 file written into C:\\x\\\n1 problem, see above; the rest was extracted\n"},
      {5, 3, 1, "5 files written into C:\\x\\\n3 problems, see above; the rest was extracted\n"},
      {0, 1, 255,
       "0 files written into C:\\x\\\nThe run stopped early, at the problem above; what was written before it "
       "stays\n"},
      {2, 4, 255,
       "2 files written into C:\\x\\\nThe run stopped early, at the last problem above; what was written before "
       "it stays\n"},
  };
  for (const auto& c : cases) {
    run_totals totals;
    totals.files = c.files;
    totals.problems = c.problems;
    const std::string text = drop_summary(totals, "C:\\x\\", c.status);
    EXPECT_EQ(text, std::string(c.said) + press_enter_prompt()) << c.status;
    EXPECT_EQ(text.find("status"), std::string::npos) << text;
  }
}

TEST(Ending, ClosingLine) {
  EXPECT_EQ(closing_message(1, 1, false, 0.004), "1 file written (1 byte) in 0.00 s\n");
  EXPECT_EQ(closing_message(7, 5053, false, 12.345), "7 files written (5053 bytes) in 12.35 s\n");
  EXPECT_EQ(closing_message(7, 5053, true, 0.5), "7 files read (5053 bytes) in 0.50 s\n");
}

}  // namespace
}  // namespace pelorin
