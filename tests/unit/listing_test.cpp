// The sizes a listing for people shows: bytes up to 1023, then one decimal
// of the largest unit that keeps the number under 1024 as rounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "modes/listing.h"

namespace pelorin {
namespace {

TEST(ListingTable, ReadableSizes) {
  const struct {
    std::uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {2396, "2.3 KiB"},
      {1048575, "1.0 MiB"},  // not "1024.0 KiB"
      {1048576, "1.0 MiB"},
      {(std::uint64_t{1} << 30) * 3 / 2, "1.5 GiB"},
      {std::uint64_t{1} << 42, "4.0 TiB"},
      {std::uint64_t{1} << 52, "4096.0 TiB"},  // no unit past the last
  };
  for (const auto& c : cases) EXPECT_EQ(readable_size(c.bytes), c.shown) << c.bytes;
}

}  // namespace
}  // namespace pelorin
