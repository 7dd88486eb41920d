#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

TEST(CommandLine, WrongArgumentCountPrintsBannerAndUsage) {
  const std::vector<std::vector<std::string>> arg_lists = {{}, {"a.ykc", "b.ykc"}, {"a", "b", "c"}};
  for (const auto& args : arg_lists) {
    sandbox box;
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 255);
    if (target_windows) {
      // The program's name as Windows gives it.
      EXPECT_EQ(r.err.rfind("pelorin v1.1 by tolvar\n\nusage: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("pelorin.exe <input.ykc|input.dat>\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, std::string("pelorin v1.1 by tolvar\n\nusage: ") + PELORIN_EXE + " <input.ykc|input.dat>\n");
    }
    EXPECT_EQ(r.files, tree{});
  }
}

TEST(CommandLine, ArchiveThatCannotBeOpened) {
  sandbox box;
  const result r = box.run_args({"missing.ykc"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not open missing.ykc (No such file or directory)\n");
  EXPECT_EQ(r.files, tree{});
}

TEST(CommandLine, ArchiveSuffixIsNotExamined) {
  sandbox box;
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  write_file(box.root() + "/archive.bin", archive.build());
  const result r = box.run_args({"../archive.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"a.txt", "alpha"}}));
}

// The archive in examples/ comes out as the README says.
TEST(CommandLine, SampleArchive) {
  sandbox box;
  result r = box.run_args({PELORIN_SAMPLE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : r.files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bg/", "bg/sky.png", "cg/", "cg/title.png", "cg/title_m.bmp",
                                             "empty.dat", "readme.txt", "script/", "script/start.txt", "表/",
                                             "表/ソフト.txt"}));
  EXPECT_EQ(r.files["bg/sky.png"].substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r.files["cg/title.png"].substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r.files["cg/title_m.bmp"].substr(0, 2), "BM");
  EXPECT_EQ(r.files["empty.dat"], "");
  EXPECT_EQ(r.files["表/ソフト.txt"], "Shift-JIS name\n");
}

}  // namespace
}  // namespace pelorin::e2e
