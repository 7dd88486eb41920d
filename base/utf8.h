// UTF-8 text: the one decoder and the one encoder. The decoder takes only
// the shortest form: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

// One character at a position of UTF-8 text. Where the bytes there start
// no whole character, `valid` is false, `code` is the first byte and
// `length` covers the longest start of a character that they hold (at
// least the one byte), which one replacement character stands for.
struct utf8_char {
  char32_t code = 0;
  unsigned length = 0;
  bool valid = false;
};

// Decodes the character at text[i]; i is below text.size().
inline utf8_char decode_utf8(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1, true};
  unsigned length = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte; the later ones lie in 0x80-0xBF
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2, code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, code = b & 0x0Fu;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, code = b & 0x07u;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {b, 1, false};
  }
  for (unsigned k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {b, k, false};
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < low || next > high) return {b, k, false};
    code = (code << 6) | (next & 0x3Fu);
    low = 0x80, high = 0xBF;
  }
  return {code, length, true};
}

// Whether the text is UTF-8 in the shortest form throughout.
bool is_utf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code);

}  // namespace pelorin
