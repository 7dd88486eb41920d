#include "modes/json_text.h"

#include <cstdint>

namespace pelorin {
namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// How many bytes the character starting with `lead` has, and the range its
// second byte must lie in (the later ones lie in 0x80-0xBF): no overlong
// forms, no surrogates, nothing past U+10FFFF. 0 for a byte that starts
// nothing.
struct lead_byte {
  unsigned length;
  unsigned char low, high;
};
lead_byte lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void append_escape(std::string& out, unsigned char b) {
  static const char hex[] = "0123456789abcdef";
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
  const char escaped[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
  out.append(escaped, sizeof escaped);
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
    const lead_byte lead = lead_of(b);
    std::size_t end = i + 1;
    bool whole = lead.length != 0;
    if (whole) {
      for (unsigned k = 1; k < lead.length; ++k, ++end) {
        const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
        if (end == size || bytes[end] < low || bytes[end] > high) {
          whole = false;
          break;
        }
      }
    }
    if (whole) {
      out.append(text.data() + i, end - i);
    } else {
      out += replacement;
    }
    i = end;
  }
  out += '"';
}

}  // namespace pelorin
