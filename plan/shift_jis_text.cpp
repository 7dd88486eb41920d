#include "plan/shift_jis_text.h"

#include <string_view>

#include "base/hex.h"
#include "base/utf8.h"
#include "plan/messages.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

// A piece that may end inside a character: what is whole is decoded, the
// rest kept for the next piece. `take` gets each character and says
// whether to go on.
template <typename each>
bool decode_pieces(std::string& pending, std::span<const unsigned char> bytes, each&& take) {
  pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view text = pending;
  std::size_t i = 0;
  bool going = true;
  while (going && i < text.size()) {
    const utf8_char c = decode_utf8(text, i);
    // A character cut by the piece's end waits for the next one.
    if (!c.valid && i + c.length == text.size() && c.length < 4) {
      const auto b = static_cast<unsigned char>(text[i]);
      const unsigned needs = b >= 0xF5 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
      if (needs > c.length) break;
    }
    going = take(c);
    i += c.valid ? c.length : 1;
  }
  pending.erase(0, going ? i : pending.size());
  return going;
}

}  // namespace

void text_kind::feed(std::span<const unsigned char> bytes) {
  for (std::size_t i = 0; shift_jis_ && i < bytes.size(); ++i) {
    const unsigned char b = bytes[i];
    if (pending_lead_ != 0) {
      const unsigned char pair[2] = {pending_lead_, b};
      pending_lead_ = 0;
      if (platform::decode_cp932(pair, 2).length != 2) shift_jis_ = false;
      continue;
    }
    if (b == 0) {
      shift_jis_ = false;
      break;
    }
    const platform::cp932_char c = platform::decode_cp932(&b, 1);
    if (c.length == 1) continue;
    // A lead byte: its trail is the next byte, maybe in the next piece.
    if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
      pending_lead_ = b;
    } else {
      shift_jis_ = false;
    }
  }
  if (!utf8_) return;
  utf8_ = decode_pieces(utf8_pending_, bytes, [&](const utf8_char& c) {
    if (!c.valid || c.code == 0) return false;
    beyond_ascii_ = beyond_ascii_ || c.code >= 0x80;
    return true;
  });
}

std::uint16_t shift_jis_bytes_of(char32_t code) {
  // What decoders of Shift-JIS as JIS defines it give, where Microsoft's
  // CP932 has another character for the same bytes.
  switch (code) {
    case 0x00A5: return 0x5C;    // YEN SIGN
    case 0x203E: return 0x7E;    // OVERLINE
    case 0x2014: return 0x815C;  // EM DASH
    case 0x301C: return 0x8160;  // WAVE DASH
    case 0x2016: return 0x8161;  // DOUBLE VERTICAL LINE
    case 0x2212: return 0x817C;  // MINUS SIGN
    case 0x00A2: return 0x8191;  // CENT SIGN
    case 0x00A3: return 0x8192;  // POUND SIGN
    case 0x00AC: return 0x81CA;  // NOT SIGN
    default: break;
  }
  if (code < 0x80) return static_cast<std::uint16_t>(code);
  return platform::cp932_bytes(code);
}

bool shift_jis_encoder::feed(std::span<const unsigned char> utf8, std::string& out) {
  return decode_pieces(pending_, utf8, [&](const utf8_char& c) {
    const bool first = at_start_;
    at_start_ = false;
    if (!c.valid) {
      failed_ = {line_, c.code, true};
      return false;
    }
    if (first && c.code == 0xFEFF) return true;
    const std::uint16_t bytes = c.code == 0 ? 0 : shift_jis_bytes_of(c.code);
    if (bytes == 0 && c.code != 0) {
      failed_ = {line_, c.code, false};
      return false;
    }
    if (bytes > 0xFF) out += static_cast<char>(bytes >> 8);
    out += static_cast<char>(bytes & 0xFF);
    if (c.code == '\n') ++line_;
    return true;
  });
}

bool shift_jis_encoder::finish() {
  if (pending_.empty()) return true;
  failed_ = {line_, static_cast<unsigned char>(pending_[0]), true};
  return false;
}

std::string shift_jis_encoder::failure_text() const {
  std::string text = "line " + std::to_string(failed_.line);
  if (failed_.not_utf8) {
    text += " is not UTF-8 (byte 0x";
    append_hex_byte(text, static_cast<unsigned char>(failed_.code));
    return text + ")";
  }
  std::string character;
  append_utf8(character, failed_.code);
  std::string number;
  for (int shift = failed_.code > 0xFFFF ? 16 : 8; shift >= 0; shift -= 8) {
    append_hex_byte(number, static_cast<unsigned char>(failed_.code >> shift));
  }
  return text + " has '" + printable_text(character) + "' (U+" + number + "), which has no Shift-JIS form";
}

}  // namespace pelorin
