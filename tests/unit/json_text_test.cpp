#include "modes/json_text.h"
#include "tests/support/random_cases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace pelorin {
namespace {

std::string json_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// What a general JSON library writes for the same bytes, replacing what is
// not UTF-8: the listing's strings were written by one before, and read the
// same now.
std::string library_json_of(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonText, EscapesWhatJsonMustAndReplacesWhatIsNotUtf8) {
  struct json_case {
    std::string text, json;
  };
  const json_case cases[] = {
      {"", "\"\""},
      {"cg/title.png", "\"cg/title.png\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},  // DEL needs no escape
      {"表/ソフト.txt", "\"表/ソフト.txt\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four bytes, U+1F600
      {"\x80", "\"\xEF\xBF\xBD\""},                  // a continuation byte alone
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an overlong form: two bad bytes
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong in three
      {"\xE8\xA1" "A", "\"\xEF\xBF\xBD" "A\""},      // a character broken off, then what broke it
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"\xE8\xA1", "\"\xEF\xBF\xBD\""},  // broken off by the end
      {"\xFF" "x", "\"\xEF\xBF\xBD" "x\""},
  };
  for (const json_case& c : cases) {
    EXPECT_EQ(json_of(c.text), c.json) << ::testing::PrintToString(c.text);
    EXPECT_EQ(library_json_of(c.text), c.json) << ::testing::PrintToString(c.text);
  }
}

// Random bytes, mostly near the edges of UTF-8: each gives what the library
// gives, and what it gives parses back.
TEST(JsonText, AnyBytesGiveTheLibrarysValidJson) {
  std::mt19937 random(20261223);
  static const unsigned char edges[] = {0x00, 0x1F, 0x20, '"',  '\\', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                        0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                        0xF3, 0xF4, 0xF5, 0xFF, 'a',  '\n'};
  const unsigned cases = testing::random_cases(20000);
  for (unsigned n = 0; n < cases; ++n) {
    std::string text(random() % 12, '\0');
    for (char& c : text) {
      c = static_cast<char>(random() % 2 ? edges[random() % sizeof edges] : random() % 256);
    }
    const std::string json = json_of(text);
    ASSERT_EQ(json, library_json_of(text)) << ::testing::PrintToString(text);
    ASSERT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace pelorin
