// The one walk, through a consumer that records what it is handed: what
// extraction gives each entry (its kind, its outputs and their bytes, the
// reasons it was skipped), with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "plan/planner.h"
#include "tests/support/archive_writer.h"

namespace pelorin {
namespace {

// Every event of the walk, as one line of text each.
class recording_consumer : public walk_consumer {
 public:
  void on_table(std::uint64_t entries) override { events.push_back("table " + std::to_string(entries)); }
  void on_message(std::string message, bool damage) override {
    events.push_back((damage ? "damage " : "note ") + message.substr(0, message.size() - 1));
  }
  void on_output(write_job job) override {
    events.push_back("output " + shown(job.path) + " " + std::to_string(job.source) + "+" + std::to_string(job.size) +
                     (job.patches.count ? " patched" : ""));
  }
  void on_entry(const entry_report& entry) override {
    static const char* const kinds[] = {"plain", "png", "container", "skipped"};
    std::string line = "entry " + std::to_string(entry.index) + " " + kinds[static_cast<int>(entry.kind)];
    for (const std::string& reason : entry.skip_reasons) line += " (" + reason + ")";
    events.push_back(line);
  }
  void on_stop(std::string message) override { events.push_back("stop " + message); }
  bool wants_reports() const override { return true; }

  static std::string shown(const platform::host_string& path) {
    std::string out = platform::to_utf8(path);
    backslashes_to_slashes(out);
    return out;
  }

  std::vector<std::string> events;
};

std::vector<std::string> walked(const testing::archive_writer& writer, const plan_options& options = {}) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("pelorin-walk-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ykc");
  EXPECT_TRUE(writer.write(file.string()));
  recording_consumer consumer;
  {
    // Closed before it is removed: Windows removes no file that is open.
    archive_source archive;
    EXPECT_EQ(open_archive(platform::from_utf8(file.string()), archive), 0);
    entry_table table;
    EXPECT_EQ(read_entry_table(archive, table), 0);
    walk_archive(archive, table, consumer, options);
  }
  std::filesystem::remove(file);
  return consumer.events;
}

TEST(Walk, EachEntryAsExtractionGivesItInTableOrder) {
  testing::archive_writer writer;
  writer.add("readme.txt", "hello")                                                  // data at 35
      .add("bg\\sky.ykg", "\x89GNP\r\n\x1a\n")                                       // 51
      .add("cg\\title.ykg", testing::make_container("\x89GNPabcd", "BM12345678"))  // 72
      .add("a\\..\\b", "x")
      .add("\\moo", "m");
  const std::vector<std::string> expected = {
      "table 5",
      "output readme.txt 35+5",
      "entry 0 plain",
      "output bg/sky.png 51+8 patched",
      "entry 1 png",
      "output cg/title.png 128+8 patched",
      "output cg/title_m.bmp 136+10",
      "entry 2 container",
      "damage Skipped entry 3 (a\\..\\b): name has a .. component",
      "entry 3 skipped (name has a .. component)",
      "note Entry 4 (\\moo) has an absolute name, written as moo",
      "output moo 159+1",
      "entry 4 plain",
  };
  EXPECT_EQ(walked(writer), expected);
}

// The filter chooses what is handed on (a container's second image here
// has no known signature, so no suffix); an entry whose data cannot be
// read is reported with its reason, and the walk goes on.
TEST(Walk, TheFilterChoosesAndDamageIsReportedWithItsReason) {
  testing::archive_writer writer;
  writer.add("readme.txt", "hello").add("cg\\title.ykg", testing::make_container("ab", "cd"));
  writer.add_record({0, 4, 0xFFFFFF00u, 16});  // its name is the header's first bytes, its data far past the end
  plan_options only_cg;
  only_cg.filter = entry_filter({"cg/**"}, {});
  const std::vector<std::string> expected = {
      "table 3",
      "output cg/title.ykg 109+2",
      "output cg/title_m 111+2",
      "entry 1 container",
  };
  EXPECT_EQ(walked(writer, only_cg), expected);
  const std::vector<std::string> all = walked(writer);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], "damage Skipped entry 2: data lies outside the archive");
  EXPECT_EQ(all[7], "entry 2 skipped (data lies outside the archive)");
}

}  // namespace
}  // namespace pelorin
