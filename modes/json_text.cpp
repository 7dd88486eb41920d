/*
 * Turns arbitrary bytes into one quoted JSON string. The loop alternates between two steps: it
 * copies the longest run of plain ASCII in one append, then handles the single byte or character
 * that ended the run. That one is escaped, copied whole as valid UTF-8, or replaced.
 */
#include "modes/json_text.h"

#include <cstdint>

#include "base/hex.h"
#include "base/utf8.h"

namespace pelorin {
namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  out += "\\u00";
  append_hex_byte(out, b, false);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out += '"';
  std::size_t i = 0;
  while (i < size) {
    // A run of bytes that stand for themselves goes in at once.
    std::size_t run = i;
    while (run < size && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' && bytes[run] != '\\') ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == size) break;
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      append_escape(out, b);
      ++i;
      continue;
    }
    // What starts no whole character is one replacement character.
    const utf8_char c = decode_utf8(text, i);
    if (c.valid) {
      out.append(text.data() + i, c.length);
    } else {
      out += replacement;
    }
    // The length counts for invalid input too, so it must be at least 1 there or the loop would
    // not advance.
    i += c.length;
  }
  out += '"';
}

}  // namespace pelorin
