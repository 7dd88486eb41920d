// Which entries a run takes: the --include and --exclude patterns, matched
// against an output's path (decoded, '/' between its components).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// Whether `path` matches `pattern`: "*" and "?" stand for any run of
// characters, or any one, short of a '/'; "**" for any run, '/' included.
// Everything else stands for itself.
bool glob_matches(std::string_view pattern, std::string_view path);

class entry_filter {
 public:
  entry_filter() = default;
  entry_filter(std::vector<std::string> includes, std::vector<std::string> excludes)
      : includes_(std::move(includes)), excludes_(std::move(excludes)) {}

  // A path passes when it matches an include (or there is none) and no
  // exclude.
  bool selects(std::string_view path) const;
  // For an entry with no path to match (its name could not be read): it
  // passes only where nothing is included by name.
  bool selects_unnamed() const { return includes_.empty(); }
  bool selects_everything() const { return includes_.empty() && excludes_.empty(); }

 private:
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
};

}  // namespace pelorin
