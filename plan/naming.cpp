#include "plan/naming.h"

namespace pelorin {

std::string strip_extension(const std::string& name) {
  const auto separator = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
    return name.substr(0, dot);
  }
  return name;
}

std::string output_name(const std::string& entry_name, bool repaired, output_role role,
                        std::string_view suffix) {
  std::string name = entry_name;
  if (repaired) name = strip_extension(name) + ".png";
  if (role == output_role::second_image) {
    name = strip_extension(name);
    name += "_m";
    name += suffix;
  }
  return name;
}

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (shields_next_byte(b)) {
      i += 2;
    } else if (b == '/' || b == '\\') {
      parts.push_back(name.substr(start, i - start));
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // A lead byte at the very end steps past it; the last piece ends with the name.
  parts.push_back(name.substr(start));
  return parts;
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

output_path resolve_output_path(std::string_view name) {
  output_path path;
  std::vector<std::string_view> parts = split_components(name);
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
  for (std::size_t i = first; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == "..") {
      path.result = output_path::verdict::parent_component;
      return path;
    }
    const bool last = i + 1 == parts.size();
    if (part.empty() || part == ".") {
      if (last) {
        path.result = output_path::verdict::no_file_name;
        return path;
      }
      continue;
    }
    path.components.push_back(part);
  }
  if (path.components.empty()) path.result = output_path::verdict::no_file_name;
  return path;
}

}  // namespace pelorin
