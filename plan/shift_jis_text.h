// The text a game reads is Shift-JIS (Microsoft's CP932); an editor may
// save a file extracted in it as UTF-8, which the game shows as garbage.
// This tells the two apart, a piece at a time, and turns such UTF-8 back
// into the bytes the game reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelorin {

// What a file's bytes are, read in pieces: text throughout (no zero byte)
// whose every character is whole CP932, or UTF-8 (the shortest form) that
// holds a character beyond ASCII (a byte order mark counts).
class text_kind {
 public:
  void feed(std::span<const unsigned char> bytes);
  // Once every piece was fed.
  bool shift_jis() const { return shift_jis_ && pending_lead_ == 0; }
  bool utf8_beyond_ascii() const { return utf8_ && beyond_ascii_ && utf8_pending_.empty(); }
  // Whether more pieces could still make it one or the other: else there
  // is no need to feed them.
  bool may_be_shift_jis() const { return shift_jis_; }
  bool may_be_utf8() const { return utf8_; }

 private:
  bool shift_jis_ = true, utf8_ = true, beyond_ascii_ = false;
  unsigned char pending_lead_ = 0;  // a CP932 lead byte the last piece ended with
  std::string utf8_pending_;        // the start of a UTF-8 character it ended with
};

// UTF-8 text turned into CP932, a piece at a time. A byte order mark at the
// start goes (the game would read it as two characters); line ends stay as
// they are, CR LF or LF. A character that has two CP932 forms takes the one
// Microsoft's conversion gives; the characters that other decoders of
// Shift-JIS give for seven of its pairs (U+301C WAVE DASH for the tilde of
// 0x8160, U+2212 MINUS SIGN, ...) and for 0x5C and 0x7E (U+00A5 YEN SIGN,
// U+203E OVERLINE) go back to those bytes.
class shift_jis_encoder {
 public:
  // Appends the CP932 form of `utf8` to `out`. False at the first character
  // that has none (or bytes that are no UTF-8): failed() says which.
  bool feed(std::span<const unsigned char> utf8, std::string& out);
  // False when the text ended inside a character.
  bool finish();

  struct failure {
    std::uint64_t line = 0;  // from 1
    char32_t code = 0;       // the character; for bytes that are no UTF-8, the first byte
    bool not_utf8 = false;
  };
  const failure& failed() const { return failed_; }
  // "line 3 has 'é' (U+00E9), which has no Shift-JIS form", or "line 3 is
  // not UTF-8 (byte 0xFF)".
  std::string failure_text() const;

 private:
  std::uint64_t line_ = 1;
  bool at_start_ = true;
  std::string pending_;
  failure failed_;
};

// The CP932 bytes of one character as the encoder gives them (lead * 256 +
// trail, or the single byte), or 0 when it has none.
std::uint16_t shift_jis_bytes_of(char32_t code);

}  // namespace pelorin
