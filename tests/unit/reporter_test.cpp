// The one reporter: where each kind of event is printed, with what before
// it, and the exit status and problem count the events add up to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "status/exit_status.h"
#include "status/reporter.h"

namespace pelorin {
namespace {

// Reads back all that was written to a stream open for both. The flush and rewind must come first,
// since C allows no read straight after a write on such a stream.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  // c is an int so that a byte 0xFF stays distinct from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

// One call of report. A single event may hold several lines, and each line gets the prefix where
// its kind has one.
struct said {
  event_kind kind;
  const char* lines;
  // Passed for every event, but kinds that are no problem ignore it: a written path and a note
  // with the default 1 still leave the count at 0.
  std::uint64_t problems = 1;
};

struct report_case {
  const char* what;
  std::vector<said> events;
  const char* out;
  const char* err;
  int status;
  std::uint64_t problems;
};

TEST(Reporter, EachKindGoesToItsStreamAndAddsToTheStatusAsItSays) {
  const report_case cases[] = {
      {"nothing", {}, "", "", exit_ok, 0},
      {"a path written and a note",
       {{event_kind::written, "a.txt\nb/c.txt\n"}, {event_kind::note, "Entry 1 (x) has an absolute name\n"}},
       "a.txt\nb/c.txt\n", "p: Entry 1 (x) has an absolute name\n", exit_ok, 0},
      {"damage of two lines, counted as they say",
       {{event_kind::damaged, "Skipped entry 1: a\nSkipped entry 2: b\n", 2}},
       "", "p: Skipped entry 1: a\np: Skipped entry 2: b\n", exit_damaged, 2},
      {"an include that matched nothing, said of the whole run: no prefix",
       {{event_kind::pattern_missed, "pelorin: no entry matches the include pattern 'x'\n"}},
       "", "pelorin: no entry matches the include pattern 'x'\n", exit_damaged, 1},
      {"a stop outweighs damage",
       {{event_kind::damaged, "d\n"}, {event_kind::stopped, "Could not open x (No such file or directory)\n"}},
       "", "p: d\np: Could not open x (No such file or directory)\n", exit_stopped, 2},
      {"the summary has no prefix and changes nothing",
       {{event_kind::summary, "3 files written (9 bytes) in 0.00 s\n"}},
       "", "3 files written (9 bytes) in 0.00 s\n", exit_ok, 0},
      {"nothing said is nothing counted", {{event_kind::note, ""}}, "", "", exit_ok, 0},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
      // The reporter's scope ends before the streams are read back and closed.
      reporter say(out, err);
      say.set_prefix("p: ");
      for (const said& e : c.events) say.report(e.kind, e.lines, e.problems);
      // The status is the gravest seen, not the last or a sum, while problems add up: damage and
      // then a stop give exit_stopped and 2.
      EXPECT_EQ(say.status(), c.status);
      EXPECT_EQ(say.problems(), c.problems);
      EXPECT_EQ(say.stopped(), c.status == exit_stopped);
    }
    EXPECT_EQ(contents(out), c.out);
    EXPECT_EQ(contents(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

// One archive of several gets the status of what it reported, not of
// what an earlier one did; a listing's lines and a count of what was
// already said go nowhere else.
TEST(Reporter, TheStatusSinceAMarkAndWhatIsCountedOrPrintedAlone) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  {
    reporter say(out, err);
    std::vector<std::FILE*> cleared;
    // Records the stream of each print, in order, to be compared at the end.
    say.set_before_print([&](std::FILE* stream) { cleared.push_back(stream); });
    say.report(event_kind::damaged, "first\n");
    // Taken after the first damage, so the status since it starts again at exit_ok although the
    // run as a whole is already damaged.
    const reporter::mark second = say.now();
    EXPECT_EQ(say.status_since(second), exit_ok);
    say.print("0\t35\t30\tplain\treadme.txt\n");
    // Adds three problems and the damage to the status without printing, so err still holds just
    // "first" at the end.
    say.count(event_kind::damaged, 3);
    EXPECT_EQ(say.status_since(second), exit_damaged);
    const reporter::mark third = say.now();
    say.count(event_kind::stopped);
    EXPECT_EQ(say.status_since(third), exit_stopped);
    // One reported, three counted as damage and one as a stop, whose number is left to the
    // default: 1 + 3 + 1. Marks do not reset the total.
    EXPECT_EQ(say.problems(), 5u);
    // Two prints, two calls: the report to err and the line to out. The two counts print nothing
    // and so call nothing.
    EXPECT_EQ(cleared, (std::vector<std::FILE*>{err, out}));  // a progress line goes before each
  }
  EXPECT_EQ(contents(out), "0\t35\t30\tplain\treadme.txt\n");
  EXPECT_EQ(contents(err), "first\n");
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace pelorin
