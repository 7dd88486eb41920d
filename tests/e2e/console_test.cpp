// The end of a run in a console made for it alone, as when an archive is
// dropped on the executable: a summary, then a wait for Enter. The tests
// stand in for the count of processes attached to the console.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

// The directory as the executable shows it absolute, with a separator at
// the end; Wine shows the root of the file system as Z:.
std::string shown_absolute(const std::string& dir) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(dir.c_str(), resolved) ? resolved : dir;
  return target_windows ? "Z:" + shown_path(path) + "\\" : path + "/";
}

const char* const prompt = "Press Enter to close this window.\n";

TEST(OwnConsole, SummaryThenWaitForEnter) {
  testing::archive_writer archive;
  archive.add("a.txt", "alpha").add("d\\b.txt", "beta").add("..\\up.txt", "never");
  const std::string skipped = "Skipped entry 2 (..\\up.txt): name has a .. component\n";
  struct console_case {
    const char* what;
    std::vector<std::string> args;  // the archive is ../in.ykc
    std::string subdirectory;       // where the files go, below the working directory
    std::string err;                // before the summary
    const char* files;              // its first words
    std::string summary;            // after "... written into DIR\n"
    bool file_in_the_way = false;   // a file d stands where a directory is needed
    std::string archive_bytes = {};  // in place of the archive above
  };
  const std::string outside = "../in.ykc: the entry table runs past the end of the file; 0 of its 2 entries are inside it\n"
                              "../in.ykc looks cut short: its header is sound, but the file ends before its entry table\n";
  const console_case cases[] = {
      {"one archive, as dropped", {archive_arg}, "", skipped, "2 files",
       "1 problem, see above; the rest was extracted\n"},
      {"all went well", {"-x", "../*", "-o", "out", archive_arg}, "out", "", "2 files", ""},
      {"a run that stopped", {"../missing.ykc"}, "",
       "Could not open ../missing.ykc (No such file or directory)\n", "0 files",
       "The run stopped early, at the problem above; what was written before it stays\n"},
      {"a run that stopped on its way", {archive_arg}, "", "Could not create directory d (File exists)\n", "1 file",
       "The run stopped early, at the problem above; what was written before it stays\n", true},
      {"several archives", {archive_arg, archive_arg}, "", "../in.ykc: " + skipped + "../in.ykc: " + skipped, "4 files",
       "2 problems, see above; the rest was extracted\n"},
      {"a table wholly outside the file: one problem, with its hint", {archive_arg}, "", outside, "0 files",
       "1 problem, see above; the rest was extracted\n", false, testing::encode_header(1000, 40)},
  };
  for (const console_case& c : cases) {
    sandbox box;
    write_file(box.root() + "/in.ykc", c.archive_bytes.empty() ? archive.build() : c.archive_bytes);
    box.set_environment("PELORIN_CONSOLE_PROCESSES", "1");
    box.give_stdin("\n");
    if (c.file_in_the_way) write_file(box.work() + "/d", "mine");
    const result r = box.run_args(c.args);
    const std::string into = c.subdirectory.empty() ? box.work() : box.work() + "/" + c.subdirectory;
    EXPECT_EQ(r.err, c.err + c.files + " written into " + shown_absolute(into) + "\n" + c.summary + prompt) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// Without a console of its own (none, or a command prompt's that other
// processes share) nothing changes; with no archive there is only the
// prompt after the usage text.
TEST(OwnConsole, OnlyWhenTheConsoleIsTheRunsAlone) {
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  for (const char* count : {"0", "2", "3"}) {
    sandbox box;
    box.set_environment("PELORIN_CONSOLE_PROCESSES", count);
    const result r = box.run(archive.build());
    EXPECT_EQ(r.status, 0) << count;
    EXPECT_EQ(r.err, "") << count;
    EXPECT_EQ(r.files, (tree{{"a.txt", "alpha"}})) << count;
  }
  // Double-clicked, with no archive: the usage text, then in words how an
  // archive is given, then the wait. From a terminal, the usage text alone.
  const std::string in_words =
      "\nTo extract an archive (.ykc or .dat), drop it onto this program's icon:\n"
      "the window that opens says where its files went. Or give it on a command\n"
      "line: pelorin ARCHIVE (pelorin --help lists what else it does).\n";
  for (const char* count : {"1", "0"}) {
    sandbox box;
    box.set_environment("PELORIN_CONSOLE_PROCESSES", count);
    const result r = box.run_args({});
    EXPECT_EQ(r.status, 255);
    const std::size_t usage_end = r.err.find("<input.ykc|input.dat>\n");
    ASSERT_NE(usage_end, std::string::npos) << r.err;
    const std::string after = r.err.substr(usage_end + std::string("<input.ykc|input.dat>\n").size());
    EXPECT_EQ(after, count == std::string("1") ? in_words + prompt : "") << count;
  }
}

}  // namespace
}  // namespace pelorin::e2e
