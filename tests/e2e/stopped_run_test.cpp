// What a run stopped partway leaves where it wrote, and what later runs make
// of it. Where nothing has an output's name, the file is made under that
// name with no permissions and given them once complete, below a mark that
// the run makes in its destination first and removes at its end. The run
// is stopped at a chosen file through the program's own seam, so that what
// it leaves is the same every time.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

constexpr const char* mark = ".pelorin-partial%00-unfinished";

// Four files in three directories, too few for a second thread: they are
// made one after another, in this order.
std::string four_files() {
  testing::archive_writer archive;
  archive.add("a.txt", "alpha").add("d\\b.txt", "beta").add("d\\c.txt", "gamma").add("e\\f.txt", "delta");
  return archive.build();
}

const tree all_four = {{"a.txt", "alpha"}, {"d/", ""},         {"d/b.txt", "beta"},
                       {"d/c.txt", "gamma"}, {"e/", ""}, {"e/f.txt", "delta"}};

// The permission bits of what stands at `path`; -1 where nothing does.
int permissions(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool posix_host() { return !target_windows && !emulated; }

// A signal the run is sent (Ctrl-C, a kill, a closed terminal or pipe) ends
// it with the signal and leaves the files it finished, and nothing else: not
// the file it was writing, nor its mark, wherever it was stopped.
TEST(StoppedRun, ASignalLeavesOnlyTheFinishedFiles) {
  if (!posix_host()) GTEST_SKIP() << "files are made in place on POSIX hosts only";
  struct stop_case {
    long file;  // the run is stopped once it has made this file in place
    tree left;
  };
  const stop_case stops[] = {
      {0, {}},  // once the mark is made, before any file
      {1, {}},
      {3, {{"a.txt", "alpha"}, {"d/", ""}, {"d/b.txt", "beta"}}},
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (const stop_case& stop : stops) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " at file " + std::to_string(stop.file));
      sandbox box;
      write_file(box.root() + "/in.ykc", four_files());
      box.signal_at_file(stop.file, signal);
      const result r = box.run_args({archive_arg});
      EXPECT_EQ(r.signal, signal);
      EXPECT_EQ(r.files, stop.left);
    }
  }
}

// A run killed outright (SIGKILL, a crash) leaves its mark and the file it
// was writing, which has no permissions.
TEST(StoppedRun, AKilledRunLeavesItsMarkAndAFileWithNoPermissions) {
  if (!posix_host()) GTEST_SKIP() << "files are made in place on POSIX hosts only";
  sandbox box;
  write_file(box.root() + "/in.ykc", four_files());
  box.signal_at_file(3, SIGKILL);
  const result r = box.run_args({archive_arg});
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_EQ(r.files.count(mark), 1u);
  EXPECT_NE(r.files.at(mark).find("\nhost "), std::string::npos) << r.files.at(mark);
  tree left = r.files;
  left.erase(mark);
  EXPECT_EQ(left, (tree{{"a.txt", "alpha"}, {"d/", ""}, {"d/b.txt", "beta"}, {"d/c.txt", ""}}));
  EXPECT_EQ(permissions(box.work() + "/d/c.txt"), 0);
  EXPECT_NE(permissions(box.work() + "/d/b.txt"), 0);
  EXPECT_NE(permissions(box.work() + "/a.txt"), 0);
}

// What a killed run left is never taken for a finished file. The run that
// made the mark no longer runs: the next extraction into that folder, or
// into a folder above or below it, removes its unfinished files and the
// mark first, whatever it keeps; the rebuild refuses the folder until then.
TEST(StoppedRun, WhatAKilledRunLeftIsNeverTakenForFinished) {
  if (!posix_host()) GTEST_SKIP() << "files are made in place on POSIX hosts only";
  struct later_case {
    const char* what;
    std::string killed_in;  // where the killed run extracted: "" for the working directory
    std::vector<std::string> args;
    tree files;
    std::string err;
    int status;
  };
  tree kept_below = {{"a.txt", "alpha"}, {"d/", ""}, {"d/b.txt", "beta"}};
  for (const auto& [path, bytes] : all_four) kept_below["d/" + path] = bytes;
  // Killed in d/, then extracted into the folder above with -k: d/ is
  // written to, and its mark settled there.
  tree extracted_above = all_four;
  extracted_above.insert({{"d/a.txt", "alpha"}, {"d/d/", ""}, {"d/d/b.txt", "beta"}});
  const later_case cases[] = {
      {"extraction", "", {archive_arg}, all_four, "", 0},
      {"-k", "", {"-k", archive_arg}, all_four, "pelorin: kept 2 files that stood already, replacing none\n", 0},
      {"--keep-newer", "", {"--keep-newer", archive_arg}, all_four, "", 0},
      {"-k into a folder below the mark", "", {"-k", "-o", "d", archive_arg}, kept_below, "", 0},
      {"-k into a folder above the mark", "d", {"-k", archive_arg}, extracted_above, "", 0},
  };
  for (const later_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    write_file(box.root() + "/in.ykc", four_files());
    // Older than anything written, so that --keep-newer would keep the
    // unfinished file by its time.
    const struct utimbuf long_ago = {946684800, 946684800};
    ASSERT_EQ(::utime((box.root() + "/in.ykc").c_str(), &long_ago), 0);
    box.signal_at_file(3, SIGKILL);
    std::vector<std::string> killed = {archive_arg};
    if (!c.killed_in.empty()) killed = {"-o", c.killed_in, archive_arg};
    ASSERT_EQ(box.run_args(killed).signal, SIGKILL);
    box.set_environment("PELORIN_SIGNAL_AT", "");
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.files, c.files);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A rebuild packs no folder that holds a mark, in it or below, whoever made
// it: an unfinished file would go into the archive as an edit.
TEST(StoppedRun, TheRebuildRefusesAFolderWithAMark) {
  if (!posix_host()) GTEST_SKIP() << "files are made in place on POSIX hosts only";
  for (const std::string where : {"", "sub"}) {
    SCOPED_TRACE("killed in '" + where + "'");
    sandbox box;
    write_file(box.root() + "/in.ykc", four_files());
    box.signal_at_file(2, SIGKILL);
    std::vector<std::string> killed = {archive_arg};
    if (!where.empty()) killed = {"-o", where, archive_arg};
    const result k = box.run_args(killed);
    ASSERT_EQ(k.signal, SIGKILL);
    box.set_environment("PELORIN_SIGNAL_AT", "");
    const result r = box.run_args({"--create", ".", "-o", "../new.ykc"});
    EXPECT_EQ(r.err, "Could not read . (an extraction into it was stopped before it finished: extract it again first)\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.files, k.files);
    EXPECT_EQ(permissions(box.root() + "/new.ykc"), -1);
  }
}

// A mark whose run may still be going (its process runs) or that another
// host made (a shared disk) stands: a later run leaves it, and a file with
// no permissions below it is taken for unfinished, replaced whatever -k or
// --keep-newer keep. Such a run makes no file in place itself.
TEST(StoppedRun, AMarkOfARunThatMayStillGoStands) {
  if (!posix_host()) GTEST_SKIP() << "files are made in place on POSIX hosts only";
  struct owner_case {
    const char* what;
    bool other_host;
  };
  struct later_case {
    std::vector<std::string> args;
    std::string err;
  };
  const later_case laters[] = {
      {{"-k", archive_arg}, "pelorin: kept 2 files that stood already, replacing none\n"},
      {{"--keep-newer", archive_arg}, ""},
  };
  for (const owner_case owner : {owner_case{"a run that still goes", false}, owner_case{"another host", true}}) {
    for (const later_case& later : laters) {
      SCOPED_TRACE(std::string(owner.what) + ", " + later.args[0]);
      sandbox box;
      write_file(box.root() + "/in.ykc", four_files());
      const struct utimbuf long_ago = {946684800, 946684800};
      ASSERT_EQ(::utime((box.root() + "/in.ykc").c_str(), &long_ago), 0);
      box.signal_at_file(3, SIGKILL);
      const result killed = box.run_args({archive_arg});
      ASSERT_EQ(killed.signal, SIGKILL);
      box.set_environment("PELORIN_SIGNAL_AT", "");
      // The mark as that run would have made it: this test's own process,
      // which runs, or the same process on another host.
      std::string text = killed.files.at(mark);
      const std::size_t host_at = text.find("\nhost ") + 6;
      const std::size_t process_at = text.find(" process ", host_at) + 9;
      if (owner.other_host) {
        text[host_at] = text[host_at] == '0' ? '1' : '0';
      } else {
        text = text.substr(0, process_at) + std::to_string(::getpid()) + "\n";
      }
      write_file(box.work() + "/" + mark, text);
      const result r = box.run_args(later.args);
      tree expected = all_four;
      expected[mark] = text;
      EXPECT_EQ(r.files, expected);
      EXPECT_EQ(r.err, later.err);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(permissions(box.work() + "/d/c.txt"), 0);
      EXPECT_NE(permissions(box.work() + "/e/f.txt"), 0);
    }
  }
}

}  // namespace
}  // namespace pelorin::e2e
