#include "platform/host_name.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace pelorin::platform {
namespace {

bool is_cp932_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_cp932_trail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// The system's converter, one character at a time.
#if defined(_WIN32)
class system_converter {
 public:
  bool ready() const { return true; }
  char16_t convert(const unsigned char* in, std::size_t size) const {
    wchar_t out[4];
    const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(in),
                                      static_cast<int>(size), out, 4);
    return n == 1 ? static_cast<char16_t>(out[0]) : 0;
  }
};
#else
class system_converter {
 public:
  system_converter() : cd_(iconv_open("UTF-32LE", "CP932")) {}
  ~system_converter() {
    if (ready()) iconv_close(cd_);
  }
  system_converter(const system_converter&) = delete;
  system_converter& operator=(const system_converter&) = delete;

  bool ready() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  char16_t convert(const unsigned char* in, std::size_t size) const {
    char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t in_left = size;
    unsigned char out[8];
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t out_left = sizeof out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
        sizeof out - out_left != 4) {
      return 0;
    }
    const std::uint32_t code =
        out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24);
    return code > 0xFFFF ? 0 : static_cast<char16_t>(code);
  }

 private:
  iconv_t cd_;
};
#endif

// Code points of every non-ASCII CP932 character, 0 where there is none:
// single bytes at their own value, pairs at lead * 256 + trail. Built once
// from the system's converter. Every CP932 character lies in the BMP. The
// bytes 0x80, 0xA0 and 0xFD to 0xFF are no characters, whatever a converter
// makes of them, so that every system names them alike.
class cp932_table {
 public:
  cp932_table() {
    const system_converter converter;
    if (!converter.ready()) return;  // every such byte shows as %XX
    for (unsigned b = 0xA1; b <= 0xDF; ++b) {
      const unsigned char in[1] = {static_cast<unsigned char>(b)};
      codes_[b] = converter.convert(in, 1);
    }
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
      if (!is_cp932_lead(static_cast<unsigned char>(lead))) continue;
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        if (!is_cp932_trail(static_cast<unsigned char>(trail))) continue;
        const unsigned char in[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
        codes_[lead * 256 + trail] = converter.convert(in, 2);
      }
    }
  }

  char16_t operator[](std::size_t index) const { return codes_[index]; }

 private:
  std::array<char16_t, 65536> codes_{};
};

const cp932_table& table() {
  static const cp932_table instance;
  return instance;
}

void append_escaped(std::string& out, unsigned char b) { append_byte_escape(out, "%", b); }

bool is_hex_digit(unsigned char b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }

}  // namespace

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
  unsigned char b = data[0];
  if (b < 0x80) return {b, 1};
  if (is_cp932_lead(b) && size >= 2) {
    if (char16_t code = table()[b * 256u + data[1]]; code != 0) return {code, 2};
  }
  if (char16_t code = table()[b]; code != 0) return {code, 1};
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
