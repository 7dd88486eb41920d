#include "plan/path_table.h"
#include "base/siphash.h"
#include "platform/random.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pelorin {
namespace {

std::string numbered_path(std::uint32_t i) {
  char path[64];
  std::snprintf(path, sizeof path, "s%05u/e%07u.dat", i / 100, i);
  return path;
}

// One of `names` directories, one of eight files in it; built by appending,
// where GCC 12's cross builds warn wrongly of an overlapping copy.
std::string random_path(std::mt19937& random, std::uint32_t names) {
  std::string path = "d";
  path += std::to_string(random() % names);
  path += '/';
  path += std::to_string(random() % 8);
  return path;
}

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

// SipHash-2-4 as its authors give it: their key 00 01 ... 0F, and messages
// of the bytes 00 01 02 ... of each length; one block and a part of one,
// the same on every host, 32-bit and big-endian ones included.
TEST(PathKey, IsSipHashOfThePath) {
  siphash_key key{};
  for (int i = 0; i < 16; ++i) key[i / 8] |= std::uint64_t(i) << (8 * (i % 8));
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } vectors[] = {{0, 0x726FDB47DD0E0E31u}, {1, 0x74F839C593DC67FDu}, {15, 0xA129CA6149BE45E5u},
                 {63, 0x958A324CEB064572u}};
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  for (const auto& v : vectors) EXPECT_EQ(siphash24(key, bytes.data(), v.length), v.hash) << v.length;
  // Zero bytes count: a path is not the same path padded.
  EXPECT_NE(path_key(std::string_view("ab\0", 3)), path_key("ab"));
}

// The key is drawn for each run from the host's random source, so that no
// name can be chosen to meet another in a table: two draws differ.
TEST(PathKey, KeyIsDrawnForEachRun) {
  const auto first = platform::random_key();
  const auto second = platform::random_key();
  EXPECT_NE(first, second);
  EXPECT_NE(first, (siphash_key{}));
}

// Paths that differ in one character, as an archive's do, give keys whose
// upper halves (where the table takes its slot) spread evenly, and no two
// share a key.
TEST(PathKey, SpreadsNumberedPathsOverTheUpperHalf) {
  const std::uint32_t count = 100000;
  std::array<std::uint32_t, 256> buckets{};
  std::unordered_set<std::uint64_t> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t key = path_key(numbered_path(i));
    ++buckets[key >> 56];
    EXPECT_TRUE(seen.insert(key).second) << numbered_path(i);
  }
  // 390.6 a bucket on average; a fair hash stays well within a quarter.
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    EXPECT_GT(buckets[b], 290u) << b;
    EXPECT_LT(buckets[b], 490u) << b;
  }
}

// Far more paths than it was told to expect, the first at index 0, keyed as
// the plan keys them.
TEST(PathTable, GrowsPastWhatItExpected) {
  path_table table;
  table.expect(10);
  for (std::uint32_t i = 0; i < 50000; ++i) table.set_file(path_key(numbered_path(i)), i);
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < 50000; ++i) {
    ASSERT_TRUE(table.find_file(path_key(numbered_path(i)), index)) << i;
    ASSERT_EQ(index, i);
  }
  EXPECT_FALSE(table.find_file(path_key(numbered_path(50000)), index));
}

// Random paths, files and directories recorded in a random order: the table
// answers as a map of the paths themselves does.
TEST(PathTable, AnswersAsAMapOfThePathsDoes) {
  std::mt19937 random(20261223);
  std::unordered_map<std::string, std::uint32_t> files;
  std::unordered_set<std::string> directories;
  path_table table;
  const std::uint32_t operations = testing::random_cases(20000);
  for (std::uint32_t i = 0; i < operations; ++i) {
    // A few hundred names at first, so that many come again; more later.
    const std::string path = random_path(random, 64 + i / 4);
    const std::uint64_t key = path_key(path);
    if (random() % 3 == 0) {
      table.add_directory(key);
      directories.insert(path);
    } else {
      table.set_file(key, i);
      files[path] = i;
    }
    const std::string probe = random_path(random, 64 + i / 4);
    std::uint32_t index = 0;
    const auto file = files.find(probe);
    ASSERT_EQ(table.find_file(path_key(probe), index), file != files.end()) << probe;
    if (file != files.end()) {
      ASSERT_EQ(index, file->second) << probe;
    }
    ASSERT_EQ(table.has_directory(path_key(probe)), directories.count(probe) != 0) << probe;
  }
}

}  // namespace
}  // namespace pelorin
