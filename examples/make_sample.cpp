// Writes examples/sample.ykc, the small archive the README's quick start
// extracts. Run it through the `sample` build target.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/archive_writer.h"

namespace {

using pelorin::testing::put_u32le;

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

void put_png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32be(out, crc32(typed));
}

// A small RGB picture as a PNG, its pixels in stored (uncompressed) deflate
// blocks.
std::string make_png(unsigned width, unsigned height) {
  std::string raw;
  for (unsigned y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (unsigned x = 0; x < width; ++x) {
      raw += static_cast<char>(x * 255 / (width - 1));
      raw += static_cast<char>(y * 255 / (height - 1));
      raw += static_cast<char>(160);
    }
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
    at += n;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32be(z, (b << 16) | a);

  std::string ihdr;
  put_u32be(ihdr, width);
  put_u32be(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  put_png_chunk(png, "IHDR", ihdr);
  put_png_chunk(png, "IDAT", z);
  put_png_chunk(png, "IEND", "");
  return png;
}

// The same picture with its signature disguised, as the archive stores it.
std::string disguise(std::string png) {
  png.replace(0, 4, "\x89GNP", 4);
  return png;
}

// A small 24-bit BMP.
std::string make_bmp(unsigned width, unsigned height) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ykc\n", argv[0]);
    return 2;
  }
  pelorin::testing::archive_writer archive;
  archive.add("readme.txt", "A sample archive for pelorin.\n");
  // A picture stored with a disguised PNG signature: comes out as bg\sky.png.
  archive.add("bg\\sky.ykg", disguise(make_png(32, 24)));
  // A plain file in a subdirectory.
  archive.add("script/start.txt", "scene start\n");
  // A Shift-JIS name whose characters end in the byte 0x5C: the directory
  // 表 (0x95 0x5C) holding ソフト.txt (0x83 0x5C 0x83 0x74 0x83 0x67).
  archive.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "Shift-JIS name\n");
  // An empty entry.
  archive.add("empty.dat", "");
  // An image container: a disguised PNG and a BMP, written as cg\title.png
  // and cg\title_m.bmp.
  archive.add("cg\\title.ykg", pelorin::testing::make_container(disguise(make_png(16, 16)), make_bmp(16, 16)));
  if (!archive.write(argv[1])) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
