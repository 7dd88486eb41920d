#include <gtest/gtest.h>

#include "plan/messages.h"
#include "plan/naming.h"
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
      {"\x81\x7F.txt", "%81\x7F.txt"},  // 0x7F is no trail byte: the DEL stays itself
      {"\x85\x40", "%85@"},   // an unassigned pair: both bytes stand alone
      // A separator byte that ends up on its own inside a component.
      {"\x85\x5C", "%85%5C"},
      {"\x81/x", "%81%2Fx"},
      {"100%", "100%"},
      // A '%' that two hex digits of either case follow is escaped itself.
      {"%AB.txt", "%25AB.txt"},
      {"%ab.txt", "%25ab.txt"},
      {"%aG.txt", "%aG.txt"},
  };
  for (const auto& [component, expected] : cases) {
    EXPECT_EQ(platform::to_utf8(host_component(component)), expected) << component;
  }
}

// The way back from a host file name to the stored bytes gives the bytes
// the name came from, escapes included.
TEST(StoredComponent, UndoesHostComponent) {
  const std::string components[] = {
      "title.png", "\x83\x5C\x83\x74\x83\x67", "\x95\x5C", "a~b", "\x81\x60", "\xB1\xB2", "\xFA\x40",
      "\x80\xA0\xFD", "x\x81", "\x85\x40", "\x85\x5C", "100%", "%80", "%2580", "%zz", "%ab", "\x81\x7F", "CON", "trailing.", "a<b",
  };
  for (const std::string& component : components) {
    std::string back;
    ASSERT_TRUE(stored_component(host_component(component), back)) << component;
    EXPECT_EQ(back, component);
  }
  std::string bytes;
  EXPECT_FALSE(stored_component(platform::from_utf8("\xF0\x9F\x98\x80.txt"), bytes))
      << "an emoji has no CP932 form";
  EXPECT_FALSE(stored_component(platform::from_utf8("\xC3\xA9"), bytes)) << "nor has e-acute";
}

// Names Windows would misread are renamed there, and only there.
TEST(HostComponent, WindowsNameHazards) {
  struct hazard {
    const char* component;
    const char* on_windows;
    const char* elsewhere = nullptr;  // when not the component itself
  };
  const hazard cases[] = {
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"COM1", "_COM1"},
      {"lpt9.ykg", "_lpt9.ykg"},
      {"CONIN$", "_CONIN$"},
      {"CON .txt", "_CON .txt"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"a<b>c", "a%3Cb%3Ec"},
      {"C:", "C%3A"},
      {"?", "%3F"},
      {"say\"hi\"|*", "say%22hi%22%7C%2A"},
      {"tab\there", "tab%09here"},
      {"trailing.", "trailing%2E"},
      {"trailing ", "trailing%20"},
      {"...", "..%2E"},
      {"\x83\x5C.", "ソ%2E", "ソ."},
  };
  for (const hazard& c : cases) {
#if defined(_WIN32)
    const std::string expected = c.on_windows;
#else
    const std::string expected = c.elsewhere ? c.elsewhere : c.component;
#endif
    EXPECT_EQ(platform::to_utf8(host_component(c.component)), expected) << c.component;
  }
}

TEST(PrintableEntryName, ShowsJapaneseAndEscapesControlsAndInvalidBytes) {
  EXPECT_EQ(printable_entry_name("cg\\\x95\x5C.png"), "cg\\表.png");
  EXPECT_EQ(printable_entry_name("a\x1b[31mb"), "a\\x1B[31mb");
  EXPECT_EQ(printable_entry_name("a\x7f\x80z"), "a\\x7F\\x80z");
  EXPECT_EQ(printable_entry_name("\x81\x7F.txt"), "\\x81\\x7F.txt");
  EXPECT_EQ(printable_text("out/\x1b]0;x\x07"), "out/\\x1B]0;x\\x07");
  EXPECT_EQ(printable_text("a\xC2\x9B" "b表"), "a\\xC2\\x9Bb表");
  // Only U+0080-U+009F of the characters that begin with 0xC2, at the end too.
  EXPECT_EQ(printable_text("\xC2\xA0x\xC2\x80\x7f"), "\xC2\xA0x\\xC2\\x80\\x7F");
  EXPECT_EQ(printable_text("ok\xC2"), "ok\\xC2");  // cut short: no UTF-8
}

// Text that is not what a terminal shows as itself is escaped byte by byte:
// format characters (which turn what follows right to left, or hide), the
// line and paragraph separators, and bytes that are no UTF-8; the letters
// around them, and every printable character, stay.
TEST(PrintableText, EscapesFormatCharactersSeparatorsAndWhatIsNoUtf8) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"evil\xE2\x80\xAEgpj.ykc", "evil\\xE2\\x80\\xAEgpj.ykc"},  // U+202E, right-to-left override
      {"a\xE2\x80\xA8" "b", "a\\xE2\\x80\\xA8b"},                  // U+2028, line separator
      {"a\xE2\x80\xA9" "b", "a\\xE2\\x80\\xA9b"},                  // U+2029, paragraph separator
      {"a\xE2\x80\x8B" "b", "a\\xE2\\x80\\x8Bb"},                  // U+200B, zero width space
      {"a\xE2\x81\xA6" "b", "a\\xE2\\x81\\xA6b"},                  // U+2066, left-to-right isolate
      {"\xEF\xBB\xBF" "a", "\\xEF\\xBB\\xBFa"},                    // U+FEFF, byte order mark
      {"a\xC2\xAD" "b", "a\\xC2\\xADb"},                              // U+00AD, soft hyphen
      {"\xF3\xA0\x80\x81", "\\xF3\\xA0\\x80\\x81"},             // U+E0001, language tag
      {"a\x9B" "31mb", "a\\x9B31mb"},                                    // a raw C1 byte (CSI): no UTF-8
      {"caf\xE9.ykc", "caf\\xE9.ykc"},                                   // Latin-1, no UTF-8
      {"\xC0\xAF", "\\xC0\\xAF"},                                     // an overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                         // a surrogate
      {"\xE2\x80", "\\xE2\\x80"},                                     // cut short
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // past U+10FFFF
      {"表/ソフト.txt", "表/ソフト.txt"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAE"},  // é, an em dash, an emoji
      {"\xC2\xA0\xE2\x80\x90", "\xC2\xA0\xE2\x80\x90"},           // no-break space, hyphen: printable
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.text), c.shown) << c.shown;
}

// The key the rebuild and the gallery compare paths by folds as the plan
// and the patterns do where names ignore case, and keeps every character
// elsewhere.
TEST(ComparedName, FoldsAsThePlanWhereNamesIgnoreCase) {
  struct row {
    std::string path, ignoring_case;
  };
  const row rows[] = {
      {"CG/Title.PNG", "cg/title.png"},
      {"\xEF\xBC\xA1.txt", "\xEF\xBD\x81.txt"},            // full-width A becomes full-width a
      {"\xCE\xA3\xCE\xA9/x", "\xCF\x83\xCF\x89/x"},      // Greek capital sigma, omega
      {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},          // Cyrillic Yo, Zhe
      {"\xE2\x85\xA0\xE2\x85\xA9", "\xE2\x85\xB0\xE2\x85\xB9"},  // Roman numerals one, ten
      {"\xE8\xA1\xA8/\xEF\xBD\xB1", "\xE8\xA1\xA8/\xEF\xBD\xB1"},  // no case: as it is
  };
  for (const row& r : rows) {
    const platform::host_string path = platform::from_utf8(r.path);
    EXPECT_EQ(platform::to_utf8(platform::compared_name(path, true)), r.ignoring_case) << r.path;
    EXPECT_EQ(platform::compared_name(path, false), path) << r.path;
  }
  // By default, as the host decides.
  EXPECT_EQ(platform::compared_name(platform::from_utf8("A/b")) == platform::compared_name(platform::from_utf8("a/B")),
            platform::names_ignore_case());
}

}  // namespace
}  // namespace pelorin
