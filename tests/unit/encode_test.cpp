/*
 * Checks the byte layouts produced by the archive encoders in two ways. The first test compares
 * records, headers, table fields and container headers with byte lists written out by hand, so it
 * doesn't depend on the parsers. The second draws random values, encodes them and reads them back
 * through the parsing functions, which catches values the fixed lists don't reach. A round trip
 * alone would miss an encoder and a parser that share the same mistake, so the two tests need each
 * other.
 */
#include "archive/encode.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace pelorin {
namespace {

// Widens each byte to unsigned, so arrays of different lengths all compare with one vector type
// and expected bytes can be written as plain integers.
template <std::size_t n>
std::vector<unsigned> bytes_of(const std::array<unsigned char, n>& a) {
  return std::vector<unsigned>(a.begin(), a.end());
}

// Each field at its place, least significant byte first: a swapped field,
// a field at the wrong offset or a big-endian store shows here.
TEST(Encode, PutsEachFieldAtItsPlaceLittleEndian) {
  EXPECT_EQ(bytes_of(encode_record({0x04030201u, 0x08070605u, 0x0C0B0A09u, 0x100F0E0Du}, 0x14131211u)),
            (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  // Without a second argument the record's last four bytes are zero.
  EXPECT_EQ(bytes_of(encode_record({1, 2, 3, 4})),
            (std::vector<unsigned>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  const unsigned char leading[] = {'A', 'B', 'C'};
  // Leading bytes shorter than the space before the table fields are padded with zeros up to them.
  EXPECT_EQ(bytes_of(encode_header(leading, 0x44332211u, 0x88776655u)),
            (std::vector<unsigned>{'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // Only the bytes before the table fields are taken from `leading`.
  std::vector<unsigned char> long_leading(30, 0xEE);
  const header_bytes header = encode_header(long_leading, 1, 2);
  EXPECT_EQ(load_u32le(header.data() + archive_layout::table_offset_at), 1u);
  EXPECT_EQ(load_u32le(header.data() + archive_layout::table_length_at), 2u);
  // The last byte before the fields still comes from the leading bytes, so the cut falls exactly
  // at the table offset.
  EXPECT_EQ(header[archive_layout::table_offset_at - 1], 0xEE);
  EXPECT_EQ(bytes_of(encode_table_fields(0x44332211u, 0x88776655u)),
            (std::vector<unsigned>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));

  std::vector<unsigned> container(56, 0);
  for (int i = 0; i < 6; ++i) container[static_cast<std::size_t>(i)] = static_cast<unsigned char>("YKG000"[i]);
  // Bytes 40 to 55 hold 1 to 16: the first image's pair fills 40 to 47, the second's 48 to 55.
  // Everything between the six signature characters and byte 40 stays zero.
  for (unsigned i = 0; i < 16; ++i) container[40 + i] = i + 1;
  EXPECT_EQ(bytes_of(encode_container_header({0x04030201u, 0x08070605u}, {0x0C0B0A09u, 0x100F0E0Du})), container);
}

// Over many generated values, what is written reads back as it was, and
// setting one container image touches only that image's fields.
TEST(Encode, ReadsBackAsWritten) {
  // The fixed seed repeats the same sequence on each run, so the case number printed by a failure
  // is enough to find it again. Adding or moving a draw changes the values of all later cases.
  std::mt19937 rng(20);
  const auto u32 = [&rng] {
    // Small values and values near the top as often as any.
    switch (rng() % 4) {
      // Gives 0 to 63, and the next case 0xFFFFFFC0 to 0xFFFFFFFF; the default takes the other two
      // remainders, about half the draws.
      case 0: return static_cast<std::uint32_t>(rng() % 64);
      case 1: return static_cast<std::uint32_t>(0xFFFFFFFFu - rng() % 64);
      default: return static_cast<std::uint32_t>(rng());
    }
  };
  const unsigned cases = testing::random_cases(2000);
  for (unsigned c = 0; c < cases; ++c) {
    const entry_record r{u32(), u32(), u32(), u32()};
    const std::uint32_t unused = u32();
    const record_bytes record = encode_record(r, unused);
    const entry_record back = parse_entry_record(record.data());
    ASSERT_EQ(back.name_offset, r.name_offset) << c;
    ASSERT_EQ(back.name_length, r.name_length) << c;
    ASSERT_EQ(back.data_offset, r.data_offset) << c;
    ASSERT_EQ(back.data_length, r.data_length) << c;
    ASSERT_EQ(load_u32le(record.data() + archive_layout::unused_at), unused) << c;

    // Lengths run from 0 to 19, so an empty start is covered too.
    std::vector<unsigned char> leading(rng() % 20);
    for (unsigned char& b : leading) b = static_cast<unsigned char>(rng());
    const std::uint32_t table_offset = u32(), table_length = u32();
    const header_bytes header = encode_header(leading, table_offset, table_length);
    for (std::size_t i = 0; i < archive_layout::table_offset_at; ++i) {
      ASSERT_EQ(header[i], i < leading.size() ? leading[i] : 0) << c << " byte " << i;
    }
    ASSERT_EQ(load_u32le(header.data() + archive_layout::table_offset_at), table_offset) << c;
    ASSERT_EQ(load_u32le(header.data() + archive_layout::table_length_at), table_length) << c;
    const auto fields = encode_table_fields(table_offset, table_length);
    // Both encoders must produce the same eight bytes for the same table.
    ASSERT_TRUE(std::equal(fields.begin(), fields.end(), header.begin() + archive_layout::table_offset_at)) << c;

    const container_image first{u32(), u32()}, second{u32(), u32()};
    container_header_bytes container = encode_container_header(first, second);
    // The header must be recognised whatever offsets and lengths its images carry, even ones near
    // the 32-bit limit.
    ASSERT_TRUE(is_image_container(container, container_layout::header_size)) << c;
    std::array<container_image, 2> images = container_images(container);
    ASSERT_EQ(images[0].offset, first.offset) << c;
    ASSERT_EQ(images[0].length, first.length) << c;
    ASSERT_EQ(images[1].offset, second.offset) << c;
    ASSERT_EQ(images[1].length, second.length) << c;

    // Random bytes replace the whole header, signature included, so a stray write is unlikely to
    // go unnoticed as it could among zeros.
    for (unsigned char& b : container) b = static_cast<unsigned char>(rng());
    const container_header_bytes before = container;
    const std::size_t which = rng() % 2;
    const container_image image{u32(), u32()};
    store_container_image(container, which, image);
    images = container_images(container);
    ASSERT_EQ(images[which].offset, image.offset) << c;
    ASSERT_EQ(images[which].length, image.length) << c;
    const std::size_t from = which == 0 ? container_layout::first_offset_at : container_layout::second_offset_at;
    for (std::size_t i = 0; i < container.size(); ++i) {
      // An image's offset and length take eight bytes together. With from at 40, bytes 40 to 47
      // may change and all others must match the copy.
      if (i < from || i >= from + 8) {
        ASSERT_EQ(container[i], before[i]) << c << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin
