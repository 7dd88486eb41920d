#include <gtest/gtest.h>

#include <string>

#include "output/content_type.h"
#include "output/naming.h"

namespace pelorin {
namespace {

using namespace std::string_literals;

std::string suffix_of(const std::string& block) {
  return detect_suffix(reinterpret_cast<const unsigned char*>(block.data()), static_cast<std::uint32_t>(block.size()));
}

std::string tga_footer() { return "TRUEVISION-XFILE.\0"s; }

struct suffix_case {
  const char* what;
  std::string block;
  const char* suffix;
};

TEST(DetectSuffix, EveryRowItsMinimumSizeAndItsOrder) {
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

TEST(DetectSuffix, ReadsOnlyTheHeadAndTailItIsGiven) {
  // A large block seen through its first 12 and last 18 bytes.
  const auto as_bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  const std::string wave = "RIFF\0\0\0\0WAVE"s;
  const std::string junk(18, 'x');
  EXPECT_EQ(detect_suffix(as_bytes(wave), as_bytes(junk), 1u << 30), ".wav");
  EXPECT_EQ(detect_suffix(as_bytes(junk), as_bytes(tga_footer()), 1u << 30), ".tga");
  // The footer row comes before the RIFF rows.
  EXPECT_EQ(detect_suffix(as_bytes(wave), as_bytes(tga_footer()), 1u << 30), ".tga");
}

// The name a container's second image gets for each signature, as the writer
// builds it from the entry name and the detected suffix.
TEST(SecondImageName, TakesTheSuffixOfItsSignature) {
  const std::pair<std::string, const char*> cases[] = {
      {"BM\x36\x03\0\0"s, "cg\\ev01_m.bmp"},
      {"\x89PNG\r\n\x1a\n", "cg\\ev01_m.png"},
      {"\x8AMNG\r\n\x1a\n", "cg\\ev01_m.mng"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF\0\1"s, "cg\\ev01_m.jpg"},
      {std::string(20, '\0') + tga_footer(), "cg\\ev01_m.tga"},
      {"DDS |\0\0\0"s, "cg\\ev01_m.dds"},
      {"OggS\0\2\0\0"s, "cg\\ev01_m.ogg"},
      {"TIM2\4\0\1\0"s, "cg\\ev01_m.tm2"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "cg\\ev01_m.wav"},
      {"RIFF\x24\0\0\0AVI LIST"s, "cg\\ev01_m.avi"},
      {"\x00\x01\x02\x03", "cg\\ev01_m"},
  };
  for (const auto& [block, expected] : cases) {
    EXPECT_EQ(output_name("cg\\ev01.ykg", false, output_role::second_image, suffix_of(block)), expected);
  }
}

}  // namespace
}  // namespace pelorin
