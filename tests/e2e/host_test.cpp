// What a user's own machine brings that a test machine may not: a FIFO or a
// device where an archive should be, a low limit on open files, archive
// names that hold what a terminal would act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/directory.h"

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

// At 64 open files (as low as a shell's ulimit goes in practice; macOS
// starts at 256), thousands of directories two deep are extracted, and
// packed again with and without the archive as the base: directories kept
// open stay within a share of the limit, and running out closes them and
// tries again. The packing runs again with most of the 64 already taken
// by the parent, where the files and the listing of the directory run out
// even within that share, and must be tried again once the kept
// directories are closed.
TEST(HostFiles, ThousandsOfDirectoriesUnderALowOpenFileLimit) {
  if (target_windows) GTEST_SKIP() << "Windows keeps no handle open for a directory";
  if (emulated) GTEST_SKIP() << "qemu-user needs descriptors of its own";
  testing::archive_writer archive;
  tree expected = {{"x/", ""}};
  for (unsigned i = 0; i < 3000; ++i) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "d%04u", i);
    const std::string data = "entry " + std::to_string(i);
    archive.add(std::string(dir) + "\\sub\\f.txt", data);
    expected["x/" + std::string(dir) + "/"] = "";
    expected["x/" + std::string(dir) + "/sub/"] = "";
    expected["x/" + std::string(dir) + "/sub/f.txt"] = data;
  }
  const std::string bytes = archive.build();
  sandbox box;
  write_file(box.root() + "/in.ykc", bytes);
  box.limit_open_files(64);
  const result r = box.run_args({"-o", "x", archive_arg});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Compared whole, but not printed whole: 9,000 paths.
  EXPECT_TRUE(r.files == expected) << r.files.size() << " paths, not the " << expected.size() << " expected";
  for (const int taken : {0, 44, 48, 52}) {
    SCOPED_TRACE(std::to_string(taken) + " descriptors taken");
    box.take_descriptors(taken);
    const result same = box.run_args({"--create", "x", "-o", "same.ykc", "--base", archive_arg});
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);
    EXPECT_TRUE(same.files.count("same.ykc") && same.files.at("same.ykc") == bytes)
        << "packed with its base, the archive does not come back";
    const result fresh = box.run_args({"--create", "x", "-o", "fresh.ykc"});
    EXPECT_EQ(fresh.err, "");
    EXPECT_EQ(fresh.status, 0);
    box.take_descriptors(0);
    const result listed = box.run_args({"--list", "fresh.ykc"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3000) << listed.err;
    ::unlink((box.work() + "/same.ykc").c_str());
    ::unlink((box.work() + "/fresh.ykc").c_str());
  }
  // Extracted again with all but a few of the 64 taken by the parent: one
  // writer, whose kept directories must go for its directories (59) and
  // its new files (58) to open.
  for (const int taken : {58, 59}) {
    SCOPED_TRACE(std::to_string(taken) + " descriptors taken");
    box.take_descriptors(taken);
    const result again = box.run_args({"-o", "y", archive_arg});
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
    tree written;
    for (const auto& [path, bytes] : again.files) {
      if (path.rfind("y/", 0) == 0) written["x/" + path.substr(2)] = bytes;
    }
    EXPECT_TRUE(written == expected) << written.size() << " paths, not the " << expected.size() << " expected";
    testing::remove_tree(box.work() + "/y");
  }
}

// An archive's own name goes through the one escaping function wherever it
// is printed: the listing's header of each of several archives, the prefix
// of their messages, and the messages of a rebuild. U+202E would turn the
// rest of the line right to left, U+2028 break it, and a raw 0x9B (CSI) is
// a control sequence to some terminals.
TEST(HostFiles, ArchiveNamesAreEscapedWhereverPrinted) {
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  archive.add("..\\up.txt", "never");  // skipped with a message
  std::vector<std::pair<std::string, std::string>> names = {
      {"r\xE2\x80\xAEtxt.ykc", "r\\xE2\\x80\\xAEtxt.ykc"},
      {"l\xE2\x80\xA8.ykc", "l\\xE2\\x80\\xA8.ykc"},
  };
  // Bytes that are no UTF-8 make no Windows name.
  if (!target_windows) names.push_back({"c\x9B" "31m.ykc", "c\\x9B31m.ykc"});
  sandbox box;
  std::vector<std::string> args = {"-l"};
  std::string header_lines, messages;
  for (const auto& [name, shown] : names) {
    write_file(box.root() + "/" + name, archive.build());
    args.push_back("../" + name);
    messages += "../" + shown + ": Skipped entry 1 (..\\up.txt): name has a .. component\n";
  }
  const result listed = box.run_args(args);
  EXPECT_EQ(listed.err, messages);
  EXPECT_EQ(listed.status, 1);
  for (const auto& [name, shown] : names) {
    EXPECT_NE(listed.out.find("../" + shown + ":\n0\t"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(name), std::string::npos) << listed.out;
  }
  // A rebuild names its base and its output the same way.
  const result rebuilt = box.run_args({"--create", ".", "-o", "../" + names[1].first, "--base", "../m" + names[0].first});
  EXPECT_EQ(rebuilt.err, "Could not open ../m" + names[0].second + " (No such file or directory)\n");
  EXPECT_EQ(rebuilt.status, 255);
}

// Where the host has no unnamed files, a run ended by SIGINT, SIGTERM,
// SIGHUP or SIGPIPE removes the temporary it was writing, leaves what stood
// under the name as it was, and ends by that signal (so the shell sees it).
TEST(HostFiles, ASignalRemovesTheRunsTemporaries) {
  if (target_windows || emulated) GTEST_SKIP() << "no unnamed files to refuse there";
  if (read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(write_sparse_archive(box.root() + "/in.ykc"));
    write_file(box.work() + "/big.bin", "the old contents");
    box.refuse_kernel_copy();  // so that the bytes written are counted
    box.refuse_unnamed_files();
    box.kill_after_writing(8u << 20, signal);
    const result r = box.run_args({archive_arg});
    ASSERT_TRUE(r.killed) << "the run ended before the signal, " << signal;
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.files, (tree{{"big.bin", "the old contents"}})) << signal;
  }
}

// A signal the parent had the run ignore stays ignored: a run started under
// nohup (SIGHUP) or as a shell script's background job (SIGINT) is sent
// that signal halfway and still writes every file and ends with 0.
TEST(HostFiles, ASignalIgnoredByTheParentStaysIgnored) {
  if (target_windows || emulated) GTEST_SKIP() << "no POSIX signals there";
  if (read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  // 64 entries that share one MiB of data: 64 MiB to write, from 1 MiB.
  testing::archive_writer archive;
  const std::string data(1024 * 1024, 'x');
  const auto at = archive.put(data);
  tree expected;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "f" + std::to_string(i);
    archive.add_record({archive.put(name), static_cast<std::uint32_t>(name.size()), at, 1024 * 1024});
    expected[name] = data;
  }
  for (const int signal : {SIGHUP, SIGINT}) {
    sandbox box;
    write_file(box.root() + "/in.ykc", archive.build());
    box.refuse_kernel_copy();  // so that the bytes written are counted
    box.ignore_signal(signal);
    box.kill_after_writing(8u << 20, signal);
    const result r = box.run_args({archive_arg});
    ASSERT_TRUE(r.killed) << "the run ended before the signal, " << signal;
    EXPECT_EQ(r.signal, 0) << signal;
    EXPECT_EQ(r.status, 0) << signal;
    EXPECT_EQ(r.err, "") << signal;
    EXPECT_TRUE(r.files == expected) << signal << ": " << r.files.size() << " files";
  }
}

}  // namespace
}  // namespace pelorin::e2e
