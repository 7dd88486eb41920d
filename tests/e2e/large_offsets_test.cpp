/*
 * Builds an archive a little over 4 GiB straight through a file descriptor, extracts it and
 * compares the resulting tree. The file is first stretched to full size, then only the header,
 * names, data and table are written at chosen offsets, leaving holes between. Each record is
 * encoded from the same values that placed its bytes, so table and contents agree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

void put_at(int fd, std::uint64_t at, const std::string& bytes) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
}

// Entries beyond 2^31 and near 2^32 of an archive larger than 4 GiB, made as
// a sparse file that costs almost no disk.
TEST(LargeOffsets, EntriesBeyondTwoAndFourGiB) {
  sandbox box;
  const std::string path = box.root() + "/in.ykc";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::uint64_t file_size = 0x100000100ull;  // 4 GiB and 256 bytes
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(file_size)), 0);

  struct placed {
    std::uint32_t name_at;
    std::string name;
    std::uint32_t data_at;
    std::string data;
  };
  // Placed at 0xFFFFFFF8, its first 8 bytes lie below 4 GiB and the other 24 above, so the start
  // fits 32 bits but the end, 0x100000018, does not.
  const std::string crossing = std::string(16, 'a') + std::string(16, 'b');  // runs over the 4 GiB mark
  const placed entries[] = {
      {0x80000000u, "high.bin", 0x80000100u, "above 2^31"},
      {0xFFFFFF00u, "top\\crossing.bin", 0xFFFFFFF8u, crossing},
      {0xC0000000u, "cg\\far.ykg", 0xC0000100u, testing::make_container(disguised_png("far"), bmp_bytes())},
  };
  // Three 20-byte records from 0xFFFFFF80 end at 0xFFFFFFBC, short of the crossing data.
  put_at(fd, 0, testing::encode_header(0xFFFFFF80u, 3 * 20));  // the table, too, lies high
  std::string table;
  for (const placed& e : entries) {
    put_at(fd, e.name_at, e.name + '\0');
    put_at(fd, e.data_at, e.data);
    // The stored name length counts the terminating zero written above.
    table += testing::encode_record({e.name_at, static_cast<std::uint32_t>(e.name.size() + 1), e.data_at,
                                     static_cast<std::uint32_t>(e.data.size())});
  }
  put_at(fd, 0xFFFFFF80u, table);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  // st_blocks counts 512-byte units actually allocated, so holes add nothing where they are
  // supported.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (64u << 20)) {
    GTEST_SKIP() << "this file system has no sparse files; a 4 GiB archive would be written in full";
  }

  const result r = box.run_args({archive_arg});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"high.bin", "above 2^31"},
                           {"top/", ""},
                           {"top/crossing.bin", crossing},
                           {"cg/", ""},
                           {"cg/far.png", png_bytes("far")},
                           {"cg/far_m.bmp", bmp_bytes()}}));
}

}  // namespace
}  // namespace pelorin::e2e
