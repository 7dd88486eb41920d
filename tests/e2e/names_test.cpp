#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

struct name_case {
  std::string name;
  tree files;
  std::string err;
  int status;
};

std::string absolute(const std::string& name, const std::string& written_as) {
  return "Entry 0 (" + name + ") has an absolute name, written as " + shown_path(written_as) + "\n";
}
std::string climbs(const std::string& name) { return "Skipped entry 0 (" + name + "): name has a .. component\n"; }

// Whatever an entry's name says, its output lands inside the current directory.
TEST(UnsafeNames, StayInsideTheCurrentDirectory) {
  const tree moo = {{"moo", "data"}};
  const name_case cases[] = {
      {"/moo", moo, absolute("/moo", "moo"), 0},
      {"//moo", moo, absolute("//moo", "moo"), 0},
      {"\\moo", moo, absolute("\\moo", "moo"), 0},
      {"C:moo", moo, absolute("C:moo", "moo"), 0},
      {"C:\\moo", moo, absolute("C:\\moo", "moo"), 0},
      {"c:\\moo", moo, absolute("c:\\moo", "moo"), 0},
      // '?' and ':' are no characters of a Windows file name.
      target_windows ? name_case{"\\\\?\\C:\\moo",
                                 {{"%3F/", ""}, {"%3F/C%3A/", ""}, {"%3F/C%3A/moo", "data"}},
                                 absolute("\\\\?\\C:\\moo", "%3F/C%3A/moo"),
                                 0}
                     : name_case{"\\\\?\\C:\\moo",
                                 {{"?/", ""}, {"?/C:/", ""}, {"?/C:/moo", "data"}},
                                 absolute("\\\\?\\C:\\moo", "?/C:/moo"),
                                 0},
      {"\\\\server\\share\\moo",
       {{"server/", ""}, {"server/share/", ""}, {"server/share/moo", "data"}},
       absolute("\\\\server\\share\\moo", "server/share/moo"),
       0},
      {"../moo", {}, climbs("../moo"), 1},
      {"..\\moo", {}, climbs("..\\moo"), 1},
      {"tmp/../../moo", {}, climbs("tmp/../../moo"), 1},
      {"a\\..\\..\\moo", {}, climbs("a\\..\\..\\moo"), 1},
      {"", {}, "Skipped entry 0: name is empty\n", 1},
      {".", {}, "Skipped entry 0 (.): name does not end in a file name\n", 1},
      {"dir\\", {}, "Skipped entry 0 (dir\\): name does not end in a file name\n", 1},
      // After a lead byte 0x2F and 0x5C are no separators: ".." is part of
      // one component, and a separator byte left alone is escaped.
      // Windows drops a trailing dot, so it is escaped there.
      {"\x81/..", {{target_windows ? "%81%2F.%2E" : "%81%2F..", "data"}}, "", 0},
      {"\x81\\..\\moo",
       target_windows ? tree{{"―.%2E/", ""}, {"―.%2E/moo", "data"}} : tree{{"―../", ""}, {"―../moo", "data"}},
       "",
       0},
      // The only separators are trail bytes: one file.
      {"\x95\x5C\x83\x5C", {{"表ソ", "data"}}, "", 0},
  };
  for (const name_case& c : cases) {
    sandbox box;
    testing::archive_writer archive;
    archive.add(c.name, "data");
    const result r = box.run(archive.build());
    EXPECT_EQ(r.files, c.files) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(UnsafeNames, AbsolutePathIntoAnotherDirectoryIsWrittenBelowTheCurrentOne) {
  // The sandbox checks that nothing beside the working directory changed.
  sandbox box;
  const std::string target = box.root() + "/escaped";
  testing::archive_writer archive;
  archive.add(target, "data");
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files.at(target.substr(1)), "data");
  EXPECT_EQ(r.err, absolute(target, target.substr(1)));
}

// DEL (0x7F) is a control character: every message and every path printed
// shows it escaped. After a lead byte it is no trail byte: the lead byte
// stands alone.
TEST(UnsafeNames, DelIsEscapedWhereverANameIsPrinted) {
  sandbox box;
  testing::archive_writer archive;
  archive.add("/a\x7F.txt", "absolute").add("..\\\x7F", "climbs").add("\x81\x7F.txt", "lead").add("k\x7F", "new");
  write_file(box.root() + "/del.ykc", archive.build());
  write_file(box.work() + "/k\x7F", "kept");
  const result r = box.run_args({"-v", "-k", "../del.ykc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\\x7F.txt\n%81\\x7F.txt\n");
  EXPECT_EQ(hide_time(r.err), absolute("/a\\x7F.txt", "a\\x7F.txt") +
                                  "Skipped entry 1 (..\\\\x7F): name has a .. component\n" +
                                  "Kept the existing k\\x7F\n" +
                                  "pelorin: kept 1 file that stood already, replacing none\n" +
                                  "2 files written (12 bytes) in T s\n");
  EXPECT_EQ(r.files, (tree{{"a\x7F.txt", "absolute"}, {"%81\x7F.txt", "lead"}, {"k\x7F", "kept"}}));
}

TEST(UnsafeNames, MessagesEscapeControlBytes) {
  sandbox box;
  testing::archive_writer archive;
  archive.add("..\\\x1b]0;owned\x07", "data");
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, climbs("..\\\\x1B]0;owned\\x07"));
  EXPECT_EQ(r.files, tree{});
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

// An entry whose data is the whole archive, read as an image container that
// the archive's own header starts: its image is the archive header.
TEST(HostileArchive, ContainerImagePointingAtTheArchiveHeader) {
  testing::archive_writer archive;
  archive.header_bytes("YKG000");
  std::string fields;  // the container fields at offsets 40..55 of the file
  testing::put_u32le(fields, 0);
  testing::put_u32le(fields, 24);
  testing::put_u32le(fields, 0);
  testing::put_u32le(fields, 0);
  archive.put(std::string(16, '\0') + fields);
  const auto name = archive.put(std::string("self.ykg\0", 9));
  archive.add_record({name, 9, 0, 80});
  const std::string bytes = archive.build();
  sandbox box;
  const result r = box.run(bytes);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"self.ykg", bytes.substr(0, 24)}}));
}

TEST(HostileArchive, RecordsThatAllPointAtOneRange) {
  testing::archive_writer archive;
  const auto name = archive.put(std::string("cg\\x.ykg\0", 9));
  const auto data = archive.put(testing::make_container("\x89GNP-one", "\x89GNP-two"));
  for (int i = 0; i < 100; ++i) archive.add_record({name, 9, data, 56 + 16});
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"cg/", ""}, {"cg/x.png", "\x89PNG-one"}, {"cg/x_m.png", "\x89PNG-two"}}));
}

}  // namespace
}  // namespace pelorin::e2e
