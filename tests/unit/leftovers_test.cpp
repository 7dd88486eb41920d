// The files that systems and editors leave: each row of the table, on the
// names it must take and those beside it that it must not, and which
// patterns name such a file exactly.
#include <gtest/gtest.h>

#include "plan/leftovers.h"

namespace pelorin {
namespace {

TEST(Leftovers, TheTable) {
  const struct {
    const char* path;
    bool leftover;
  } cases[] = {
      {"Thumbs.db", true}, {"cg/thumbs.db", true}, {"THUMBS.DB", true}, {"Thumbs.db.txt", false},
      {"ehthumbs.db", true}, {"desktop.ini", true}, {"cg/Desktop.ini", true}, {"mydesktop.ini", false},
      {".DS_Store", true}, {"bg/.ds_store", true},
      {"._sky.png", true}, {"bg/._sky.png", true}, {"._", false}, {"a._b", false},
      {"__MACOSX/bg/._sky.png", true}, {"__MACOSX/readme.txt", true}, {"cg/__macosx/a.png", true},
      {"__MACOSX.txt", false},
      {".Spotlight-V100/Store-V2/x", true}, {".Trashes/501/a.png", true}, {".fseventsd/0001", true},
      {"System Volume Information/IndexerVolumeGuid", true}, {"$RECYCLE.BIN/S-1-5/a.png", true},
      {"$Recycle.Bin/desktop.ini", true},
      {"notes.txt~", true}, {"~", false},
      {"#start.txt#", true}, {"script/#start.txt#", true}, {"#", false}, {"##", false}, {"#start.txt", false},
      {".#start.txt", true}, {".#", false},
      {".start.txt.swp", true}, {".start.txt.swo", true}, {".start.txt.swx", true}, {"script/start.swp", true},
      {".swp", false}, {"start.swpx", false},
      {"4913", true}, {"script/4913", true}, {"49130", false},
      {".~lock.table.ods#", true}, {".~lock.#", false}, {".~lock.table.ods", false},
      {"~$report.docx", true}, {"~$", false},
      {".nfs000000000123", true},
      // A name of the table as a folder only where the row is one.
      {"Thumbs.db/a.png", false}, {"4913/a.txt", false}, {"notes~/a.txt", false},
      {"readme.txt", false}, {"bg/sky.png", false}, {"表/ソフト.txt", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_leftover(c.path), c.leftover) << c.path;
  // Every row takes its own example.
  for (const leftover_row& row : leftover_table()) {
    const std::string name =
        row.how == leftover_row::match::exact ? std::string(row.first)
        : row.how == leftover_row::match::prefix ? std::string(row.first) + "x"
        : row.how == leftover_row::match::suffix ? "x" + std::string(row.first)
                                                 : std::string(row.first) + "x" + row.second;
    EXPECT_TRUE(is_leftover(row.folder ? name + "/a.txt" : "cg/" + name)) << name;
  }
}

// Only a pattern with no wildcard names a leftover: a broad one does not.
TEST(Leftovers, APatternThatNamesOneExactly) {
  const struct {
    const char* pattern;
    const char* path;
    bool ignore_case;
    bool named;
  } cases[] = {
      {"Thumbs.db", "cg/Thumbs.db", false, true},
      {"cg/Thumbs.db", "cg/Thumbs.db", false, true},
      {"/Thumbs.db", "cg/Thumbs.db", false, false},
      {"thumbs.db", "cg/Thumbs.db", false, false},
      {"thumbs.db", "cg/Thumbs.db", true, true},
      {"__MACOSX/bg/._sky.png", "__MACOSX/bg/._sky.png", false, true},
      {"__MACOSX", "__MACOSX/bg/._sky.png", false, false},
      {"cg/**", "cg/Thumbs.db", false, false},
      {"*.db", "cg/Thumbs.db", false, false},
      {"Thumbs.d?", "cg/Thumbs.db", false, false},
      {"cg", "cg/Thumbs.db", false, false},
      {"cg\\Thumbs.db", "cg/Thumbs.db", false, true},
      {"Thumbs.db/", "cg/Thumbs.db", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_exactly(c.pattern, c.path, c.ignore_case), c.named) << c.pattern << " " << c.path;
  }
}

}  // namespace
}  // namespace pelorin
