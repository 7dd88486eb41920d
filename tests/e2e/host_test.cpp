// What a user's own machine brings that a test machine may not: a FIFO or a
// device where an archive should be.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

struct refusal_case {
  const char* what;
  std::vector<std::string> args;
  tree files;
  std::string err;
  bool needs_fifo;  // Wine opens no host FIFO as a Windows file
};

// Anything but a regular file, as the archive or as --base, is refused when
// opened, without waiting for a writer that never comes, with a message that
// names it; the run stops (255). The FIFO has no writer: an open that
// blocked would hang until the alarm ends it.
TEST(HostFiles, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  const std::string device = target_windows ? "NUL" : "/dev/null";
  const refusal_case cases[] = {
      {"a FIFO as the archive", {"../fifo"}, {}, "Could not open ../fifo (not a regular file)\n", true},
      {"a FIFO as the archive, with options", {"-l", "../fifo"}, {},
       "Could not open ../fifo (not a regular file)\n", true},
      {"a device as the archive", {device}, {}, "Could not open " + device + " (not a regular file)\n", false},
      {"a directory as the archive", {".."}, {},
       target_windows ? "Could not open .. (Permission denied)\n" : "Could not open .. (Is a directory)\n", false},
      {"a FIFO among several archives: the others are still extracted",
       {"-o", "out", "../fifo", "../a.ykc"},
       {{"out/", ""}, {"out/a/", ""}, {"out/a/a.txt", "alpha"}},
       "../fifo: Could not open ../fifo (not a regular file)\n",
       true},
      {"a FIFO as the base of a rebuild", {"--create", ".", "-o", "../new.ykc", "--base", "../fifo"}, {},
       "Could not open ../fifo (not a regular file)\n", true},
  };
  for (const refusal_case& c : cases) {
    if (c.needs_fifo && target_windows) continue;
    sandbox box;
    write_file(box.root() + "/a.ykc", archive.build());
    ASSERT_EQ(::mkfifo((box.root() + "/fifo").c_str(), 0666), 0);
    box.end_after_seconds(5);
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.files, c.files) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::e2e
