// The disks users extract to: file systems without unnamed files, links or
// renames that never replace (FAT, exFAT, FUSE and network file systems),
// and what a killed run leaves on them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

constexpr const char* temporary_prefix = ".pelorin-partial%00-";

bool is_temporary(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string prefix = temporary_prefix;
  return path.compare(slash == std::string::npos ? 0 : slash + 1, prefix.size(), prefix) == 0;
}

// Each way the host can refuse what placing a file takes, one at a time and
// together: extraction, -k, a rebuild over an older one and the gallery
// place every file, replace what they should (a file, a link, an earlier
// entry's file), never what they must not (what -k keeps), and leave
// nothing behind. Without links nor exclusive renames the run falls back
// on a rename once the name is seen free.
TEST(FileSystems, EveryFileIsPlacedWhateverTheHostRefuses) {
  if (target_windows || emulated) GTEST_SKIP() << "the refusals are made with a seccomp filter, on Linux only";
  struct refusal_case {
    const char* what;
    unsigned refused;
  };
  using namespace host_refusal;
  const refusal_case cases[] = {
      {"nothing", 0},
      {"unnamed files", unnamed_files},
      {"links", links},
      {"exclusive renames", exclusive_renames},
      {"unnamed files and exclusive renames: links of named files", unnamed_files | exclusive_renames},
      {"unnamed files and links: exclusive renames", unnamed_files | links},
      {"links and exclusive renames: unnamed files copied and renamed", links | exclusive_renames},
      {"all three", unnamed_files | links | exclusive_renames},
  };
  testing::archive_writer archive;
  archive.add("a.txt", "alpha").add("d\\b.txt", "beta").add("d\\b.txt", "beta again");
  archive.add("old.txt", "new bytes").add("link.txt", "replaces the link");
  archive.add("cg\\ev.ykg", testing::make_container(disguised_png("ev"), bmp_bytes()));
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    box.refuse(c.refused);
    write_file(box.work() + "/old.txt", "old bytes");
    // A link to the sandbox's sentinel, which every run checks is left alone.
    ASSERT_EQ(::symlink("../sentinel", (box.work() + "/link.txt").c_str()), 0);
    const result r = box.run(archive.build());  // and packs it again with the archive as its base
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const tree extracted{{"a.txt", "alpha"},           {"d/", ""},
                         {"d/b.txt", "beta again"},    {"old.txt", "new bytes"},
                         {"link.txt", "replaces the link"},
                         {"cg/", ""},                  {"cg/ev.png", png_bytes("ev")},
                         {"cg/ev_m.bmp", bmp_bytes()}};
    EXPECT_EQ(r.files, extracted);

    // -k keeps what stands, at every step of the chain.
    write_file(box.work() + "/a.txt", "mine");
    const result kept = box.run_args({"-k", archive_arg});
    EXPECT_EQ(kept.err,
              "Skipped entry 0 (a.txt): kept the existing a.txt\n"
              "Skipped entry 1 (d\\b.txt): kept the existing d/b.txt\n"
              "Skipped entry 2 (d\\b.txt): kept the existing d/b.txt\n"
              "Skipped entry 3 (old.txt): kept the existing old.txt\n"
              "Skipped entry 4 (link.txt): kept the existing link.txt\n"
              "Skipped entry 5 (cg\\ev.ykg): kept the existing cg/ev.png\n"
              "Skipped entry 5 (cg\\ev.ykg): kept the existing cg/ev_m.bmp\n");
    EXPECT_EQ(kept.status, 1);
    tree mine = extracted;
    mine["a.txt"] = "mine";
    EXPECT_EQ(kept.files, mine);

    // A rebuild put over an older one, twice.
    for (const char* edit : {"first", "second"}) {
      write_file(box.work() + "/d/b.txt", edit);
      const result rebuilt = box.run_args({"--create", "d", "-o", "new.ykc"});
      EXPECT_EQ(rebuilt.err, "");
      EXPECT_EQ(rebuilt.status, 0);
      testing::archive_writer want;
      want.add("b.txt", edit);
      EXPECT_TRUE(rebuilt.files.at("new.ykc") == want.build()) << edit;
      EXPECT_EQ(rebuilt.files.size(), mine.size() + 1);
    }

    // The gallery's page beside an extraction of its own.
    const result gallery = box.run_args({"--gallery", "page.html", "-o", "out", archive_arg});
    EXPECT_EQ(gallery.err, "");
    EXPECT_EQ(gallery.status, 0);
    EXPECT_NE(gallery.files.at("page.html").find("cg/ev_m.bmp"), std::string::npos);
    for (const auto& [path, bytes] : extracted) {
      if (path != "old.txt") {
        EXPECT_EQ(gallery.files.at("out/" + path), bytes) << path;
      }
    }
    for (const auto& [path, bytes] : gallery.files) EXPECT_FALSE(is_temporary(path)) << path;
  }
}

// A leftover of a run killed outright (where the host has no unnamed
// files, the file it was writing under its temporary name) is removed by
// the next run into that directory: extraction, a rebuild beside it, the
// gallery's page beside it. A temporary whose run still goes on, or made
// on another host (a shared disk), stays, and so does every entry's file,
// also one whose stored name is a temporary's.
TEST(FileSystems, ALaterRunRemovesTheLeftoversOfAKilledOne) {
  if (target_windows) GTEST_SKIP() << "what Wine writes is not counted in the process that runs the executable";
  if (emulated) GTEST_SKIP() << "under an emulator the copy cannot be made to go through a buffer";
  if (testing::read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  struct leftover_case {
    const char* what;
    std::string directory;  // where the killed run wrote: "" for the working directory
    std::vector<std::string> killed, later;
  };
  const leftover_case cases[] = {
      {"extraction", "", {archive_arg}, {"../small.ykc"}},
      {"extraction into a directory", "sub/", {"-o", "sub", archive_arg}, {"-o", "sub", "../small.ykc"}},
      {"a rebuild", "", {"--create", "empty", "-o", "new.ykc", "--base", archive_arg},
       {"--create", "empty", "-o", "new.ykc"}},
      {"the gallery", "", {"--create", "empty", "-o", "new.ykc", "--base", archive_arg},
       {"--gallery", "page.html", "-o", "out", "../small.ykc"}},
  };
  testing::archive_writer small;
  small.add("s.txt", "small");
  for (const leftover_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(write_sparse_archive(box.root() + "/in.ykc"));
    write_file(box.root() + "/small.ykc", small.build());
    ASSERT_EQ(::mkdir((box.work() + "/empty").c_str(), 0777), 0);
    box.refuse_kernel_copy();  // so that the bytes written are counted
    box.refuse_unnamed_files();
    box.kill_after_writing(8u << 20);
    const result killed = box.run_args(c.killed);
    ASSERT_TRUE(killed.killed) << "the run ended before it was killed";
    std::string leftover;
    for (const auto& [path, bytes] : killed.files) {
      if (is_temporary(path)) leftover = path;
    }
    ASSERT_NE(leftover, "") << "the killed run left no temporary: " << killed.err << ::testing::PrintToString(killed.files);
    ASSERT_EQ(leftover.rfind(c.directory, 0), 0u) << leftover;
    // The same name with this test's own process, which runs, and with
    // another host.
    const std::size_t host_at = c.directory.size() + std::string(temporary_prefix).size();
    const std::size_t pid_at = host_at + 9;
    std::string running = leftover.substr(0, pid_at) + std::to_string(::getpid()) + "-7";
    std::string other_host = leftover;
    other_host[host_at] = other_host[host_at] == '0' ? '1' : '0';
    write_file(box.work() + "/" + running, "still being written");
    write_file(box.work() + "/" + other_host, "written from another machine");

    const result r = box.run_args(c.later);
    EXPECT_NE(r.status, 255) << r.err;
    EXPECT_EQ(r.files.count(leftover), 0u) << leftover;
    EXPECT_EQ(r.files.at(running), "still being written");
    EXPECT_EQ(r.files.at(other_host), "written from another machine");
  }
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

// Two entries whose names differ only in letter case are one file where
// the destination's file system takes them for one name, and two where it
// does not: the run orders them, says so, and matches patterns as that
// file system compares names. PELORIN_NAMES_IGNORE_CASE answers for the
// probe here, so that an ordinary directory stands for exFAT in the plan
// (its files stay apart all the same: a real exFAT is below); the probe
// itself answers "no" on an ordinary directory.
TEST(FileSystems, LetterCaseIsTheDestinationsOwn) {
  if (target_windows) GTEST_SKIP() << "Wine's own directories ignore case";
  testing::archive_writer archive;
  // The second a.txt is the same name again: no news.
  archive.add("A.txt", "upper").add("a.txt", "lower").add("a.txt", "lower, again");
  archive.add("Dir\\x.txt", "one").add("dir\\y.txt", "two");
  const tree files{{"A.txt", "upper"}, {"a.txt", "lower, again"}, {"Dir/", ""}, {"Dir/x.txt", "one"},
                   {"dir/", ""},       {"dir/y.txt", "two"}};
  struct case_case {
    const char* what;
    const char* forced;  // PELORIN_NAMES_IGNORE_CASE, "" for none
    std::string err, picked_err;
    int status;
    tree picked;
  };
  const case_case cases[] = {
      {"a file system that ignores case", "1",
       "Entry 1 (a.txt) is written over an earlier entry's file: this file system takes a.txt and that entry's name "
       "for one\n",
       "", 1, {{"Dir/", ""}, {"Dir/x.txt", "one"}, {"dir/", ""}, {"dir/y.txt", "two"}}},
      {"one that does not, as the probe finds", "", "",
       "pelorin: no entry matches the include pattern 'DIR/*'\n", 0, {}},
  };
  for (const case_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", c.forced);
    const result r = box.run(archive.build());  // an unedited rebuild gives the archive back, byte for byte
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.files, files);
    const result picked = box.run_args({"-o", "out", "-i", "DIR/*", archive_arg});
    EXPECT_EQ(picked.err, c.picked_err);
    EXPECT_EQ(below(picked.files, "out/"), c.picked);
  }
  // The rebuild learns DIR's letter case without writing in it: where it
  // ignores case, A.txt is the file a.txt wrote over, and an unedited
  // rebuild is the archive; where it does not, A.txt is missing.
  testing::archive_writer pair;
  pair.add("A.txt", "upper").add("a.txt", "lower");
  for (const char* forced : {"1", ""}) {
    SCOPED_TRACE(forced);
    sandbox box;
    write_file(box.root() + "/in.ykc", pair.build());
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    write_file(box.work() + "/D/a.txt", "lower");  // as a file system that ignores case leaves it
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", forced);
    const result rebuilt = box.run_args({"--create", "D", "-o", "new.ykc", "--base", archive_arg});
    EXPECT_EQ(rebuilt.err, *forced ? "" : "Kept entry 0 (A.txt) as stored: A.txt is missing\n");
    EXPECT_EQ(rebuilt.status, *forced ? 0 : 1);
    EXPECT_TRUE(rebuilt.files.at("new.ykc") == pair.build());
  }
}

}  // namespace
}  // namespace pelorin::e2e
