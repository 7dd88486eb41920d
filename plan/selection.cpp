#include "plan/selection.h"

namespace pelorin {

namespace {

bool matches_from(std::string_view pattern, std::size_t p, std::string_view path, std::size_t s) {
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        const std::size_t rest = p + 2;
        // "**/" may also stand for no directory at all.
        if (rest < pattern.size() && pattern[rest] == '/' && matches_from(pattern, rest + 1, path, s)) return true;
        for (std::size_t k = s; k <= path.size(); ++k) {
          if (matches_from(pattern, rest, path, k)) return true;
        }
        return false;
      }
      for (std::size_t k = s;; ++k) {
        if (matches_from(pattern, p + 1, path, k)) return true;
        if (k == path.size() || path[k] == '/') return false;
      }
    }
    if (s == path.size()) return false;
    if (pattern[p] == '?' ? path[s] == '/' : pattern[p] != path[s]) return false;
    ++p;
    ++s;
  }
  return s == path.size();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view path) { return matches_from(pattern, 0, path, 0); }

bool entry_filter::selects(std::string_view path) const {
  bool included = includes_.empty();
  for (const std::string& pattern : includes_) {
    if (glob_matches(pattern, path)) {
      included = true;
      break;
    }
  }
  if (!included) return false;
  for (const std::string& pattern : excludes_) {
    if (glob_matches(pattern, path)) return false;
  }
  return true;
}

}  // namespace pelorin
