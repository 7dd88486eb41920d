// The archive builder against the tests' own writer, which shares none of
// its code: the same entries give the same bytes. And what the builder does
// when a read, a write or the 32-bit offsets fail.
#include "archive/archive_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/archive_writer.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

class ArchiveBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: two test runs at once on one machine must
    // not share it.
    dir_ = fs::temp_directory_path() / (std::string("pelorin-builder-test-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                        std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(platform::directory::open_destination(dir_.native(), destination_), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A file of these bytes, open for reading.
  platform::file source(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    platform::file f;
    EXPECT_EQ(platform::file::open_archive((dir_ / name).native(), f), 0);
    return f;
  }
  // A new file to build into, and its bytes once it is in place.
  void create(platform::file& out) { ASSERT_EQ(destination_.create_temporary(out, temporary_), 0); }
  std::string made(platform::file& out) {
    const std::string name = "made" + std::to_string(made_++);
    EXPECT_EQ(destination_.put_in_place(out, temporary_, fs::path(name).native(), false), 0);
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  platform::directory destination_;
  platform::host_string temporary_;
  int made_ = 0;
};

// Names and data appended in turn, then the table: what the tests' writer
// lays out, byte for byte, whatever the entries.
TEST_F(ArchiveBuilder, GivesTheBytesOfTheTestsWriter) {
  struct entry {
    std::string name, data;
  };
  const std::string bin = std::string("\x00\x01\xFF", 3) + std::string(70000, 'b');  // past one piece of a copy
  const struct {
    const char* what;
    std::string leading;
    std::vector<entry> entries;
  } rows[] = {
      {"no entry", "", {}},
      {"one", "", {{"a.txt", "text"}}},
      {"header bytes kept", "sixteen bytes!!!", {{"a.txt", "text"}}},
      {"empty data, Shift-JIS name", "", {{"e", ""}, {"\x83\x65\x83\x58\x83\x67\\x", "x"}}},
      {"binary and large", "", {{"big.bin", bin}, {"d\\small", "s"}}},
  };
  for (const auto& row : rows) {
    testing::archive_writer expected;
    expected.header_bytes(row.leading.empty() ? std::string(16, '\0') : row.leading);
    platform::file out;
    create(out);
    {
      archive_builder builder(out);
      builder.append_header(
          std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(row.leading.data()), row.leading.size()));
      int n = 0;
      for (const entry& e : row.entries) {
        expected.add(e.name, e.data);
        const std::string file_name = "in" + std::to_string(n++);
        platform::file in = source(file_name, e.data);
        record_out r = builder.append_name(e.name);
        ASSERT_TRUE(builder.room_for(e.data.size())) << row.what;
        r.data_offset = static_cast<std::uint32_t>(builder.append_file(in, fs::path(file_name).native(), e.data.size()));
        r.data_length = static_cast<std::uint32_t>(e.data.size());
        builder.records.push_back(r);
      }
      builder.finish();
      EXPECT_FALSE(builder.failed()) << row.what;
    }
    EXPECT_EQ(made(out), expected.build()) << row.what;
  }
}

// A copy made early, on a thread of its own, and bytes laid over what is
// appended (a signature put back, the patches of an image) land where the
// plain appends would put them.
TEST_F(ArchiveBuilder, EarlyCopiesAndBytesLaidOverLandInPlace) {
  const std::string base = "0123456789abcdefghij";
  platform::file in = source("base", base);
  platform::file out;
  create(out);
  {
    archive_builder builder(out);
    builder.start_early_copy(in, fs::path("base").native(), 8);
    EXPECT_EQ(builder.early_copy_size(), 8u);
    builder.take_early_copy();
    EXPECT_EQ(builder.size(), 8u);
    EXPECT_EQ(builder.append_file(in, fs::path("base").native(), 4, "XY"), 8u);
    byte_patches patches;
    patches.count = 2;
    patches.items[0] = {1, 2, {'p', 'q'}};
    patches.items[1] = {4, 1, {'r'}};
    builder.append_patched(in, fs::path("base").native(), 10, 6, patches, "Z");
    EXPECT_EQ(builder.size(), 18u);
    EXPECT_FALSE(builder.failed());
  }
  EXPECT_EQ(made(out), "01234567XY23" "Zpqdrf");
}

// The first failure is kept, on its side, and nothing is written after
// it; offsets past 32 bits are refused before their bytes, exactly at the
// edge, and say so over any failure before.
TEST_F(ArchiveBuilder, KeepsTheFirstFailure) {
  platform::file in = source("short", "abc");
  {
    platform::file out;
    create(out);
    archive_builder builder(out);
    builder.append("0123456789", 10);
    EXPECT_TRUE(builder.room_for(largest_offset - 10));
    EXPECT_FALSE(builder.failed());
    EXPECT_FALSE(builder.room_for(largest_offset - 9));
    EXPECT_EQ(builder.failure().what, build_failure::kind::too_large);
  }
  {
    platform::file out;
    create(out);
    archive_builder builder(out);
    builder.append_from(in, fs::path("short").native(), 1, 5);  // the file ends first
    ASSERT_EQ(builder.failure().what, build_failure::kind::reading);
    EXPECT_EQ(builder.failure().error, platform::error_file_shrank);
    EXPECT_EQ(builder.failure().read_path, fs::path("short").native());
    builder.read_failed(fs::path("other").native(), EIO);
    builder.append("more", 4);
    EXPECT_EQ(builder.failure().read_path, fs::path("short").native());
    EXPECT_EQ(builder.size(), 9u);  // counted, not written
    EXPECT_FALSE(builder.room_for(largest_offset));
    EXPECT_EQ(builder.failure().what, build_failure::kind::too_large);
    builder.finish();
  }
  {
    platform::file read_only = source("read-only", "");
    archive_builder builder(read_only);
    builder.append("x", 1);
    EXPECT_EQ(builder.failure().what, build_failure::kind::writing);
    EXPECT_NE(builder.failure().error, 0);
  }
}

}  // namespace
}  // namespace pelorin
