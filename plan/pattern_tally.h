// Which of a run's --include and --exclude patterns matched some path, over
// every archive of the run: a pattern that matched nothing is named at the
// end, as a mistake the user would want to know of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plan/selection.h"
#include "status/reporter.h"

namespace pelorin {

class pattern_tally {
 public:
  pattern_tally() = default;
  explicit pattern_tally(const entry_filter& filter)
      : include_hit_(filter.includes().size()), exclude_hit_(filter.excludes().size()),
        unmatched_(include_hit_.size() + exclude_hit_.size()) {}

  // Marks each pattern not matched so far that matches `path` (as the
  // filter matches it). An exclude counts whether or not an include took
  // the path: it matched an entry all the same.
  void see(const entry_filter& filter, std::string_view path);

  // The patterns that matched nothing, in the order they were given.
  std::vector<std::string> unmatched_includes(const entry_filter& filter) const;
  std::vector<std::string> unmatched_excludes(const entry_filter& filter) const;

 private:
  std::vector<bool> include_hit_, exclude_hit_;
  std::size_t unmatched_ = 0;  // patterns whose hit is still false
};

// After a run, the patterns that matched nothing, unless the run stopped
// before it saw every path. An include left unused means that something
// wanted is not there (status 1); an unused exclude is only named.
void report_unmatched(const entry_filter& filter, const pattern_tally& tally, reporter& say);

}  // namespace pelorin
