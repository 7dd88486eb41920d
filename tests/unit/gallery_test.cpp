#include "modes/gallery.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// A path written with '/', as the host writes it.
platform::host_string host(std::string path) {
  for (char& c : path) c = c == '/' ? static_cast<char>(platform::host_separator) : c;
  return platform::from_utf8(path);
}

TEST(GalleryJson, EscapesWhatCouldEndTheScriptElement) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"</script><script>alert(1)</script>"})",
       R"({"name":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"})"},
      {R"({"name":"<!--"})", R"({"name":"\u003c!--"})"},
      {R"({"name":"a&b"})", R"({"name":"a\u0026b"})"},
      {"{\"name\":\"\xE2\x80\xA8\xE2\x80\xA9\"}", R"({"name":"\u2028\u2029"})"},
      // Characters beside them stay as they are.
      {"{\"name\":\"\xE2\x80\xA7\xE2\x80\xAA\xE8\xA1\xA8\"}", "{\"name\":\"\xE2\x80\xA7\xE2\x80\xAA\xE8\xA1\xA8\"}"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(script_safe_json(json), expected) << json;
}

// Any string, as JSON made safe, has none of the characters that matter
// inside a script element and reads back as the same value.
TEST(GalleryJson, RandomStringsReadBackTheSame) {
  const std::string pieces[] = {"<", ">", "&", "/", "\\", "\"", "'", "script", "!--", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                "\xE2\x80", "\xE8\xA1\xA8", "\n", std::string(1, '\0'), "a", " "};
  std::mt19937 random(24);
  for (unsigned n = 0; n < testing::random_cases(2000); ++n) {
    std::string text;
    const unsigned length = random() % 12;
    for (unsigned k = 0; k < length; ++k) text += pieces[random() % std::size(pieces)];
    // As the listing dumps it: bytes that are not UTF-8 replaced.
    const std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string safe = script_safe_json(json);
    ASSERT_EQ(safe.find_first_of("<>&"), std::string::npos) << safe;
    ASSERT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos) << safe;
    ASSERT_EQ(safe.find("\xE2\x80\xA9"), std::string::npos) << safe;
    ASSERT_EQ(nlohmann::json::parse(safe), nlohmann::json::parse(json)) << safe;
  }
}

// The policy's hashes: the empty text, one block, the padding that takes
// a second block (55, 56 bytes), block edges and many blocks.
TEST(GalleryPolicy, Sha256InBase64) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {std::string(55, 'a'), "n0OQ+NMMLdkuyfCVtl4rmumwqSWlJY4kHJ8ekQ9zQxg="},
      {std::string(56, 'a'), "s1Q5pKxvCUi21vnjxq8PX1kM4g8b3nCQ73lwaG7Gc4o="},
      {std::string(63, 'a'), "fT50oF19sVvOStnsBljqmOPwbu7PFrTG//LaRX3cLzQ="},
      {std::string(64, 'a'), "/+BU/nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs="},
      {std::string(65, 'a'), "Y1NhxIu56rFBmOduqKt/GkFoXWrWKqkUbTAdTxfrCuA="},
      {std::string(119, 'a'), "MeulHDE6XAgiat8Y1KNZz9/Y0ugWsT9K+VL36mWE3Ps="},
      {std::string(1000000, 'a'), "zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA="},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sha256_base64(text), expected) << text.size();
}

TEST(GalleryLinks, PercentEncodeEveryComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"readme.txt", "readme.txt"},
      {"cg/title_m.bmp", "cg/title_m.bmp"},
      {"表/ソフト.txt", "%E8%A1%A8/%E3%82%BD%E3%83%95%E3%83%88.txt"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      // The '/' of "</script>" separates two components.
      {"<script>alert(1)</script>.png", "%3Cscript%3Ealert%281%29%3C/script%3E.png"},
      {"\"><img src=x onerror=alert(1)>", "%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
      {"%2580.txt", "%252580.txt"},
      {"a?b#c", "a%3Fb%23c"},
      {"...", "..."},
      {"~-._", "~-._"},
      // Whatever would not stay where the path is gives no link.
      {"a/../b", ""},
      {"../b", ""},
      {"./a", ""},
      {"a//b", ""},
      {"a/", ""},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(link_of(host(path)), expected) << path;
}

TEST(GalleryLinks, FromThePageToTheDestination) {
  struct link_case {
    const char* page_directory;
    const char* destination;
    const char* expected;  // nullptr: no link
  };
#if defined(_WIN32)
  const link_case cases[] = {
      {"C:\\w", "C:\\w\\out", "out/"},
      {"C:\\w\\", "C:\\w\\out\\", "out/"},
      {"C:\\w\\out", "C:\\w\\out", ""},
      {"C:\\w\\out\\sub", "C:\\w\\out", "../"},
      {"C:\\w\\a", "C:\\w\\b\\c", "../b/c/"},
      {"C:\\W", "c:\\w\\Out", "Out/"},  // letter case aside
      {"C:\\", "C:\\x y", "x%20y/"},
      {"C:\\w", "D:\\w", nullptr},
      {"\\\\server\\share\\w", "\\\\server\\share\\w\\out", "out/"},
      {"\\\\server\\share\\w", "\\\\server\\other\\w", nullptr},
  };
#else
  const link_case cases[] = {
      {"/w", "/w/out", "out/"},
      {"/w/", "/w/out/", "out/"},
      {"/w/out", "/w/out", ""},
      {"/w/out/sub", "/w/out", "../"},
      {"/w/out/a/b", "/w/out", "../../"},
      {"/w/a", "/w/b/c", "../b/c/"},
      {"/w/a", "/w/ab", "../ab/"},  // a name that begins like another is another
      {"/", "/x y", "x%20y/"},
      {"/x", "/", "../"},
      {"/W", "/w", "../w/"},  // letter case matters here
  };
#endif
  for (const link_case& c : cases) {
    std::string link = "unset";
    const bool found = link_between(platform::from_utf8(c.page_directory), platform::from_utf8(c.destination), link);
    EXPECT_EQ(found, c.expected != nullptr) << c.page_directory << " -> " << c.destination;
    if (c.expected) {
      EXPECT_EQ(link, c.expected) << c.page_directory << " -> " << c.destination;
    }
  }
}

TEST(GalleryView, ByTheFirstBytes) {
  struct view_case {
    std::string head;
    std::uint64_t size;  // 0: the head's own
    view_type expected;
  };
  const std::string bmp_header = std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18);
  const view_case cases[] = {
      {"\x89PNG\r\n\x1a\n....", 0, view_type::picture},
      {"\x89GNP\r\n\x1a\n....", 0, view_type::file},  // a disguised one, as --raw writes it
      {"\xFF\xD8\xFF\xE0....JFIF", 0, view_type::picture},
      {"GIF89a....", 0, view_type::picture},
      {"GIF87a....", 0, view_type::picture},
      {bmp_header, 0, view_type::picture},
      {"BMW is a car\n", 0, view_type::text},  // "BM" without a header
      {std::string("OggS\0\x02", 6), 0, view_type::sound},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), 0, view_type::sound},
      {std::string("RIFF\x24\0\0\0AVI LIST", 16), 0, view_type::file},
      {"hello\r\n\tworld\f\n", 0, view_type::text},
      {"\x93\xfa\x96\x7b\x8c\xea\n", 0, view_type::text},  // 日本語 in CP932
      {std::string("a\0b", 3), 0, view_type::file},
      {"a\x1b[31m", 0, view_type::file},
      {"a\x7f", 0, view_type::file},
      {"abc\x80", 0, view_type::file},  // not CP932
      {"abc\x93", 0, view_type::file},  // a lead byte at the end of the whole file
      {"abc\x93", 100, view_type::text},  // a lead byte where the head was cut
      {"", 0, view_type::file},
  };
  for (const view_case& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(view_type_of({bytes, c.head.size()}, c.size ? c.size : c.head.size()), c.expected) << c.head;
  }
}

}  // namespace
}  // namespace pelorin
