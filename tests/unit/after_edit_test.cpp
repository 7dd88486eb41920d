// What extraction would make of an edited output's file, from its bytes
// alone: its own path, another, or split; and which new data it would not
// give back as it is. No file is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/encode.h"
#include "base/path_text.h"
#include "plan/after_edit.h"

namespace pelorin {
namespace {

using bytes = std::vector<unsigned char>;

bytes of(std::string_view text) { return bytes(text.begin(), text.end()); }

// A host path with '/' between its components, on every host.
std::string shown(const platform::host_string& path) {
  std::string out = platform::to_utf8(path);
  backslashes_to_slashes(out);
  return out;
}

// A container header whose two images lie inside `size` bytes.
bytes container_head() {
  const container_header_bytes header = encode_container_header({56, 8}, {64, 8});
  return bytes(header.begin(), header.end());
}

struct edit_case {
  const char* what;
  const char* entry;  // the stored name, '\' between directories
  entry_report::entry_kind kind;
  const char* output;  // the output's path as extraction wrote it
  bool repaired;
  output_role role;
  bytes head;
  std::uint64_t size;
  bool split;
  const char* back;  // where it would come back; "" for its own path
};

TEST(AfterEdit, AnEditedOutputComesBackUnderTheNameItsBytesGive) {
  using kind = entry_report::entry_kind;
  const edit_case cases[] = {
      {"a plain file edited as text", "readme.txt", kind::plain, "readme.txt", false, output_role::first_image,
       of("Hello"), 5, false, ""},
      {"a plain file that now holds a container", "readme.txt", kind::plain, "readme.txt", false,
       output_role::first_image, container_head(), 72, true, ""},
      {"a plain file that now begins with a disguised signature", "a\\pic.dat", kind::plain, "a/pic.dat", false,
       output_role::first_image, of("\x89GNP...."), 8, false, "a/pic.png"},
      {"a repaired picture that is still a PNG", "bg\\sky.ykg", kind::repaired_png, "bg/sky.png", true,
       output_role::first_image, of("\x89PNG...."), 8, false, ""},
      {"a repaired picture saved with its signature disguised, as it is stored", "bg\\sky.ykg", kind::repaired_png,
       "bg/sky.png", true, output_role::first_image, of("\x89GNP...."), 8, false, ""},
      {"a repaired picture that is a PNG no longer", "bg\\sky.ykg", kind::repaired_png, "bg/sky.png", true,
       output_role::first_image, of("GIF89a"), 6, false, "bg/sky.ykg"},
      {"a container's second image still a bitmap", "cg\\title.ykg", kind::container, "cg/title_m.bmp", false,
       output_role::second_image, of("BM......"), 8, false, ""},
      {"a container's second image now a PNG", "cg\\title.ykg", kind::container, "cg/title_m.bmp", false,
       output_role::second_image, of("\x89PNG\r\n\x1a\n"), 8, false, "cg/title_m.png"},
      {"a container's second image now disguised: its suffix as repaired", "cg\\title.ykg", kind::container,
       "cg/title_m.bmp", false, output_role::second_image, of("\x89GNP\r\n\x1a\n"), 8, false, "cg/title_m.png"},
      {"a container's image that holds a container is not split again", "cg\\title.ykg", kind::container,
       "cg/title.png", true, output_role::first_image, container_head(), 72, false, "cg/title.ykg"},
  };
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.what);
    entry_report r;
    r.name = c.entry;
    r.kind = c.kind;
    entry_report::output o;
    std::string wanted = c.output;
    if (platform::host_separator != '/') std::replace(wanted.begin(), wanted.end(), '/', '\\');
    o.path = platform::from_utf8(wanted);
    o.repaired = c.repaired;
    o.role = c.role;
    const edited_output back = comes_back_as(r, o, c.head, c.head, c.size);
    EXPECT_EQ(back.split, c.split);
    EXPECT_EQ(shown(back.path), c.back);
    // Wherever an edit comes back, the next rebuild looks for it there.
    if (!c.split && *c.back != '\0') {
      std::vector<std::string> others;
      for (const platform::host_string& p : other_paths(r, o)) others.push_back(shown(p));
      EXPECT_NE(std::find(others.begin(), others.end(), c.back), others.end()) << "not among the other paths";
    }
  }
}

// The paths an output has had or may have after an edit, one cycle back or
// one ahead: each once, never its own, none that extraction would skip.
TEST(AfterEdit, AnOutputsOtherPathsAreEveryNameItsBytesCanGiveIt) {
  struct row {
    const char* entry;
    const char* output;
    output_role role;
    std::vector<std::string> others;
  };
  const std::vector<std::string> suffixed = {"cg/title_m",     "cg/title_m.bmp", "cg/title_m.png", "cg/title_m.jpg",
                                             "cg/title_m.ogg", "cg/title_m.wav", "cg/title_m.avi", "cg/title_m.mng",
                                             "cg/title_m.tga", "cg/title_m.dds", "cg/title_m.tm2"};
  const row rows[] = {
      {"bg\\sky.ykg", "bg/sky.png", output_role::first_image, {"bg/sky.ykg"}},
      {"bg\\sky.ykg", "bg/sky.ykg", output_role::first_image, {"bg/sky.png"}},
      {"bg\\sky.png", "bg/sky.png", output_role::first_image, {}},
      {"bg\\sky", "bg/sky", output_role::first_image, {"bg/sky.png"}},
      {"cg\\title.ykg", "cg/title.png", output_role::first_image, {"cg/title.ykg"}},
      {"cg\\title.ykg", "cg/title_m.bmp", output_role::second_image, {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.output);
    entry_report r;
    r.name = c.entry;
    entry_report::output o;
    std::string wanted = c.output;
    if (platform::host_separator != '/') std::replace(wanted.begin(), wanted.end(), '/', '\\');
    o.path = platform::from_utf8(wanted);
    o.role = c.role;
    std::vector<std::string> got, expected = c.others;
    for (const platform::host_string& p : other_paths(r, o)) got.push_back(shown(p));
    if (c.role == output_role::second_image) {
      for (const std::string& p : suffixed) {
        if (p != c.output) expected.push_back(p);
      }
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
  // A name extraction skips gives no path.
  entry_report r;
  r.name = "..\\x.dat";
  entry_report::output o;
  EXPECT_TRUE(other_paths(r, o).empty());
}

TEST(AfterEdit, NewDataThatExtractionWouldSplitOrRepairIsRefused) {
  EXPECT_EQ(data_refusal(of("plain text"), 10), "");
  EXPECT_EQ(data_refusal(of("\x89PNG\r\n"), 6), "");
  EXPECT_EQ(data_refusal(of("\x89GNP\r\n"), 6), "extraction would repair its disguised PNG signature");
  EXPECT_EQ(data_refusal(container_head(), 72), "extraction would split it as an image container");
  // Too short for the whole container header: kept as it is.
  const bytes head = container_head();
  EXPECT_EQ(data_refusal({head.data(), 20}, 20), "");
  bool skipped = false;
  EXPECT_EQ(shown(extracted_path_of("\\moo\\a.txt", skipped)), "moo/a.txt");
  EXPECT_FALSE(skipped);
  EXPECT_EQ(extracted_path_of("a\\..\\b", skipped), platform::host_string());
  EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace pelorin
