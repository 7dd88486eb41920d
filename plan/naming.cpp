#include "plan/naming.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/host_name.h"

namespace pelorin {

namespace {

// The length of the name without its last extension.
std::size_t stem_size(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator)) return dot;
  return name.size();
}

}  // namespace

std::string strip_extension(const std::string& name) { return name.substr(0, stem_size(name)); }

std::string output_name(const std::string& entry_name, bool repaired, output_role role,
                        std::string_view suffix) {
  std::string name;
  output_name(entry_name, repaired, role, suffix, name);
  return name;
}

void output_name(const std::string& entry_name, bool repaired, output_role role, std::string_view suffix,
                 std::string& name) {
  name.assign(entry_name);
  if (repaired) {
    name.resize(stem_size(name));
    name += ".png";
  }
  if (role == output_role::second_image) {
    name.resize(stem_size(name));
    name += "_m";
    name += suffix;
  }
}

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  split_components(name, parts);
  return parts;
}

void split_components(std::string_view name, std::vector<std::string_view>& parts) {
  parts.clear();
  // Room for the pieces of most names at once: one allocation, not one
  // each time the vector doubles.
  parts.reserve(8);
  // What each byte is to the split, looked up: most bytes of most names
  // are neither.
  enum : unsigned char { other, separator, lead };
  static constexpr std::array<unsigned char, 256> kinds = [] {
    std::array<unsigned char, 256> k{};
    for (unsigned b = 0; b < 256; ++b) k[b] = shields_next_byte(static_cast<unsigned char>(b)) ? lead : other;
    k['/'] = separator;
    k['\\'] = separator;
    return k;
  }();
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < size) {
    switch (kinds[bytes[i]]) {
      case other: ++i; break;
      case lead: i += 2; break;
      default:
        parts.push_back(name.substr(start, i - start));
        start = ++i;
        break;
    }
  }
  // A lead byte at the very end steps past it; the last piece ends with the name.
  parts.push_back(name.substr(start));
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

output_path resolve_output_path(std::string_view name) {
  output_path path;
  resolve_output_path(name, path);
  return path;
}

void resolve_output_path(std::string_view name, output_path& path) {
  path.result = output_path::verdict::ok;
  path.was_absolute = false;
  std::vector<std::string_view>& parts = path.components;
  split_components(name, parts);
  // Drop what makes the name absolute: leading separators (empty pieces) and
  // a drive prefix, in any mix ("\\C:\x", "C:\x", "C:x").
  std::size_t first = 0;
  while (first < parts.size()) {
    std::string_view& part = parts[first];
    if (part.empty() && first + 1 < parts.size()) {
      path.was_absolute = true;
      ++first;
    } else if (part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':') {
      path.was_absolute = true;
      part.remove_prefix(2);
    } else {
      break;
    }
  }
  // The components kept move down in place: the pieces become the path's
  // components. A path refused has none.
  std::size_t kept = 0;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part == "..") {
      path.result = output_path::verdict::parent_component;
      parts.clear();
      return;
    }
    const bool last = i + 1 == parts.size();
    if (part.empty() || part == ".") {
      if (last) {
        path.result = output_path::verdict::no_file_name;
        parts.clear();
        return;
      }
      continue;
    }
    parts[kept++] = part;
  }
  parts.resize(kept);
  if (parts.empty()) path.result = output_path::verdict::no_file_name;
}

namespace {

bool is_hex_digit(unsigned char b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Appends the byte as a %XX escape.
void append_escaped(platform::host_string& out, unsigned char b) {
  std::string escaped;
  platform::append_byte_escape(escaped, "%", b);
  out.append(escaped.begin(), escaped.end());
}

// Characters that Windows does not take in a file name.
bool is_reserved_character(unsigned char b) { return b < 0x20 || std::strchr("<>:\"|?*", b) != nullptr; }

// Whether `s` begins with the ASCII `prefix`.
bool is_prefix_of(const platform::host_string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

}  // namespace

bool is_device_name(const platform::host_string& name) {
  platform::host_string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<platform::host_string::value_type>(c - 0x20);
  }
  const auto is = [&base](std::string_view device) { return std::equal(base.begin(), base.end(), device.begin(), device.end()); };
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (is(device)) return true;
  }
  return base.size() == 4 && (is_prefix_of(base, "COM") || is_prefix_of(base, "LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

namespace {

// Whether the component is the same bytes on the host: plain ASCII, which is
// the same in both encodings, with nothing to escape.
bool is_host_as_stored(std::string_view component) {
  if (platform::host_has_windows_names) return false;
  return std::all_of(component.begin(), component.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != '/' && b != '\\' && b != '%';
  });
}

}  // namespace

void append_host_component(platform::host_string& path, std::string_view component) {
  if (is_host_as_stored(component)) {
    path.append(component.begin(), component.end());
  } else {
    path += host_component(component);
  }
}

platform::host_string host_component(std::string_view component) {
  constexpr bool windows_names = platform::host_has_windows_names;
  const auto* bytes = reinterpret_cast<const unsigned char*>(component.data());
  const std::size_t size = component.size();
  if (is_host_as_stored(component)) return platform::host_string(component.begin(), component.end());
  platform::host_string out;
  out.reserve(size * 3 / 2 + 1);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      // A separator byte inside a component is the trail of a pair that did
      // not decode; left as it is it would split the name on this host.
      // A "%" that looks like an escape is escaped itself.
      const bool escape_like = b == '%' && i + 2 < size && is_hex_digit(bytes[i + 1]) && is_hex_digit(bytes[i + 2]);
      if (b == '/' || b == '\\' || (windows_names && is_reserved_character(b)) || escape_like) {
        append_escaped(out, b);
      } else {
        out += static_cast<platform::host_string::value_type>(b);
      }
      ++i;
      continue;
    }
    const platform::cp932_char c = platform::decode_cp932(bytes + i, size - i);
    if (c.length == 0) {
      append_escaped(out, b);
      ++i;
      continue;
    }
    platform::append_host_code_point(out, c.code);
    i += c.length;
  }
  if (windows_names) {
    // Windows drops a trailing dot or space, and keeps device names for devices.
    if (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
      const auto last = static_cast<unsigned char>(out.back());
      out.pop_back();
      append_escaped(out, last);
    }
    if (is_device_name(out)) out.insert(out.begin(), '_');
  }
  return out;
}

platform::host_string archive_directory_name(const platform::host_string& archive_path) {
  using host_string = platform::host_string;
  // On Windows a drive ("C:data.ykc") ends the directory part as well.
  const host_string separators = platform::host_has_windows_names ? platform::from_utf8("\\/:") : host_string(1, '/');
  const std::size_t slash = archive_path.find_last_of(separators);
  const host_string file_name = slash == host_string::npos ? archive_path : archive_path.substr(slash + 1);
  const auto only_dots = [](const host_string& s) {
    return std::all_of(s.begin(), s.end(), [](auto c) { return c == '.'; });
  };
  host_string name = file_name;
  const std::size_t dot = name.find_last_of('.');
  if (dot != host_string::npos && dot > 0 && !only_dots(name.substr(0, dot))) name.resize(dot);
  if (name.empty()) return host_string(1, '_');
  host_string out;
  if (only_dots(name)) {
    for (std::size_t i = 0; i < name.size(); ++i) out += platform::from_utf8("%2E");
    return out;
  }
  for (const auto c : name) {
    const auto unit = static_cast<std::make_unsigned_t<host_string::value_type>>(c);
    if (platform::host_has_windows_names && unit < 0x80 && is_reserved_character(static_cast<unsigned char>(unit))) {
      append_escaped(out, static_cast<unsigned char>(unit));
    } else {
      out += c;
    }
  }
  if (platform::host_has_windows_names) {
    if (out.back() == '.' || out.back() == ' ') {
      const auto last = static_cast<unsigned char>(out.back());
      out.pop_back();
      append_escaped(out, last);
    }
    if (is_device_name(out)) out.insert(out.begin(), '_');
  }
  return out;
}

bool stored_component(const platform::host_string& component, std::string& out) {
  platform::host_string name = component;
  // A device name was given a leading '_'.
  if (platform::host_has_windows_names && name.size() > 1 && name[0] == '_' && is_device_name(name.substr(1))) {
    name.erase(0, 1);
  }
  out.clear();
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = platform::next_code_point(name, i);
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
    const std::uint16_t bytes = platform::cp932_bytes(c);
    if (bytes == 0) return false;
    if (bytes > 0xFF) out += static_cast<char>(bytes >> 8);
    out += static_cast<char>(bytes & 0xFF);
  }
  return true;
}

}  // namespace pelorin
