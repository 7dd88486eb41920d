#include "plan/path_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pelorin {
namespace {

// Keys that meet at one slot (the same top bits), the key that marks an
// empty slot (0, kept as 1, which it then shares a record with), keys at the
// table's last slot, and a file and a directory of one key: each keeps what
// was recorded of it.
TEST(PathTable, KeepsEachKeyApart) {
  const std::uint64_t keys[] = {0, 2, 3, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFF00000000u, 0xFFFFFFFF00000001u,
                                0x1234567800000000u, 0x1234567800000001u, 0x12345678FFFFFFFFu};
  path_table table;
  table.expect(4);
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < std::size(keys); ++i) {
    EXPECT_FALSE(table.find_file(keys[i], index)) << i;
    table.set_file(keys[i], i * 3);
    if (i % 2 == 0) table.add_directory(keys[i]);
  }
  table.set_file(keys[2], 7);  // the last output at a path is the one kept
  for (std::uint32_t i = 0; i < std::size(keys); ++i) {
    ASSERT_TRUE(table.find_file(keys[i], index)) << i;
    EXPECT_EQ(index, i == 2 ? 7u : i * 3) << i;
    EXPECT_EQ(table.has_directory(keys[i]), i % 2 == 0) << i;
  }
  // A directory alone is no file.
  table.add_directory(42);
  EXPECT_FALSE(table.find_file(42, index));
  EXPECT_TRUE(table.has_directory(42));
}

// Far more paths than it was told to expect, the first at index 0.
TEST(PathTable, GrowsPastWhatItExpected) {
  path_table table;
  table.expect(10);
  // Top halves spread over the table (no product here wraps), bottom halves
  // apart.
  const auto key = [](std::uint32_t i) { return (std::uint64_t{i} * 85899 % 4294967291u) << 32 | i; };
  for (std::uint32_t i = 0; i < 50000; ++i) table.set_file(key(i), i);
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < 50000; ++i) {
    ASSERT_TRUE(table.find_file(key(i), index)) << i;
    ASSERT_EQ(index, i);
  }
  EXPECT_FALSE(table.find_file(key(50000), index));
}

}  // namespace
}  // namespace pelorin
