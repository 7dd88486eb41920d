/*
 * Checks detect_suffix, which picks a file suffix from a block's leading or trailing bytes and
 * gives an empty string when nothing matches. The first two tests pass whole blocks through
 * suffix_of, while the last calls the overload that takes a head, a tail and the full size
 * separately. Tables of cases pin down the signatures, their minimum sizes and which one wins when
 * two match.
 */
#include <gtest/gtest.h>

#include <string>

#include "plan/content_type.h"

namespace pelorin {
namespace {

using namespace std::string_literals;

std::string suffix_of(const std::string& block) {
  return detect_suffix(reinterpret_cast<const unsigned char*>(block.data()), static_cast<std::uint32_t>(block.size()));
}

// The s suffix keeps the written NUL, making 18 bytes; converted from a plain literal, the string
// would stop at 17, which is too short to match.
std::string tga_footer() { return "TRUEVISION-XFILE.\0"s; }

struct suffix_case {
  const char* what;
  std::string block;
  const char* suffix;
};

TEST(DetectSuffix, EveryRowItsMinimumSizeAndItsOrder) {
  // Blocks with a NUL inside need the s suffix or an explicit length, or they would end at it.
  // "Exif" is a literal of its own because E is a hex digit and would otherwise join the \x10
  // escape.
  const suffix_case cases[] = {
      {"bitmap, exactly two bytes", "BM", ".bmp"},
      {"one byte of a bitmap", "B", ""},
      {"png", "\x89PNG\r\n\x1a\n", ".png"},
      {"png cut to three bytes", "\x89PN", ""},
      {"mng", "\x8AMNG\r\n", ".mng"},
      {"jfif at offset 6", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), ".jpg"},
      {"jpeg with another identifier", "\xFF\xD8\xFF\xE1\x00\x10" "Exif\0\0"s, ""},
      {"jfif one byte short", std::string("\xFF\xD8\xFF\xE0\x00\x10JFI", 9), ""},
      {"tga footer at the end", std::string(10, 'x') + tga_footer(), ".tga"},
      {"tga footer is all 18 bytes, last two anything", "TRUEVISION-XFILEzz", ".tga"},
      {"tga footer cut to 17 bytes", "TRUEVISION-XFILE.", ""},
      {"tga footer not at the end", tga_footer() + "more", ""},
      {"bitmap before tga", "BM" + std::string(10, 'x') + tga_footer(), ".bmp"},
      {"dds, any fourth byte", "DDS!", ".dds"},
      {"dds, three bytes", "DDS", ".dds"},
      {"ogg", "OggS\0\2"s, ".ogg"},
      {"tim2", "TIM2\4\0"s, ".tm2"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, ".wav"},
      {"avi, any byte after AVI", "RIFF\x24\0\0\0AVI?"s, ".avi"},
      {"riff in 11 bytes", "RIFF\x24\0\0\0WAV"s, ""},
      {"riff of another kind", "RIFF\x24\0\0\0WEBP"s, ""},
      {"case matters", "bm", ""},
      {"still disguised png", "\x89GNP\r\n\x1a\n", ""},
      {"empty", "", ""},
  };
  for (const suffix_case& c : cases) EXPECT_EQ(suffix_of(c.block), c.suffix) << c.what;
}

// Each row's smallest block that matches it, and the same block one byte
// short of the row's minimum size.
TEST(DetectSuffix, EveryRowAtItsMinimumSizeAndOneByteLess) {
  struct minimal_case {
    std::string block;
    const char* suffix;
    bool signature_at_end = false;
  };
  const minimal_case cases[] = {
      {"BM", ".bmp"},
      {"\x89PNG", ".png"},
      {"\x8AMNG", ".mng"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, ".jpg"},
      {"TRUEVISION-XFILE.\0"s, ".tga", true},
      {"DDS", ".dds"},
      {"OggS", ".ogg"},
      {"TIM2", ".tm2"},
      {"RIFF\x24\0\0\0WAVE"s, ".wav"},
      {"RIFF\x24\0\0\0AVI?"s, ".avi"},
  };
  for (const minimal_case& c : cases) {
    EXPECT_EQ(suffix_of(c.block), c.suffix) << c.suffix;
    // The footer is matched at the block's end, so it loses its first byte and keeps its ending;
    // the others lose their last, as "DDS" becomes "DD".
    const std::string shorter = c.signature_at_end ? c.block.substr(1) : c.block.substr(0, c.block.size() - 1);
    EXPECT_EQ(suffix_of(shorter), "") << c.suffix << " one byte short";
  }
}

TEST(DetectSuffix, ReadsOnlyTheHeadAndTailItIsGiven) {
  // A large block seen through its first 12 and last 18 bytes.
  const auto as_bytes = [](const std::string& s) {
    // The span only borrows the string's bytes; a temporary such as tga_footer() lives just long
    // enough for the call it is passed to.
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  const std::string wave = "RIFF\0\0\0\0WAVE"s;
  const std::string junk(18, 'x');
  // The size claims 1 GiB though only 12 and 18 bytes exist, so the answer has to come from these
  // two pieces.
  EXPECT_EQ(detect_suffix(as_bytes(wave), as_bytes(junk), 1u << 30), ".wav");
  EXPECT_EQ(detect_suffix(as_bytes(junk), as_bytes(tga_footer()), 1u << 30), ".tga");
  // The footer row comes before the RIFF rows.
  EXPECT_EQ(detect_suffix(as_bytes(wave), as_bytes(tga_footer()), 1u << 30), ".tga");
}

}  // namespace
}  // namespace pelorin
