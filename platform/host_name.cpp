#include "platform/host_name.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iconv.h>

namespace pelorin::platform {
namespace {

bool is_cp932_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_cp932_trail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// Code points of every non-ASCII CP932 character, 0 where there is none:
// single bytes at their own value, pairs at lead * 256 + trail. Built once
// from the system's converter. Every CP932 character lies in the BMP.
class cp932_table {
 public:
  cp932_table() {
    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // no converter: every such byte shows as %XX
    for (unsigned b = 0xA1; b <= 0xDF; ++b) {
      unsigned char in[1] = {static_cast<unsigned char>(b)};
      codes_[b] = convert(cd, in, 1);
    }
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
      if (!is_cp932_lead(static_cast<unsigned char>(lead))) continue;
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        if (!is_cp932_trail(static_cast<unsigned char>(trail))) continue;
        unsigned char in[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
        codes_[lead * 256 + trail] = convert(cd, in, 2);
      }
    }
    iconv_close(cd);
  }

  char16_t operator[](std::size_t index) const { return codes_[index]; }

 private:
  static char16_t convert(iconv_t cd, unsigned char* in, std::size_t size) {
    char* in_ptr = reinterpret_cast<char*>(in);
    std::size_t in_left = size;
    unsigned char out[8];
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t out_left = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0 || sizeof out - out_left != 4) {
      return 0;
    }
    std::uint32_t code = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24);
    return code > 0xFFFF ? 0 : static_cast<char16_t>(code);
  }

  std::array<char16_t, 65536> codes_{};
};

const cp932_table& table() {
  static const cp932_table instance;
  return instance;
}

void append_escaped(std::string& out, unsigned char b) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 15];
}

}  // namespace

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

host_string host_component(std::string_view component) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(component.data());
  const std::size_t size = component.size();
  // Most names are plain ASCII, which is the same in both encodings.
  if (std::all_of(bytes, bytes + size, [](unsigned char b) { return b < 0x80 && b != '/' && b != '\\'; })) {
    return host_string(component);
  }
  host_string out;
  out.reserve(size * 3 / 2 + 1);
  std::size_t i = 0;
  while (i < size) {
    unsigned char b = bytes[i];
    if (b < 0x80) {
      // A separator byte inside a component is the trail of a pair that did
      // not decode; left as it is it would split the name on this host.
      if (b == '/' || b == '\\') {
        append_escaped(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    cp932_char c = decode_cp932(bytes + i, size - i);
    if (c.length == 0) {
      append_escaped(out, b);
      ++i;
      continue;
    }
    append_utf8(out, c.code);
    i += c.length;
  }
  return out;
}

}  // namespace pelorin::platform
