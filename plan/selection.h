// Which entries a run takes: the --include and --exclude patterns, matched
// against an output's path (decoded, '/' between its components), and the
// one rule by which every mode and the rebuild take a user's pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_name.h"

namespace pelorin {

// How a pattern is matched.
struct glob_options {
  // Letters that differ only in case match (as platform::fold_case folds
  // them).
  bool ignore_case = false;
  // When set, counts the steps the match takes: one for each state the
  // pattern is in at each character of the path.
  std::uint64_t* steps = nullptr;
  // A match of a leading part of the path that ends before a '/' (a
  // directory along it) counts as well.
  bool directories = false;
  // ... and only such a match counts, not one of the whole path.
  bool directories_only = false;
};

// Whether `path` matches `pattern`: "*" and "?" stand for any run of
// characters, or any one, short of a '/'; "**" for any run, '/' included,
// and "**/" for nothing or any run that ends in a '/'. A '\' in the pattern
// is a '/', as the stored names have it. Everything else stands for itself.
// The time is linear in the path for each character of the pattern: no
// pattern can make it backtrack.
bool glob_matches(std::string_view pattern, std::string_view path, glob_options options = {});

// Whether a pattern as the user gives it (to -i, -x, the page's filter)
// takes `path`, as tar and unzip users expect:
// - a pattern with no '/' matches at any depth: "*.png" takes cg/a.png,
//   "readme.txt" takes doc/readme.txt;
// - one with a '/' is matched from the top ("cg/*.png"), and so is one that
//   begins with '/' ("/readme.txt" takes readme.txt alone);
// - a pattern that matches a directory takes everything below it ("cg"
//   takes cg/a.png); one that ends in '/' takes only that ("cg/").
// Within that, glob_matches says what the pattern's characters match.
bool pattern_selects(std::string_view pattern, std::string_view path, bool ignore_case = false);

class entry_filter {
 public:
  entry_filter() = default;
  // Letter case counts in the patterns unless `ignore_case`, which is what
  // the host's file system does by default.
  entry_filter(std::vector<std::string> includes, std::vector<std::string> excludes,
               bool ignore_case = platform::names_ignore_case())
      : includes_(std::move(includes)), excludes_(std::move(excludes)), ignore_case_(ignore_case) {}

  // A path passes when it matches an include (or there is none) and no
  // exclude.
  bool selects(std::string_view path) const;
  // For an entry with no path to match (its name could not be read): it
  // passes only where nothing is included by name.
  bool selects_unnamed() const { return includes_.empty(); }
  bool selects_everything() const { return includes_.empty() && excludes_.empty(); }

  // Each pattern on its own, as selects() matches it (plan/pattern_tally.h).
  const std::vector<std::string>& includes() const { return includes_; }
  const std::vector<std::string>& excludes() const { return excludes_; }
  bool include_matches(std::size_t i, std::string_view path) const {
    return pattern_selects(includes_[i], path, ignore_case_);
  }
  bool exclude_matches(std::size_t i, std::string_view path) const {
    return pattern_selects(excludes_[i], path, ignore_case_);
  }

 private:
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
  bool ignore_case_ = false;
};

}  // namespace pelorin
