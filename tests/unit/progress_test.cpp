// The progress line, drawn on a stand-in for the terminal against a clock
// the test sets: the share done, the rate and time left only once they mean
// something, never "0 s left" while something is left, and no line left
// behind however the display ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "write/progress.h"

namespace pelorin {
namespace {

progress_display::clock::time_point fake_time;
progress_display::clock::time_point fake_now() { return fake_time; }
void at_seconds(double seconds) {
  fake_time = progress_display::clock::time_point(
      std::chrono::duration_cast<progress_display::clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string written(std::FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fseek(file, 0, SEEK_END);
  return text;
}

// The last line drawn: from its '\r' up to the next '\r' or the end, less
// the spaces that blank a longer line before it.
std::string last_line(const std::string& text) {
  std::size_t at = text.rfind('\r');
  while (at != std::string::npos && at > 0 && text.find_first_not_of(" \r", at) == std::string::npos) {
    at = text.rfind('\r', at - 1);
  }
  if (at == std::string::npos) return "";
  std::string line = text.substr(at + 1, text.find('\r', at + 1) - at - 1);
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

constexpr std::uint64_t mib = 1024 * 1024;

TEST(Progress, ShareDoneThenRateAndTimeLeftOnceTheyMeanSomething) {
  struct step {
    double seconds;
    std::uint64_t entry, bytes;  // advance(entry, bytes)
    const char* line;            // the line drawn then
  };
  const struct {
    const char* what;
    std::uint64_t entries, bytes;
    std::vector<step> steps;
  } cases[] = {
      {"the share by bytes; no rate at first, nor in the first second",
       10, 10 * mib,
       {{0, 1, mib, " 10% 1/10 entries, 1.0/10.0 MiB"}, {0.5, 2, mib, " 20% 2/10 entries, 2.0/10.0 MiB"},
        {2, 4, 2 * mib, " 40% 4/10 entries, 4.0/10.0 MiB, 2.0 MiB/s, 3 s left"}}},
      {"nothing of the rate while under 5% is done, however long it took",
       10, 100 * mib, {{0, 0, 0, "  0% 0/10 entries, 0.0/100.0 MiB"}, {30, 1, 4 * mib, "  4% 1/10 entries, 4.0/100.0 MiB"},
                       {31, 2, mib, "  5% 2/10 entries, 5.0/100.0 MiB, 0.2 MiB/s, 589 s left"}}},
      {"the time left rounded up: never 0 s while something is left",
       4, 1000 * mib, {{10, 3, 990 * mib, " 99% 3/4 entries, 990.0/1000.0 MiB, 99.0 MiB/s, 1 s left"}}},
      {"99% until all is done", 2, 1000, {{0, 1, 999, " 99% 1/2 entries, 0.0/0.0 MiB"}}},
      {"the share by entries where there are no bytes", 4, 0, {{3, 1, 0, " 25% 1/4 entries, 0.0/0.0 MiB"}}},
      {"redrawn at most ten times a second", 10, 10 * mib,
       {{0, 1, mib, " 10% 1/10 entries, 1.0/10.0 MiB"}, {0.05, 2, mib, " 10% 1/10 entries, 1.0/10.0 MiB"},
        {0.2, 3, mib, " 30% 3/10 entries, 3.0/10.0 MiB"}}},
  };
  for (const auto& c : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    at_seconds(0);
    {
      progress_display progress(file, c.entries, c.bytes, true, fake_now);
      for (const step& s : c.steps) {
        at_seconds(s.seconds);
        progress.advance(s.entry, s.bytes);
        EXPECT_EQ(last_line(written(file)), s.line) << c.what << " at " << s.seconds << " s";
      }
      // At the end, every entry and byte, and no guess.
      at_seconds(100);
      progress.finish(true);
      const std::string text = written(file);
      EXPECT_EQ(last_line(text).substr(0, 5), "100% ") << c.what;
      EXPECT_EQ(last_line(text).find("left"), std::string::npos) << c.what;
      EXPECT_EQ(text.back(), '\r') << c.what;
    }
    std::fclose(file);
  }
}

// A display that goes away with its line drawn (a run that stopped, on
// any path) takes the line with it; one that is not on draws nothing.
TEST(Progress, NoLineLeftBehind) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  at_seconds(0);
  {
    progress_display progress(file, 3, 3, true, fake_now);
    progress.advance(1, 1);
    ASSERT_EQ(last_line(written(file)), " 33% 1/3 entries, 0.0/0.0 MiB");
  }
  const std::string text = written(file);
  const std::size_t blank = text.rfind('\r', text.size() - 2);
  ASSERT_NE(blank, std::string::npos);
  std::string blanked(1, '\r');  // appended: GCC 12's cross builds warn wrongly of an overlapping copy
  blanked.append(text.size() - blank - 2, ' ');
  blanked += '\r';
  EXPECT_EQ(text.substr(blank), blanked);
  EXPECT_EQ(text.size() - blank - 2, std::string(" 33% 1/3 entries, 0.0/0.0 MiB").size());
  std::fclose(file);

  file = std::tmpfile();
  {
    progress_display progress(file, 3, 3, false, fake_now);
    progress.advance(1, 1);
    progress.finish(true);
  }
  EXPECT_EQ(written(file), "");
  std::fclose(file);
}

}  // namespace
}  // namespace pelorin
