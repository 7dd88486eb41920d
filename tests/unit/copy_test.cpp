#include "platform/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// A directory of its own, removed at the end, with a source file of `size`
// bytes in it.
class CopyRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: two test runs at once on one machine must
    // not share it.
    dir_ = fs::temp_directory_path() / (std::string("pelorin-copy-test-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                        std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < source_size; ++i) bytes_ += static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::ofstream(dir_ / "source", std::ios::binary) << bytes_;
    ASSERT_EQ(platform::file::open_archive((dir_ / "source").native(), source_), 0);
    ASSERT_EQ(platform::directory::open_destination(dir_.native(), destination_), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // What the copy made, once its file is put in place as `name`.
  std::string made(platform::file& out, platform::host_string& temporary, const char* name) {
    EXPECT_EQ(destination_.put_in_place(out, temporary, fs::path(name).native(), false), 0);
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // More than the largest buffer holds, so that a copy through it takes
  // several rounds.
  static constexpr std::size_t source_size = (5u << 20) / 2 + 3;
  fs::path dir_;
  std::string bytes_;
  platform::file source_;
  platform::directory destination_;
};

// A small range (one read, one write) and a large one, inside the kernel
// and through the buffer, which it fills several times over: the same
// bytes.
TEST_F(CopyRange, CopiesTheRangeEveryWay) {
  struct row {
    std::uint64_t position, size;
    bool in_kernel;
  };
  const row rows[] = {{5, 100, true}, {5, 100, false}, {1, source_size - 1, true}, {1, source_size - 1, false},
                      {0, 0, true}};
  int n = 0;
  for (const row& r : rows) {
    platform::file out;
    platform::host_string temporary;
    ASSERT_EQ(destination_.create_temporary(out, temporary), 0);
    std::atomic<bool> in_kernel{r.in_kernel};
    std::vector<unsigned char> buffer;
    const platform::copy_outcome copied = platform::copy_range(source_, r.position, r.size, out, buffer, in_kernel);
    EXPECT_EQ(copied.error, 0) << n;
    const std::string name = "out" + std::to_string(n);
    EXPECT_TRUE(made(out, temporary, name.c_str()) == bytes_.substr(r.position, r.size)) << n;  // not printed: large
    ++n;
  }
}

// A source that ends before the range does blames the reading side, and a
// destination that takes no bytes the writing side, whichever way the copy
// goes.
TEST_F(CopyRange, SaysWhichSideFailed) {
  for (bool kernel : {true, false}) {
    for (std::uint64_t size : {std::uint64_t{100}, std::uint64_t{200 * 1024}}) {
      std::vector<unsigned char> buffer;
      {
        platform::file out;
        platform::host_string temporary;
        ASSERT_EQ(destination_.create_temporary(out, temporary), 0);
        std::atomic<bool> in_kernel{kernel};
        const platform::copy_outcome copied =
            platform::copy_range(source_, source_size - size / 2, size, out, buffer, in_kernel);
        EXPECT_EQ(copied.error, platform::error_file_shrank) << kernel << " " << size;
        EXPECT_TRUE(copied.reading) << kernel << " " << size;
        destination_.discard(out, temporary);
      }
      {
        platform::file read_only;
        ASSERT_EQ(platform::file::open_archive((dir_ / "source").native(), read_only), 0);
        std::atomic<bool> in_kernel{kernel};
        const platform::copy_outcome copied = platform::copy_range(source_, 0, size, read_only, buffer, in_kernel);
        EXPECT_NE(copied.error, 0) << kernel << " " << size;
        EXPECT_FALSE(copied.reading) << kernel << " " << size;
      }
      EXPECT_EQ(platform::read_range(source_, source_size - size / 2, size, buffer), platform::error_file_shrank);
      EXPECT_EQ(platform::read_range(source_, source_size - size, size, buffer), 0);
    }
  }
}

}  // namespace
}  // namespace pelorin
