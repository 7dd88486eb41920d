#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;

// A stored name with '\' separators as the snapshot lists it.
std::string shown_tree_path(std::string name) {
  for (char& c : name) c = c == '\\' ? '/' : c;
  return name;
}

TEST(DamagedArchive, ShorterThanTheHeader) {
  for (const std::string& bytes : {std::string(), std::string(23, 'x')}) {
    sandbox box;
    const result r = box.run(bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "../in.ykc is too short to be an archive\n");
    EXPECT_EQ(r.files, tree{});
  }
}

TEST(DamagedArchive, TableRunningPastTheEndKeepsTheRecordsInsideIt) {
  struct table_case {
    std::uint32_t length;
    std::string after_table;  // the file ends this far into the next record
    std::string message;
  };
  const table_case cases[] = {
      {5 * 20, "", "2 of its 5"},
      {3 * 20, "12345", "2 of its 3"},
      {3 * 20, std::string(19, 'x'), "2 of its 3"},
      {0xFFFFFFFF, "", "2 of its 214748364"},
  };
  for (const table_case& c : cases) {
    archive_writer archive;
    archive.add("a.txt", "alpha").add("b.txt", "beta").table_length(c.length).trailer(c.after_table);
    sandbox box;
    const result r = box.run(archive.build());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "../in.ykc: the entry table runs past the end of the file; " + c.message +
                         " entries are inside it\n");
    EXPECT_EQ(r.files, (tree{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  }
}

// A table that begins at or past the end of the file adds a hint: cut
// short, where the header's table fields are as a writer gives them (after
// the header, whole records, within 4 GiB), else that the file may not be
// an archive of this kind. One that begins inside the file adds none.
TEST(DamagedArchive, TableOffsetBeyondTheEnd) {
  const std::string past_end = "../in.ykc: the entry table runs past the end of the file; 0 of its 1 entries are inside it\n";
  const std::string other_kind = "../in.ykc may not be an archive of this kind: its entry table lies wholly outside it\n";
  const std::string cut_short = "../in.ykc looks cut short: its header is sound, but the file ends before its entry table\n";
  archive_writer archive;
  archive.add("a.txt", "alpha");
  const auto size = static_cast<std::uint32_t>(archive.build().size());
  const struct {
    std::uint32_t offset, length;
    std::string err;
  } cases[] = {
      {size, 20, past_end + cut_short},
      {0xFFFFFFEC, 20, past_end + cut_short},  // its end just at 4 GiB
      {0xFFFFFFF0, 20, past_end + other_kind},  // its end past 4 GiB
      {size, 21, past_end + other_kind},        // no whole number of records
      {size, 39, past_end + other_kind},
      {size - 1, 20, past_end},
  };
  for (const auto& c : cases) {
    archive.table_offset(c.offset).table_length(c.length);
    sandbox box;
    const result r = box.run(archive.build());
    EXPECT_EQ(r.status, 1) << c.offset << "+" << c.length;
    EXPECT_EQ(r.err, c.err) << c.offset << "+" << c.length;
    EXPECT_EQ(r.files, tree{}) << c.offset << "+" << c.length;
  }
}

TEST(DamagedArchive, EntriesOutsideTheFileAreSkippedAndTheWalkGoesOn) {
  archive_writer archive;
  const auto name = archive.put(std::string("x.txt\0", 6));
  const auto data = archive.put("data");
  archive.add_record({0xFFFFFFF0, 0x20, data, 4});  // name range wraps 32 bits
  archive.add_record({name, 0x7FFFFFFF, data, 4});  // name runs past the end
  archive.add_record({name, 6, 0xFFFFFFFF, 1});     // data range wraps 32 bits
  archive.add_record({name, 6, data, 0xFFFFFFFF});  // data far larger than the file
  archive.add_record({name, 6, data, 4});
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Skipped entry 0: name lies outside the archive\n"
            "Skipped entry 1: name lies outside the archive\n"
            "Skipped entry 2 (x.txt): data lies outside the archive\n"
            "Skipped entry 3 (x.txt): data lies outside the archive\n");
  EXPECT_EQ(r.files, (tree{{"x.txt", "data"}}));
}

// A name and its zero fit in 4096 bytes; a name with no zero among them is
// too long.
TEST(DamagedArchive, NameAtAndPastTheLongestThereIsRoom) {
  // 4095 bytes: twenty directories and a file name of 255 bytes, as long
  // as a component may be.
  std::string longest;
  tree expected;
  for (int i = 0; i < 19; ++i) {
    longest += std::string(200, static_cast<char>('a' + i)) + "\\";
    expected[shown_tree_path(longest)] = "";
  }
  longest += std::string(20, 'y') + "\\";
  expected[shown_tree_path(longest)] = "";
  longest += std::string(255, 'z');
  ASSERT_EQ(longest.size(), 4095u);
  expected[shown_tree_path(longest)] = "longest";
  expected["short.txt"] = "fine";

  archive_writer archive;
  // Wine turns the path into a host path longer than the host takes.
  if (target_windows) {
    longest = "longest.txt";
    expected = {{"longest.txt", "longest"}, {"short.txt", "fine"}};
  }
  archive.add(longest, "longest");                        // its zero counted: 4096 bytes
  archive.add(std::string(4096, 'n'), "no zero", false);  // 4096 bytes, the zero after them
  archive.add(std::string(5000, 'n'), "far too long");
  // A zero within the first 4095 bytes still ends the name.
  std::string padded = "short.txt";
  padded.resize(5000, '\0');
  archive.add(padded, "fine", false);
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Skipped entry 1: name is longer than 4095 bytes\n"
            "Skipped entry 2: name is longer than 4095 bytes\n");
  EXPECT_EQ(r.files, expected);
}

TEST(DamagedArchive, DirectoryThatCannotBeMadeStopsTheRun) {
  archive_writer archive;
  archive.add("a", "file").add("a\\b", "needs a directory a").add("c", "never written");
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not create directory a (File exists)\n");
  EXPECT_EQ(r.files, (tree{{"a", "file"}}));
}

// A write that fails (here past the largest file the run may write) stops
// the run; the old file of that name stays as it was, and nothing is left
// of the new one.
TEST(DamagedArchive, FailedWriteStopsTheRunAndKeepsTheOldFile) {
  archive_writer archive;
  archive.add("first.txt", "kept").add("full.bin", std::string(300000, 'z')).add("last.txt", "never written");
  sandbox box;
  write_file(box.work() + "/full.bin", "the old contents");
  box.limit_file_size(100000);
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not write full.bin (" + file_too_large + ")\n");
  EXPECT_EQ(r.files, (tree{{"first.txt", "kept"}, {"full.bin", "the old contents"}}));
}

}  // namespace
}  // namespace pelorin::e2e
