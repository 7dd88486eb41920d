/*
 * Writes PNG and BMP files byte by byte, without an image library, so the result depends only on
 * width and height. make_png collects the rows, wraps them in a zlib stream and puts that into
 * checksummed chunks; its numbers are big-endian. make_bmp puts a 54-byte header before padded
 * rows and uses the archive writer's little-endian put_u32le.
 */
#include "tests/support/pictures.h"

#include <algorithm>
#include <cstdint>

#include "tests/support/archive_writer.h"

namespace pelorin::testing {
namespace {

// The CRC-32 that PNG uses, worked out bit by bit, lowest bit first. No bytes give 0.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

void put_u32be(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// `type` must have four characters. The length counts the data alone, while the checksum covers
// type and data.
void put_png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32be(out, crc32(typed));
}

}  // namespace

// A small RGB picture as a PNG, its pixels in stored (uncompressed) deflate
// blocks.
std::string make_png(unsigned width, unsigned height) {
  std::string raw;
  for (unsigned y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (unsigned x = 0; x < width; ++x) {
      // Scales the column to 0 through 255: a width of 3 gives 0, 127 and 255.
      raw += static_cast<char>(x * 255 / (width - 1));
      raw += static_cast<char>(y * 255 / (height - 1));
      raw += static_cast<char>(160);
    }
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size();) {
    // A stored block's length has 16 bits, so 70000 bytes become blocks of 65535 and 4465, and
    // only the last has its final flag set. The length is followed by its complement, both low
    // byte first.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
    at += n;
  }
  // Adler-32, which ends a zlib stream, is taken over the raw rows and not over the block headers.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32be(z, (b << 16) | a);

  std::string ihdr;
  put_u32be(ihdr, width);
  put_u32be(ihdr, height);
  // The explicit length keeps the zero bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  put_png_chunk(png, "IHDR", ihdr);
  put_png_chunk(png, "IDAT", z);
  put_png_chunk(png, "IEND", "");
  return png;
}

// A small 24-bit BMP.
std::string make_bmp(unsigned width, unsigned height) {
  // BMP rows fill whole groups of four bytes: a width of 3 needs 9 and gets 12, a width of 4 stays
  // at 12.
  const unsigned row = (width * 3 + 3) / 4 * 4;
  std::string pixels;
  for (unsigned y = 0; y < height; ++y) {
    std::string line;
    for (unsigned x = 0; x < width; ++x) {
      const bool on = ((x / 4) + (y / 4)) % 2 == 0;
      line += static_cast<char>(on ? 255 : 40);
      line += static_cast<char>(on ? 255 : 40);
      line += static_cast<char>(on ? 255 : 40);
    }
    line.resize(row, '\0');
    pixels += line;
  }
  std::string bmp = "BM";
  put_u32le(bmp, static_cast<std::uint32_t>(54 + pixels.size()));
  put_u32le(bmp, 0);
  put_u32le(bmp, 54);
  put_u32le(bmp, 40);
  put_u32le(bmp, width);
  put_u32le(bmp, height);
  bmp += std::string("\x01\x00\x18\x00", 4);  // one plane, 24 bits
  put_u32le(bmp, 0);
  put_u32le(bmp, static_cast<std::uint32_t>(pixels.size()));
  put_u32le(bmp, 2835);
  put_u32le(bmp, 2835);
  put_u32le(bmp, 0);
  put_u32le(bmp, 0);
  return bmp + pixels;
}

}  // namespace pelorin::testing
