// The entry table of an archive being written: every record as stored, in
// pieces, and a range that lay outside kept outside however the archive
// grew.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/table_out.h"

namespace pelorin {
namespace {

TEST(TableOut, RecordsAsStoredWithRangesThatLayOutsideKeptOutside) {
  const std::uint64_t final_size = 1000;
  std::vector<record_out> records = {
      {24, 5, 29, 10, 0xAABBCCDDu},                 // inside, as it is
      {900, 50, 950, 50, 0, true, true},            // lay outside, now inside: moved past the end
      {990, 20, 2000, 5, 7, true, true},            // outside already: as it is
      {30, 0, 40, 0, 0, false, true},               // no bytes that lay outside: an empty range lies inside, so moved
  };
  std::string table;
  std::vector<std::size_t> pieces;
  encode_table(records, final_size, 2 * archive_layout::record_size,
               [&](const unsigned char* bytes, std::size_t size) {
                 table.append(reinterpret_cast<const char*>(bytes), size);
                 pieces.push_back(size);
               });
  ASSERT_EQ(table.size(), records.size() * archive_layout::record_size);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{40, 40, 0}));
  const auto record = [&](std::size_t i) {
    return parse_entry_record(reinterpret_cast<const unsigned char*>(table.data()) + i * archive_layout::record_size);
  };
  const auto unused = [&](std::size_t i) {
    return load_u32le(reinterpret_cast<const unsigned char*>(table.data()) + i * archive_layout::record_size +
                      archive_layout::unused_at);
  };
  EXPECT_EQ(record(0).name_offset, 24u);
  EXPECT_EQ(record(0).data_length, 10u);
  EXPECT_EQ(unused(0), 0xAABBCCDDu);
  EXPECT_EQ(record(1).name_offset, offset_outside);
  EXPECT_EQ(record(1).data_offset, offset_outside);
  EXPECT_EQ(record(1).name_length, 50u);
  EXPECT_EQ(record(2).name_offset, 990u);  // 990 + 20 passes 1000
  EXPECT_EQ(record(2).data_offset, 2000u);
  EXPECT_EQ(unused(2), 7u);
  EXPECT_EQ(record(3).data_offset, offset_outside);  // an empty range at 40 lies inside
}

}  // namespace
}  // namespace pelorin
