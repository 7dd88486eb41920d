#include "archive/archive_file.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// A file of random bytes, removed at the end.
struct random_file {
  explicit random_file(std::size_t size) : bytes(size) {
    std::mt19937 random(7);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    path = std::filesystem::temp_directory_path() /
           ("pelorin-reader-" + std::to_string(std::random_device{}()) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  ~random_file() { std::filesystem::remove(path); }
  std::vector<unsigned char> bytes;
  std::filesystem::path path;
};

// Reads that go forward in small steps, jump about, start inside the
// window and end past it, or are larger than it, all give the file's bytes;
// a read past the end says the file shrank.
TEST(ArchiveReader, EveryReadGivesTheFilesBytes) {
  const random_file file(3 << 20);
  archive_source archive;
#if defined(_WIN32)
  ASSERT_EQ(open_archive(file.path.wstring(), archive), 0);
#else
  ASSERT_EQ(open_archive(file.path.string(), archive), 0);
#endif
  archive_reader reader(archive);
  std::mt19937 random(20261223);
  const std::uint64_t size = file.bytes.size();
  std::uint64_t at = 0;
  std::vector<unsigned char> got;
  // At most 50,000 reads, one in 128 of them large, so that emulated runs
  // stay quick whatever PELORIN_RANDOM_CASES says.
  const unsigned cases = std::min(testing::random_cases(20000), 50000u);
  for (unsigned n = 0; n < cases; ++n) {
    const unsigned how = random() % 16;
    std::size_t length = random() % 64;
    if (how == 0) at = random() % (size + 16);                   // anywhere, the end and past it too
    if (how == 1) length = 4096 + random() % 8192;               // more than a page
    if (how == 2 && n % 8 == 0) length = (256 << 10) + random() % (1 << 20);  // more than the window takes
    if (how == 3 && at >= 100) at -= random() % 100;             // a step back
    got.assign(length + 1, 0xEE);
    const int err = reader.read(at, got.data(), length);
    if (at + length > size) {
      EXPECT_EQ(err, platform::error_file_shrank) << at << "+" << length;
    } else {
      ASSERT_EQ(err, 0) << at << "+" << length;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length),
                             file.bytes.begin() + static_cast<std::ptrdiff_t>(at)))
          << at << "+" << length;
      EXPECT_EQ(got[length], 0xEE) << "written past the read";
    }
    at = at + length + random() % 64 <= size ? at + length + random() % 64 : 0;
  }
}

}  // namespace
}  // namespace pelorin
