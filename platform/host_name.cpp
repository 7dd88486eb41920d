#include "platform/host_name.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#if defined(PELORIN_HAVE_UTF8PROC)
#include <utf8proc.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"
#include "platform/cp932_table.h"

namespace pelorin::platform {
namespace {

bool is_cp932_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_cp932_trail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// The code point of a pair, 0 where it is no character. Every CP932
// character lies in the BMP.
char16_t pair_code(unsigned char lead, unsigned char trail) {
  const unsigned row = lead <= 0x9F ? lead - 0x81u : lead - 0xE0u + 31u;
  const unsigned column = trail - 0x40u - (trail > 0x7F ? 1u : 0u);
  return cp932::pairs[row][column];
}

}  // namespace

bool names_ignore_case() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

char32_t fold_case(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width Latin
  if (c >= 0x0391 && c <= 0x03A9) return c + 0x20;  // Greek
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // Cyrillic
  if (c == 0x0401) return 0x0451;
  if (c >= 0x2160 && c <= 0x2169) return c + 0x10;  // Roman numerals
  return c;
}

#if defined(_WIN32)
host_string compared_name(host_string name, bool ignore_case) {
  // fold_case changes BMP characters into BMP characters only, so each
  // UTF-16 unit folds on its own, surrogates left as they are.
  if (ignore_case) {
    for (wchar_t& unit : name) unit = static_cast<wchar_t>(fold_case(static_cast<char32_t>(unit)));
  }
  return name;
}
#else
host_string compared_name(host_string name, bool ignore_case) {
  if (!ignore_case) return name;
  host_string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(name, i);
    // What is no whole character, or does not fold, keeps its own bytes.
    if (const char32_t folded = fold_case(c); folded != c) {
      append_utf8(out, folded);
    } else {
      out.append(name, start, i - start);
    }
  }
  return out;
}
#endif

void append_byte_escape(std::string& out, std::string_view prefix, unsigned char b) {
  out += prefix;
  append_hex_byte(out, b);
}

#if defined(_WIN32)
char32_t next_code_point(const host_string& s, std::size_t& i) {
  const char32_t c = s[i++];
  if (c >= 0xD800 && c < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000) {
    return 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i++]) - 0xDC00);
  }
  return c;
}
#else
char32_t next_code_point(const host_string& s, std::size_t& i) {
  const utf8_char c = decode_utf8(s, i);
  i += c.valid ? c.length : 1;
  return c.code;
}
#endif

cp932_char decode_cp932(const unsigned char* data, std::size_t size) {
  if (size == 0) return {};
  const unsigned char b = data[0];
  if (b < 0x80) return {b, 1};
  if (is_cp932_lead(b) && size >= 2 && is_cp932_trail(data[1])) {
    if (const char16_t code = pair_code(b, data[1]); code != 0) return {code, 2};
  }
  // 0x80, 0xA0 and 0xFD to 0xFF are no characters.
  if (b >= 0xA1 && b <= 0xDF) return {cp932::single_bytes[b - 0xA1], 1};
  return {};
}

#if defined(_WIN32)
void append_host_code_point(host_string& out, char32_t code) { out += static_cast<wchar_t>(code); }
#else
void append_host_code_point(host_string& out, char32_t code) { append_utf8(out, code); }
#endif

namespace {

// The CP932 bytes of each code point that has them (lead * 256 + trail, or
// the single byte), 0 where none. Of two forms, the first, except that the
// NEC-selected IBM rows (leads 0xED and 0xEE) give way to the IBM rows, as
// Microsoft's own conversion has it.
const std::array<std::uint16_t, 65536>& cp932_bytes_of() {
  static const auto table = [] {
    auto bytes = std::make_unique<std::array<std::uint16_t, 65536>>();
    bytes->fill(0);
    for (unsigned b = 0xA1; b <= 0xDF; ++b) (*bytes)[cp932::single_bytes[b - 0xA1]] = static_cast<std::uint16_t>(b);
    for (const bool nec_selected : {false, true}) {
      for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
        if (!is_cp932_lead(static_cast<unsigned char>(lead)) || (lead == 0xED || lead == 0xEE) != nec_selected) continue;
        for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
          if (!is_cp932_trail(static_cast<unsigned char>(trail))) continue;
          const char16_t code = pair_code(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
          if (code != 0 && (*bytes)[code] == 0) (*bytes)[code] = static_cast<std::uint16_t>(lead * 256 + trail);
        }
      }
    }
    return bytes;
  }();
  return *table;
}

}  // namespace

std::uint16_t cp932_bytes(char32_t code) { return code < 0x10000 ? cp932_bytes_of()[code] : 0; }

namespace {

#if defined(PELORIN_HAVE_UTF8PROC)
// The name in the normal form `options` asks of utf8proc.
host_string normalized(const host_string& name, int options) {
  // ASCII is its own normal form, whichever: most names are.
  if (std::all_of(name.begin(), name.end(), [](host_string::value_type c) { return static_cast<unsigned long>(c) < 0x80; })) {
    return name;
  }
  const std::string utf8 = to_utf8(name);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (length < 0) return name;  // not valid UTF-8: as it is
  const std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  std::free(out);
  return result == utf8 ? name : from_utf8(result);
}
#endif

}  // namespace

#if defined(PELORIN_HAVE_UTF8PROC)
bool can_normalize_names() { return true; }
host_string composed_name(const host_string& name) { return normalized(name, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }
host_string decomposed_name(const host_string& name) {
  return normalized(name, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}
#else
bool can_normalize_names() { return false; }
host_string composed_name(const host_string& name) { return name; }
host_string decomposed_name(const host_string& name) { return name; }
#endif

}  // namespace pelorin::platform
