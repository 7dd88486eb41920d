#include <gtest/gtest.h>

#include "output/messages.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

TEST(HostComponent, ConvertsCp932AndEscapesWhatIsNotACharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"title.png", "title.png"},
      {"\x83\x5C\x83\x74\x83\x67", "ソフト"},
      {"\x95\x5C", "表"},
      // Microsoft's table, not JIS: 0x5C and 0x7E stay ASCII, 0x8160 is a wave dash.
      {"a~b", "a~b"},
      {"\x81\x60", "～"},
      {"\xB1\xB2", "ｱｲ"},      // half-width katakana
      {"\x87\x40", "①"},      // NEC row 13
      {"\xFA\x40", "ⅰ"},      // IBM extension
      {"\x80\xA0\xFD\xFE\xFF", "%80%A0%FD%FE%FF"},
      {"x\x81", "x%81"},      // a lead byte with nothing after it
      {"\x85\x40", "%85@"},   // an unassigned pair: both bytes stand alone
      // A separator byte that ends up on its own inside a component.
      {"\x85\x5C", "%85%5C"},
      {"\x81/x", "%81%2Fx"},
      {"100%", "100%"},
  };
  for (const auto& [component, expected] : cases) EXPECT_EQ(platform::host_component(component), expected);
}

TEST(PrintableEntryName, ShowsJapaneseAndEscapesControlsAndInvalidBytes) {
  EXPECT_EQ(printable_entry_name("cg\\\x95\x5C.png"), "cg\\表.png");
  EXPECT_EQ(printable_entry_name("a\x1b[31mb"), "a\\x1B[31mb");
  EXPECT_EQ(printable_entry_name("a\x7f\x80z"), "a\\x7F\\x80z");
  EXPECT_EQ(printable_text("out/\x1b]0;x\x07"), "out/\\x1B]0;x\\x07");
  EXPECT_EQ(printable_text("a\xC2\x9B" "b表"), "a\\xC2\\x9Bb表");
}

}  // namespace
}  // namespace pelorin
