// Paths as text: their separators and their components, for host strings
// and UTF-8 alike.
#pragma once

#include <concepts>
#include <string>
#include <vector>

namespace pelorin {

// A '\' as a '/', in place: a path as patterns match it and as messages
// and the sort order take it.
inline void backslashes_to_slashes(std::string& text) {
  for (char& c : text) c = c == '\\' ? '/' : c;
}

// The components of a path between the characters `is_separator` takes,
// an empty one where two meet or at either end ("" gives one empty
// component).
template <typename String, typename Separator>
  requires std::predicate<Separator&, typename String::value_type>
std::vector<String> path_components(const String& path, Separator is_separator) {
  std::vector<String> out(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_separator(path[i])) {
      out.back().assign(path, start, i - start);
      out.emplace_back();
      start = i + 1;
    }
  }
  out.back().assign(path, start, path.size() - start);
  return out;
}

// The components of a path between `separator`s.
template <typename String>
std::vector<String> path_components(const String& path, typename String::value_type separator) {
  return path_components(path, [separator](typename String::value_type c) { return c == separator; });
}

// Calls `f(length)` for each directory along a path, shortest first, with
// the length of the path's beginning that names it: the position of each
// separator.
template <typename String, typename F>
void for_each_parent(const String& path, typename String::value_type separator, F f) {
  for (std::size_t at = path.find(separator); at != String::npos; at = path.find(separator, at + 1)) f(at);
}

}  // namespace pelorin
