#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "plan/naming.h"
#include "platform/host_name.h"
#include "platform/temporary_name.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

TEST(StripExtension, DropsOnlyAnExtensionOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b.ykg", "a\\b"},
      {"a/b.tar.gz", "a/b.tar"},
      {"noext", "noext"},
      {"old.dir\\file", "old.dir\\file"},
      {"old.dir/file", "old.dir/file"},
      {".hidden", ""},
      {"dir\\", "dir\\"},
      {"", ""},
      // Byte by byte: the trail byte 0x5C of a character after the last dot
      // counts as a separator, so the name is left as it is.
      {"a.\x83\x5C", "a.\x83\x5C"},
      {"\x83\x5C.txt", "\x83\x5C"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(strip_extension(name), expected) << name;
}

TEST(OutputName, FollowsTheNamingRulesOfBothRoles) {
  struct naming_case {
    const char* entry;
    bool repaired;
    output_role role;
    const char* suffix;
    const char* expected;
  };
  const naming_case cases[] = {
      {"a\\b.ykg", true, output_role::first_image, "", "a\\b.png"},
      {"a\\b.ykg", false, output_role::first_image, "", "a\\b.ykg"},
      {"a\\b.ykg", true, output_role::second_image, ".png", "a\\b_m.png"},
      {"a\\b.ykg", false, output_role::second_image, ".bmp", "a\\b_m.bmp"},
      {"a\\b.ykg", false, output_role::second_image, "", "a\\b_m"},
      {"noext", true, output_role::first_image, "", "noext.png"},
      {"old.dir\\file", true, output_role::first_image, "", "old.dir\\file.png"},
      {".hidden", true, output_role::first_image, "", ".png"},
      {"bg01.ykg", false, output_role::first_image, "", "bg01.ykg"},
  };
  for (const naming_case& c : cases) {
    EXPECT_EQ(output_name(c.entry, c.repaired, c.role, c.suffix), c.expected) << c.entry;
  }
}

std::vector<std::string> split(std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view part : split_components(name)) out.emplace_back(part);
  return out;
}

using parts = std::vector<std::string>;

TEST(SplitComponents, SeparatorsExceptTrailBytesOfShiftJis) {
  EXPECT_EQ(split("a\\b/c.bin"), (parts{"a", "b", "c.bin"}));
  EXPECT_EQ(split("\\a\\\\b\\"), (parts{"", "a", "", "b", ""}));
  // 0x95 0x5C and 0x83 0x5C are single characters.
  EXPECT_EQ(split("\x95\x5C\\\x83\x5C.txt"), (parts{"\x95\x5C", "\x83\x5C.txt"}));
  EXPECT_EQ(split("\x95/x"), (parts{"\x95/x"}));
  // 0xE0..0xEF lead, 0xF0 and above do not.
  EXPECT_EQ(split("\xEF\\a"), (parts{"\xEF\\a"}));
  EXPECT_EQ(split("\xF0\\a"), (parts{"\xF0", "a"}));
  // 0x80 is no lead byte.
  EXPECT_EQ(split("\x80\\a"), (parts{"\x80", "a"}));
  // A lead byte at the end takes nothing with it.
  EXPECT_EQ(split("a\\\x81"), (parts{"a", "\x81"}));
}

TEST(ResolveOutputPath, KeepsEveryOutputInsideTheCurrentDirectory) {
  using verdict = output_path::verdict;
  struct path_case {
    const char* name;
    verdict result;
    bool absolute;
    parts components;
  };
  const path_case cases[] = {
      {"a\\b\\c.bin", verdict::ok, false, {"a", "b", "c.bin"}},
      {"a\\\\b/./c", verdict::ok, false, {"a", "b", "c"}},
      {"./x", verdict::ok, false, {"x"}},
      {"/moo", verdict::ok, true, {"moo"}},
      {"//moo", verdict::ok, true, {"moo"}},
      {"\\moo", verdict::ok, true, {"moo"}},
      {"C:moo", verdict::ok, true, {"moo"}},
      {"C:\\moo", verdict::ok, true, {"moo"}},
      {"c:\\moo", verdict::ok, true, {"moo"}},
      {"z:moo", verdict::ok, true, {"moo"}},
      {"\\\\server\\share\\moo", verdict::ok, true, {"server", "share", "moo"}},
      {"\\\\?\\C:\\moo", verdict::ok, true, {"?", "C:", "moo"}},
      {"dir\\C:x", verdict::ok, false, {"dir", "C:x"}},
      {"..\\moo", verdict::parent_component, false, {}},
      {"tmp/../../moo", verdict::parent_component, false, {}},
      {"a\\..", verdict::parent_component, false, {}},
      {"/../moo", verdict::parent_component, true, {}},
      {"...", verdict::ok, false, {"..."}},
      {"", verdict::no_file_name, false, {}},
      {".", verdict::no_file_name, false, {}},
      {"dir\\", verdict::no_file_name, false, {}},
      {"dir\\.", verdict::no_file_name, false, {}},
      {"C:", verdict::no_file_name, true, {}},
      {"/", verdict::no_file_name, true, {}},
      // The 0x5C after a lead byte is no separator, so ".." is not a component.
      {"\x81\\..", verdict::ok, false, {"\x81\\.."}},
      {"\x81/..\\x", verdict::ok, false, {"\x81/..", "x"}},
  };
  for (const path_case& c : cases) {
    const output_path path = resolve_output_path(c.name);
    EXPECT_EQ(path.result, c.result) << c.name;
    if (path.result != verdict::ok) continue;
    EXPECT_EQ(path.was_absolute, c.absolute) << c.name;
    parts got(path.components.begin(), path.components.end());
    EXPECT_EQ(got, c.components) << c.name;
  }
}

// Windows' device names, checked on every host (host_component applies
// them only where the host has Windows' names): any letter case, with an
// extension or spaces before it, COM and LPT with a digit 1-9 only.
TEST(DeviceName, MatchesTheDevicesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"CON", true},       {"con", true},       {"Nul.txt", true},   {"aux.tar.gz", true}, {"PRN  .x", true},
      {"CONIN$", true},    {"conout$.log", true}, {"COM1", true},    {"lpt9.dat", true},   {"COM0", false},
      {"LPT", false},      {"COM10", false},    {"CONSOLE", false},  {"_CON", false},      {"CON_", false},
      {"xNUL", false},     {"", false},         {".con", false},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(is_device_name(platform::from_utf8(name)), device) << name;
}

// The directory of one of several archives is one component the host takes,
// whatever the archive is called: never empty, "." or "..", never holding a
// separator, and on Windows no name Windows would misread.
TEST(ArchiveDirectoryName, IsOneSafeComponent) {
  const struct {
    const char* path;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"data.ykc", "data", "data"},
      {"disc1/data.ykc", "data", "data"},
      {"../d/sub/a.b.ykc", "a.b", "a.b"},
      {".ykc", ".ykc", ".ykc"},           // a suffix alone is the name
      {"...ykc", "...ykc", "...ykc"},     // less its suffix it would be ".."
      {"x/..ykc", "..ykc", "..ykc"},      // ... or "."
      {"...", "%2E%2E%2E", "%2E%2E%2E"},  // dots alone, as %2E
      {"..", "%2E%2E", "%2E%2E"},
      {".", "%2E", "%2E"},
      {"dir/", "_", "_"},
      {"", "_", "_"},
      {"a..ykc", "a.", "a%2E"},            // Windows drops a trailing dot
      {"a b .ykc", "a b ", "a b%20"},      // ... and space
      {"CON.ykc", "CON", "_CON"},          // a device
      {"C:data.ykc", "C:data", "data"},    // a drive ends the directory part
      {"d\\x.ykc", "d\\x", "x"},          // '\\' is a separator on Windows only
      {"表\xE3\x81\x82.dat", "表\xE3\x81\x82", "表\xE3\x81\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::to_utf8(archive_directory_name(platform::from_utf8(c.path))),
              platform::host_has_windows_names ? c.windows : c.posix)
        << c.path;
  }
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

// No stored name is ever extracted under a temporary's name, so that the
// removal of a killed run's leftovers can never take an entry's file.
TEST(TemporaryName, NoComponentIsWrittenUnderATemporarysName) {
  const std::string stem = platform::temporary_stem(platform::this_host(), 1234);
  for (const std::string& stored : {stem + "0", std::string(".pelorin-partial%00-"), std::string("%00"),
                                    std::string(".pelorin-partial\x80", 17) + "00-1-2"}) {
    EXPECT_FALSE(platform::is_temporary_name(host_component(stored))) << stored;
  }
  // Pieces of the name, in any order, with bytes that are no character.
  const std::string pieces[] = {".pelorin-partial", "%", "00", "0", "-", "\x80", "\xFF", "%2", "5", "a", "\x81"};
  std::mt19937 random(31);
  const unsigned cases = testing::random_cases(20000);
  for (unsigned i = 0; i < cases; ++i) {
    std::string stored = i % 2 ? ".pelorin-partial" : "";
    for (int n = random() % 6; n >= 0; --n) stored += pieces[random() % std::size(pieces)];
    ASSERT_FALSE(platform::is_temporary_name(host_component(stored))) << stored;
  }
}

// A temporary's name says which run on which host made it, and nothing
// else is taken for one.
TEST(TemporaryName, NamesItsOwner) {
  platform::temporary_owner owner;
  ASSERT_TRUE(platform::parse_temporary_name(platform::temporary_stem(0xDEADBEEF, 4321) + "17", owner));
  EXPECT_EQ(owner.host, 0xDEADBEEFu);
  EXPECT_EQ(owner.process, 4321u);
  const std::string stem = platform::temporary_stem(0x0123abcd, 99);
  for (const std::string& other : {stem, stem + "x", stem + "1-", std::string(".pelorin-partial-99-1"),
                                   std::string(".pelorin-partial%00-0123ABCD-99-1"),
                                   std::string(".pelorin-partial%00-0123abc-99-1"),
                                   std::string(".pelorin-partial%00-0123abcd--1"), "x" + stem + "1"}) {
    EXPECT_FALSE(platform::parse_temporary_name(other, owner)) << other;
  }
}

}  // namespace
}  // namespace pelorin
