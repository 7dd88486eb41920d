#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;
using testing::record_fields;

result extract(const archive_writer& archive) {
  sandbox box;
  return box.run(archive.build());
}

TEST(Walk, TableShorterThanOneRecordWritesNothing) {
  archive_writer archive;
  archive.add("a.txt", "alpha").table_length(19);
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, tree{});
}

TEST(Walk, PartialRecordAtTheEndOfTheTableIsIgnored) {
  archive_writer archive;
  archive.add("a.txt", "alpha").add("b.txt", "beta").table_length(45).trailer("12345");
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
}

TEST(Walk, UnexaminedHeaderAndRecordBytesChangeNothing) {
  archive_writer archive;
  archive.header_bytes("\xFF\x00YKC001\x01\x02\x03\x04\x05\x06\x07\x08\x09");
  record_fields r;
  r.name_offset = archive.put(std::string("a.txt\0", 6));
  r.name_length = 6;
  r.data_offset = archive.put("alpha");
  r.data_length = 5;
  r.unused = 0xDEADBEEF;
  archive.add_record(r);
  r.unused = 0xFFFFFFFF;
  archive.add_record(r);
  const result out = extract(archive);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.files, (tree{{"a.txt", "alpha"}}));
}

TEST(Walk, EntriesComeOutInTableOrderWhereverTheirDataLies) {
  // The data of the later entries lies earlier in the file; the same name
  // written twice ends with the later entry's bytes.
  archive_writer archive;
  const auto third = archive.put("third");
  const auto second = archive.put("second");
  const auto first = archive.put("first, and longer than the others");
  const auto name = archive.put(std::string("same.txt\0", 9));
  archive.add_record({name, 9, first, 33});
  archive.add_record({name, 9, second, 6});
  archive.add_record({name, 8, third, 5});  // the same name without its zero
  archive.add("empty.dat", "");
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"same.txt", "third"}, {"empty.dat", ""}}));
}

TEST(Walk, NameEndsAtItsFirstZeroByte) {
  archive_writer archive;
  archive.add("counted.txt", "1", true).add("uncounted.txt", "2", false);
  archive.add(std::string("cut.txt\0ignored.txt", 19), "3");
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files, (tree{{"counted.txt", "1"}, {"uncounted.txt", "2"}, {"cut.txt", "3"}}));
}

TEST(Walk, DisguisedPngIsRepairedAndRenamed) {
  archive_writer archive;
  archive.add("cg\\ev01.ykg", disguised_png());
  archive.add("noext", disguised_png("1"));
  archive.add("old.dir\\file", disguised_png("2"));
  archive.add(".hidden", disguised_png("3"));
  archive.add("true.ykg", png_bytes());
  // Three bytes are never repaired, though the byte after them is 'P'.
  const auto short_data = archive.put("\x89GNP");
  archive.add_record({archive.put(std::string("short.ykg\0", 10)), 10, short_data, 3});
  archive.add("body.ykg", "xx\x89GNPxx");  // only the first four bytes count
  archive.add("four.ykg", "\x89GNP");        // the signature and nothing after it
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"cg/", ""},
                           {"cg/ev01.png", png_bytes()},
                           {"noext.png", png_bytes("1")},
                           {"old.dir/", ""},
                           {"old.dir/file.png", png_bytes("2")},
                           {".png", png_bytes("3")},
                           {"true.ykg", png_bytes()},
                           {"short.ykg", "\x89GN"},
                           {"four.png", "\x89PNG"},
                           {"body.ykg", "xx\x89GNPxx"}}));
}

TEST(Walk, CreatesTheDirectoriesAlongEachPath) {
  archive_writer archive;
  archive.add("a\\b\\c.bin", "c").add("a/d.bin", "d").add("a\\\\e\\.\\f.bin", "f");
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files, (tree{{"a/", ""},
                           {"a/b/", ""},
                           {"a/b/c.bin", "c"},
                           {"a/d.bin", "d"},
                           {"a/e/", ""},
                           {"a/e/f.bin", "f"}}));
}

TEST(Walk, ShiftJisNamesComeOutInUtf8) {
  archive_writer archive;
  // 表 (0x95 0x5C) and ソ (0x83 0x5C) end in the byte 0x5C, which is no separator.
  archive.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "1");
  archive.add("\x83\x5C.ykg", disguised_png());
  // A byte that is no CP932 character keeps its value as %XX.
  archive.add("bad\x80name.txt", "2");
  const result r = extract(archive);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"表/", ""}, {"表/ソフト.txt", "1"}, {"ソ.png", png_bytes()}, {"bad%80name.txt", "2"}}));
}

// Large ranges are copied inside the kernel or through a buffer (chosen by
// the file system, or by PELORIN_COPY), and where the system refuses the
// in-kernel copy, through the buffer after all: each way, entries larger
// than the buffer, and repaired bytes within them, come out whole.
TEST(Walk, EveryWayOfCopyingGivesTheSameFiles) {
  std::string large;
  for (int i = 0; large.size() < 2500000; ++i) large += std::to_string(i) + ",";
  const std::string image = disguised_png(large);
  archive_writer archive;
  archive.add("large.txt", large).add("cg\\large.ykg", image);
  archive.add("cg\\both.ykg", testing::make_container(image, disguised_png("small")));
  struct copy_case {
    const char* copy;  // PELORIN_COPY, or none
    bool refused;      // copy_file_range fails with EPERM
  };
  for (const copy_case c : {copy_case{nullptr, false}, copy_case{"kernel", false}, copy_case{"kernel", true},
                            copy_case{"buffer", false}}) {
    SCOPED_TRACE(std::string(c.copy ? c.copy : "chosen") + (c.refused ? ", refused" : ""));
    sandbox box;
    if (c.copy) box.set_environment("PELORIN_COPY", c.copy);
    if (c.refused) box.refuse_kernel_copy();
    const result r = box.run(archive.build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Files over 1 MiB are read back here: the tree knows them by their size.
    const tree expected{{"large.txt", large},
                        {"cg/", ""},
                        {"cg/large.png", png_bytes(large)},
                        {"cg/both.png", png_bytes(large)},
                        {"cg/both_m.png", png_bytes("small")}};
    ASSERT_EQ(r.files.size(), expected.size());
    for (const auto& [path, bytes] : expected) {
      if (!bytes.empty()) {
        EXPECT_TRUE(read_file(box.work() + "/" + path) == bytes) << path;
      }
    }
  }
}

TEST(Walk, ExistingLongerFileIsCutAndOverwritten) {
  sandbox box;
  write_file(box.work() + "/a.txt", std::string(1000, 'x'));
  archive_writer archive;
  archive.add("a.txt", "short");
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files, (tree{{"a.txt", "short"}}));
}

TEST(Walk, FilesAndDirectoriesTakeTheirModesFromTheUmask) {
  struct mode_case {
    mode_t umask;
    mode_t file;
    mode_t directory;
  };
  std::vector<mode_case> cases = {{022, 0644, 0755}, {002, 0664, 0775}, {077, 0600, 0700}};
  // Under Wine the modes come from its server's umask, not the caller's.
  if (target_windows) cases.resize(1);
  for (const mode_case& c : cases) {
    sandbox box;
    archive_writer archive;
    archive.add("d\\a.txt", "x");
    const mode_t old = ::umask(c.umask);
    box.run(archive.build());
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((box.work() + "/d/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file) << "umask " << c.umask;
    ASSERT_EQ(::stat((box.work() + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.directory) << "umask " << c.umask;
  }
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

// Deeper than the 260 characters of a plain Windows path.
TEST(Walk, PathsLongerThan260Characters) {
  std::string name;
  std::string path;
  tree expected;
  for (int depth = 0; depth < 30; ++depth) {
    std::string component = "directory";
    component += std::to_string(depth % 10);
    name += component;
    name += '\\';
    path += component;
    path += '/';
    expected[path] = "";
  }
  name += "file.txt";
  expected[path + "file.txt"] = "deep";
  testing::archive_writer archive;
  archive.add(name, "deep");
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, expected);
}

}  // namespace
}  // namespace pelorin::e2e
