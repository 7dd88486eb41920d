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

TEST(Ending, ClosingLine) {
  EXPECT_EQ(closing_message(1, 1, false, 0.004), "1 file written (1 byte) in 0.00 s\n");
  EXPECT_EQ(closing_message(7, 5053, false, 12.345), "7 files written (5053 bytes) in 12.35 s\n");
  EXPECT_EQ(closing_message(7, 5053, true, 0.5), "7 files read (5053 bytes) in 0.50 s\n");
}

}  // namespace
}  // namespace pelorin
