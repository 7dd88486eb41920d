// Telling a Shift-JIS text from UTF-8, and turning UTF-8 back into the
// bytes the game reads: each whole and cut into pieces at every byte, so
// that a character cut by a piece's end is still one character.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "plan/shift_jis_text.h"
#include "platform/host_name.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

// Checks text_kind, which says whether bytes read as Shift-JIS and whether they hold UTF-8 beyond
// ASCII, and shift_jis_encoder, which converts UTF-8 fed in pieces. The two table-driven tests
// send each case through both_ways, which hands the same text over as one piece and then as single
// bytes, so state carried between feeds has to give the same answer as no cut. A third test pins
// the characters that are encoded although CP932 lacks them. The last makes random texts, encodes
// them piecewise, decodes the result with the platform's decoder and compares code points.
std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The text fed at once, then a byte at a time.
template <typename feed_all>
void both_ways(std::string_view text, feed_all&& check) {
  // An empty text is one empty piece here but no pieces at all below, so the second pass checks
  // the state before anything is fed. The pieces are views into text, valid only during the call.
  check(std::vector<std::string_view>{text}, "whole");
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  check(bytes, "a byte at a time");
}

// The two answers are independent. E8 A1 A8 E3 82 BD is two three-byte UTF-8 characters, and also
// the Shift-JIS pair E8 A1, the single byte A8, the pair E3 82 and the single byte BD, so both are
// true.
TEST(ShiftJisText, TellsTheKindOfAText) {
  const struct {
    const char* what;
    std::string bytes;
    bool shift_jis;
    bool utf8_beyond_ascii;
  } cases[] = {
      {"ASCII", "scene start\r\n", true, false},
      {"Shift-JIS", "\x95\x5C\x83\x5C\x83\x74\x83\x67\r\n", true, false},  // 表ソフト
      {"half-width katakana", "\xB1\xB2", true, false},
      {"UTF-8", "\xE3\x81\x82\r\n", false, true},  // あ
      {"UTF-8 that is Shift-JIS too", "\xE8\xA1\xA8\xE3\x82\xBD", true, true},  // 表ソ
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBFscene\n", false, true},
      {"both (two half-width katakana that are also UTF-8)", "\xC3\xA9", true, true},
      {"a lead byte at the end", "ab\x95", false, false},
      {"a lead byte with no trail", "\x95\x0A", false, false},
      {"0x80", "a\x80", false, false},
      {"a UTF-8 character cut short", "a\xE3", false, false},
      {"an overlong form (two half-width katakana)", "\xC0\xAF", true, false},
      {"a zero byte", std::string("a\0\xE8\xA1\xA8", 5), false, false},
      {"empty", "", true, false},
  };
  for (const auto& c : cases) {
    both_ways(c.bytes, [&](const std::vector<std::string_view>& pieces, const char* how) {
      text_kind kind;
      for (std::string_view piece : pieces) kind.feed(bytes_of(piece));
      // Asked only after the last piece, with no finishing call: a lead byte still waiting for its
      // trail, as in "ab\x95", must already count against Shift-JIS here.
      EXPECT_EQ(kind.shift_jis(), c.shift_jis) << c.what << ", " << how;
      EXPECT_EQ(kind.utf8_beyond_ascii(), c.utf8_beyond_ascii) << c.what << ", " << how;
    });
  }
}

TEST(ShiftJisText, TurnsUtf8BackIntoShiftJis) {
  const struct {
    const char* what;
    std::string utf8;
    std::string shift_jis;  // or, where it fails, what it says
    bool fails;
  } cases[] = {
      {"Japanese, CR LF kept", "\xE8\xA1\xA8\xE3\x82\xBD\r\nok\n", "\x95\x5C\x83\x5C\r\nok\n", false},
      {"a byte order mark at the start goes", "\xEF\xBB\xBF" "a", "a", false},
      {"half-width katakana", "\xEF\xBD\xB1", "\xB1", false},
      {"the wave dash of other decoders", "\xE3\x80\x9C", "\x81\x60", false},
      {"the full-width tilde of CP932", "\xEF\xBD\x9E", "\x81\x60", false},
      {"the minus sign of other decoders", "\xE2\x88\x92", "\x81\x7C", false},
      {"the yen sign", "\xC2\xA5", "\x5C", false},
      {"a zero byte", std::string("a\0b", 3), std::string("a\0b", 3), false},
      {"a character with no form, on line 2", "a\r\n\xC3\xA9", "line 2 has '\xC3\xA9' (U+00E9), which has no Shift-JIS form",
       true},
      {"a byte order mark elsewhere", "a\xEF\xBB\xBF", "line 1 has '\\xEF\\xBB\\xBF' (U+FEFF), which has no Shift-JIS form",
       true},
      {"a character past the BMP", "\n\n\xF0\x9F\x98\x80", "line 3 has '\xF0\x9F\x98\x80' (U+01F600), which has no Shift-JIS form",
       true},
      {"a control character shown escaped", "\xE2\x80\xAE", "line 1 has '\\xE2\\x80\\xAE' (U+202E), which has no Shift-JIS form",
       true},
      {"no UTF-8", "ab\n\xFF", "line 2 is not UTF-8 (byte 0xFF)", true},
      {"cut short at the end", "ab\xE8\xA1", "line 1 is not UTF-8 (byte 0xE8)", true},
  };
  for (const auto& c : cases) {
    both_ways(c.utf8, [&](const std::vector<std::string_view>& pieces, const char* how) {
      shift_jis_encoder encoder;
      std::string out;
      bool ok = true;
      // Nothing is fed after the first failure, so the text compared below is the one that failure
      // left.
      for (std::string_view piece : pieces) ok = ok && encoder.feed(bytes_of(piece), out);
      // A character cut short by the end of the text shows only here, since until then another
      // piece could complete it.
      ok = ok && encoder.finish();
      EXPECT_EQ(!ok, c.fails) << c.what << ", " << how;
      EXPECT_EQ(ok ? out : encoder.failure_text(), c.shift_jis) << c.what << ", " << how;
    });
  }
}

// The characters other decoders give stand where CP932 has another: each
// is a character CP932 itself has no form for.
TEST(ShiftJisText, OtherDecodersCharactersAreNoneOfCp932s) {
  for (const char32_t code : {0x00A5, 0x203E, 0x2014, 0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x00AC}) {
    EXPECT_EQ(platform::cp932_bytes(code), 0) << static_cast<unsigned>(code);
    EXPECT_NE(shift_jis_bytes_of(code), 0) << static_cast<unsigned>(code);
  }
}

// Random texts of characters that have a CP932 form, cut into random
// pieces: converted, they decode to the same characters, and the bytes tell
// as Shift-JIS.
TEST(ShiftJisText, RandomTextsComeBack) {
  std::mt19937 random(4913);
  std::vector<char32_t> chars;
  for (char32_t c = 0x20; c < 0x10000; ++c) {
    // Characters with no CP932 form stay out even where the encoder accepts them: U+301C becomes
    // 81 60, which is also the form of U+FF5E, so it could not come back as itself.
    if (c < 0x7F || platform::cp932_bytes(c) != 0) chars.push_back(c);
  }
  // Line breaks lie below 0x20, where the loop starts, so they are added by hand.
  chars.push_back('\n');
  chars.push_back('\r');
  const unsigned cases = testing::random_cases(2000);
  for (unsigned n = 0; n < cases; ++n) {
    std::vector<char32_t> text(random() % 40);
    std::string utf8;
    for (char32_t& c : text) {
      c = chars[random() % chars.size()];
      append_utf8(utf8, c);
    }
    shift_jis_encoder encoder;
    std::string out;
    for (std::size_t at = 0; at < utf8.size();) {
      // Pieces are 1 to 5 bytes and a character here takes at most 3, so cuts fall both inside
      // characters and between them.
      const std::size_t piece = std::min<std::size_t>(utf8.size() - at, 1 + random() % 5);
      ASSERT_TRUE(encoder.feed(bytes_of(std::string_view(utf8).substr(at, piece)), out)) << n;
      at += piece;
    }
    ASSERT_TRUE(encoder.finish()) << n;
    std::vector<char32_t> back;
    const auto* b = reinterpret_cast<const unsigned char*>(out.data());
    for (std::size_t i = 0; i < out.size();) {
      const platform::cp932_char c = platform::decode_cp932(b + i, out.size() - i);
      // A length of 0 would leave i where it is and the loop would never end, so the test stops
      // here.
      ASSERT_NE(c.length, 0u) << n;
      back.push_back(c.code);
      i += c.length;
    }
    EXPECT_EQ(back, text) << n;
    text_kind kind;
    kind.feed(bytes_of(out));
    // The other answer is not checked, because Shift-JIS bytes can happen to be UTF-8 too, as C3
    // A9 is above.
    EXPECT_TRUE(kind.shift_jis()) << n;
  }
}

}  // namespace
}  // namespace pelorin
