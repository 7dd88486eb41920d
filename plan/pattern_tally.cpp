/*
 * Keeps one hit flag per pattern, set as paths go by, and at the end reports the patterns whose
 * flag is still false. Flags and patterns are paired by position, so every call needs the filter
 * the tally was built from.
 */
#include "plan/pattern_tally.h"

#include "plan/messages.h"

namespace pelorin {

void pattern_tally::see(const entry_filter& filter, std::string_view path) {
  // Once all have matched, later paths cost no matching; a default-made tally also ends here.
  if (unmatched_ == 0) return;
  for (std::size_t i = 0; i < include_hit_.size(); ++i) {
    if (!include_hit_[i] && filter.include_matches(i, path)) {
      include_hit_[i] = true;
      // Counted once per pattern, as a set flag skips the test: two includes and one exclude go
      // from 3 to 0, never below.
      --unmatched_;
    }
  }
  for (std::size_t i = 0; i < exclude_hit_.size(); ++i) {
    if (!exclude_hit_[i] && filter.exclude_matches(i, path)) {
      exclude_hit_[i] = true;
      --unmatched_;
    }
  }
}

std::vector<std::string> pattern_tally::unmatched_includes(const entry_filter& filter) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < include_hit_.size(); ++i) {
    // A pattern listed twice in the filter has two flags, so it is named twice.
    if (!include_hit_[i]) out.push_back(filter.includes()[i]);
  }
  return out;
}

std::vector<std::string> pattern_tally::unmatched_excludes(const entry_filter& filter) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < exclude_hit_.size(); ++i) {
    if (!exclude_hit_[i]) out.push_back(filter.excludes()[i]);
  }
  return out;
}

void report_unmatched(const entry_filter& filter, const pattern_tally& tally, reporter& say) {
  if (say.stopped()) return;
  for (const std::string& pattern : tally.unmatched_includes(filter)) {
    say.report(event_kind::pattern_missed, no_match_message("include", pattern));
  }
  for (const std::string& pattern : tally.unmatched_excludes(filter)) {
    say.report(event_kind::note, no_match_message("exclude", pattern));
  }
}

}  // namespace pelorin
