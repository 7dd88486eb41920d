// The one UTF-8 decoder: what it takes for a character, how much of what
// it refuses one replacement stands for, and a randomized round trip with
// the encoder.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

struct decode_case {
  const char* bytes;
  char32_t code;
  unsigned length;
  bool valid;
};

TEST(Utf8, DecodesTheShortestFormOnly) {
  const decode_case cases[] = {
      {"A", 'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE8\xA1\xA8", 0x8868, 3, true},  // 表
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Overlong forms, surrogates and what lies past U+10FFFF are refused
      // at their second byte: the first alone is replaced.
      {"\xC0\x80", 0xC0, 1, false},
      {"\xC1\x81", 0xC1, 1, false},
      {"\xE0\x9F\xBF", 0xE0, 1, false},
      {"\xED\xA0\x80", 0xED, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},
      {"\xF4\x90\x80\x80", 0xF4, 1, false},
      {"\xF5\x80\x80\x80", 0xF5, 1, false},
      {"\xFF", 0xFF, 1, false},
      {"\x80", 0x80, 1, false},  // a continuation byte on its own
      // A character cut short: its start is one replacement.
      {"\xE8\xA1", 0xE8, 2, false},
      {"\xE8\xA1x", 0xE8, 2, false},
      {"\xF0\x9F\x98", 0xF0, 3, false},
      {"\xC3", 0xC3, 1, false},
  };
  for (const decode_case& c : cases) {
    const utf8_char got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.code, c.code) << c.bytes;
    EXPECT_EQ(got.length, c.length) << c.bytes;
    EXPECT_EQ(got.valid, c.valid) << c.bytes;
  }
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("\xE8\xA1\xA8/\xF0\x9F\x98\x80.txt"));
  EXPECT_FALSE(is_utf8("ok\xC3"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));
}

// Every code point but the surrogates comes back from its encoding, as the
// one character of its length; with a byte cut off, it is no character.
TEST(Utf8, RoundTripsRandomCodePoints) {
  std::mt19937 random(2112);
  std::uniform_int_distribution<char32_t> any(0, 0x10FFFF);
  const unsigned cases = testing::random_cases(20000);
  for (unsigned i = 0; i < cases; ++i) {
    const char32_t code = i < 4 ? char32_t{0x7Fu << (i * 4)} : any(random);
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, code);
    const utf8_char got = decode_utf8(bytes, 0);
    ASSERT_TRUE(got.valid) << std::hex << static_cast<unsigned long>(code);
    ASSERT_EQ(got.code, code);
    ASSERT_EQ(got.length, bytes.size());
    if (bytes.size() > 1) {
      ASSERT_FALSE(decode_utf8(bytes.substr(0, bytes.size() - 1), 0).valid) << std::hex << static_cast<unsigned long>(code);
      ASSERT_FALSE(is_utf8(bytes.substr(1))) << std::hex << static_cast<unsigned long>(code);
    }
  }
}

}  // namespace
}  // namespace pelorin
