// What the destination already holds is replaced, never written through:
// links, old files, the archive itself; and a name the host refuses is
// passed over with the walk going on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/directory.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;

struct destination_case {
  const char* what;
  std::function<void(const sandbox&)> prepare;  // before the run
  std::vector<std::pair<std::string, std::string>> entries;
  tree files;
  std::string err;
  int status;
  const char* not_under_wine = nullptr;  // why the case does not apply there
};

void make_outside(const sandbox& box) {
  ASSERT_EQ(::mkdir((box.root() + "/outside").c_str(), 0777), 0);
  write_file(box.root() + "/outside/target.txt", "outside, left alone");
}

void link_in_work(const sandbox& box, const char* target, const char* name) {
  ASSERT_EQ(::symlink(target, (box.work() + "/" + name).c_str()), 0);
}

constexpr const char* links_under_wine = "Wine shows a host's link as what it points at";

TEST(ReplaceSafely, WhatTheDestinationHoldsIsReplacedNeverWrittenThrough) {
  const std::string long_component(300, 'a');
  const destination_case cases[] = {
      {"a link to a directory on the path, for each of two entries of one name",
       [](const sandbox& box) {
         make_outside(box);
         link_in_work(box, "../outside", "evil");
       },
       {{"evil\\x.txt", "through the link"}, {"evil\\x.txt", "through the link again"}, {"after.txt", "the walk goes on"}},
       {{"evil@", "../outside"}, {"after.txt", "the walk goes on"}},
       "Skipped entry 0 (evil\\x.txt): its path goes through a symbolic link\n"
       "Skipped entry 1 (evil\\x.txt): its path goes through a symbolic link\n",
       1,
       links_under_wine},
      {"a link to a file outside",
       [](const sandbox& box) {
         make_outside(box);
         link_in_work(box, "../outside/target.txt", "f.txt");
       },
       {{"f.txt", "new"}},
       {{"f.txt", "new"}},
       "",
       0,
       links_under_wine},
      {"a dangling link",
       [](const sandbox& box) {
         make_outside(box);
         link_in_work(box, "../outside/missing.txt", "d.txt");
       },
       {{"d.txt", "new"}},
       {{"d.txt", "new"}},
       "",
       0,
       links_under_wine},
      {"a hard link to a file outside",
       [](const sandbox& box) {
         make_outside(box);
         ASSERT_EQ(::link((box.root() + "/outside/target.txt").c_str(), (box.work() + "/h.txt").c_str()), 0);
       },
       {{"h.txt", "new"}},
       {{"h.txt", "new"}},
       "",
       0},
      {"a read-only file",
       [](const sandbox& box) {
         write_file(box.work() + "/ro.txt", "old");
         ::chmod((box.work() + "/ro.txt").c_str(), 0444);
       },
       {{"ro.txt", "new"}},
       {{"ro.txt", "new"}},
       "",
       0},
      {"a component longer than the host takes",
       nullptr,
       {{long_component + ".txt", "x"}, {long_component + "\\in.txt", "x"}, {"after.txt", "the walk goes on"}},
       {{"after.txt", "the walk goes on"}},
       "Skipped entry 0 (" + long_component +
           ".txt): the name is too long for this system (File name too long)\n"
           "Skipped entry 1 (" + long_component +
           "\\in.txt): the name is too long for this system (File name too long)\n",
       1,
       "Wine reports a name too long for the host as a missing path"},
      {"a stored %XX next to the byte it stands for",
       nullptr,
       {{"%80.txt", "percent"}, {"\x80.txt", "byte"}, {"100%.txt", "plain"}, {"%zz.txt", "plain too"}},
       {{"%2580.txt", "percent"}, {"%80.txt", "byte"}, {"100%.txt", "plain"}, {"%zz.txt", "plain too"}},
       "",
       0},
  };
  for (const destination_case& c : cases) {
    if (c.not_under_wine && target_windows) continue;
    sandbox box;
    if (c.prepare) c.prepare(box);
    archive_writer archive;
    for (const auto& [name, data] : c.entries) archive.add(name, data);
    const result r = box.run(archive.build());
    EXPECT_EQ(r.files, c.files) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// An archive extracted where it lies, with an entry of its own name: that
// entry is passed over, wherever it stands in the table, and each of a run
// of them is.
TEST(ReplaceSafely, TheArchiveIsNeverAnOutput) {
  archive_writer archive;
  archive.add("arc.ykc", "first");
  // Appended rather than added to a literal, which GCC 12 warns of wrongly.
  const auto numbered = [](std::string text, int i) { return text.append(std::to_string(i)); };
  for (int i = 0; i < 200; ++i) archive.add(numbered("f", i), numbered("entry ", i));
  archive.add("arc.ykc", "last");
  archive.add("arc.ykc", "last again");
  const std::string bytes = archive.build();
  sandbox box;
  write_file(box.work() + "/arc.ykc", bytes);
  const result r = box.run_args({"arc.ykc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Skipped entry 0 (arc.ykc): it would replace the archive\n"
            "Skipped entry 201 (arc.ykc): it would replace the archive\n"
            "Skipped entry 202 (arc.ykc): it would replace the archive\n");
  tree expected{{"arc.ykc", bytes}};
  for (int i = 0; i < 200; ++i) expected[numbered("f", i)] = numbered("entry ", i);
  EXPECT_EQ(r.files, expected);
}

// Killed in the middle of a large entry, a run leaves nothing under the
// entry's name, and the old file of that name stands as it was.
TEST(ReplaceSafely, AKilledRunLeavesNoPartialFile) {
  if (target_windows) GTEST_SKIP() << "what Wine writes is not counted in the process that runs the executable";
  if (emulated) GTEST_SKIP() << "under an emulator the copy cannot be made to go through a buffer";
  if (testing::read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  sandbox box;
ASSERT_NO_FATAL_FAILURE(write_sparse_archive(box.root() + "/in.ykc"));
  write_file(box.work() + "/big.bin", "the old contents");
  box.refuse_kernel_copy();  // so that the bytes written are counted
  box.kill_after_writing(8u << 20);
  const result r = box.run_args({archive_arg});
  ASSERT_TRUE(r.killed) << "the run ended before it was killed";
  tree left = r.files;
  // Where the host has no unnamed files, the temporary stays, named as such.
  for (auto it = left.begin(); it != left.end();) {
    it = it->first.rfind(".pelorin-partial%00-", 0) == 0 ? left.erase(it) : std::next(it);
  }
  EXPECT_EQ(left, (tree{{"big.bin", "the old contents"}}));
}

// Running out of memory is a message and status 255, never an abort.
TEST(ReplaceSafely, OutOfMemoryStopsTheRunWithAMessage) {
#if defined(PELORIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (target_windows || emulated) GTEST_SKIP() << "Wine and emulators need more address space than the limit";
  // A sparse archive whose table of 20,000,000 records (400 MB) is more
  // than may be mapped.
  sandbox box;
  constexpr std::uint32_t table_length = 400000000;
  const std::string header = testing::encode_header(24, table_length);
  const int fd = ::open((box.root() + "/in.ykc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  ASSERT_EQ(::ftruncate(fd, 24 + table_length), 0);
  ::close(fd);
  box.limit_address_space(256u << 20);
  const result r = box.run_args({archive_arg});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Out of memory: the run stops here\n");
  EXPECT_EQ(r.files, tree{});
}

}  // namespace
}  // namespace pelorin::e2e
