#include "platform/host_name.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <cstring>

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

void append_escaped(std::string& out, unsigned char b) { append_byte_escape(out, "%", b); }

bool is_hex_digit(unsigned char b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }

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

void append_byte_escape(std::string& out, std::string_view prefix, unsigned char b) {
  static const char hex[] = "0123456789ABCDEF";
  out += prefix;
  out += hex[b >> 4];
  out += hex[b & 15];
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
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || extra >= s.size() - i) {
    ++i;
    return b;
  }
  char32_t c = b & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += extra + 1;
  return c;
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

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

namespace {

#if defined(_WIN32)
void append_host(host_string& out, char32_t code) { out += static_cast<wchar_t>(code); }
void append_escaped_host(host_string& out, unsigned char b) {
  std::string escaped;
  append_escaped(escaped, b);
  out.append(escaped.begin(), escaped.end());
}

// Characters that Windows does not take in a file name.
bool is_reserved_character(unsigned char b) { return b < 0x20 || std::strchr("<>:\"|?*", b) != nullptr; }

// A name that opens a device whatever directory it is in.
bool is_device_name(const host_string& name) {
  host_string base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
  static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : devices) {
    if (base == device) return true;
  }
  return base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) && base[3] >= L'1' &&
         base[3] <= L'9';
}
#else
void append_host(host_string& out, char32_t code) { append_utf8(out, code); }
void append_escaped_host(host_string& out, unsigned char b) { append_escaped(out, b); }
bool is_reserved_character(unsigned char) { return false; }
#endif

}  // namespace

namespace {

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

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

bool stored_component(const host_string& component, std::string& out) {
  host_string name = component;
#if defined(_WIN32)
  // A device name was given a leading '_'.
  if (name.size() > 1 && name[0] == L'_' && is_device_name(name.substr(1))) name.erase(0, 1);
#endif
  out.clear();
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (c == '%' && i + 2 <= name.size()) {
      const int high = hex_value(static_cast<char32_t>(name[i]));
      const int low = hex_value(static_cast<char32_t>(name[i + 1]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const std::uint16_t bytes = c < 0x10000 ? cp932_bytes_of()[c] : 0;
    if (bytes == 0) return false;
    if (bytes > 0xFF) out += static_cast<char>(bytes >> 8);
    out += static_cast<char>(bytes & 0xFF);
  }
  return true;
}

host_string host_component(std::string_view component) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(component.data());
  const std::size_t size = component.size();
#if !defined(_WIN32)
  // Most names are plain ASCII, which is the same in both encodings.
  if (std::all_of(bytes, bytes + size, [](unsigned char b) { return b < 0x80 && b != '/' && b != '\\' && b != '%'; })) {
    return host_string(component);
  }
#endif
  host_string out;
  out.reserve(size * 3 / 2 + 1);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      // A separator byte inside a component is the trail of a pair that did
      // not decode; left as it is it would split the name on this host.
      // A "%" that looks like an escape is escaped itself.
      const bool escape_like = b == '%' && i + 2 < size && is_hex_digit(bytes[i + 1]) && is_hex_digit(bytes[i + 2]);
      if (b == '/' || b == '\\' || is_reserved_character(b) || escape_like) {
        append_escaped_host(out, b);
      } else {
        out += static_cast<host_string::value_type>(b);
      }
      ++i;
      continue;
    }
    const cp932_char c = decode_cp932(bytes + i, size - i);
    if (c.length == 0) {
      append_escaped_host(out, b);
      ++i;
      continue;
    }
    append_host(out, c.code);
    i += c.length;
  }
#if defined(_WIN32)
  // Windows drops a trailing dot or space, and keeps device names for devices.
  if (!out.empty() && (out.back() == L'.' || out.back() == L' ')) {
    const auto last = static_cast<unsigned char>(out.back());
    out.pop_back();
    append_escaped_host(out, last);
  }
  if (is_device_name(out)) out.insert(out.begin(), L'_');
#endif
  return out;
}

}  // namespace pelorin::platform
