/*
 * Turns events into lines on two streams and into counts, from which the exit status is worked
 * out. report() picks the stream and whether the prefix applies, say() calls the before-print hook
 * and then writes the message in one call, and count() adds to the totals that status_since()
 * compares with an earlier mark.
 */
#include "status/reporter.h"

#include "status/exit_status.h"
#include "platform/file.h"

namespace pelorin {

void reporter::say(std::FILE* stream, const std::string& lines, bool prefixed) {
  if (lines.empty()) return;
  if (before_print_) before_print_(stream);
  if (!prefixed || prefix_.empty()) {
    platform::write_message(stream, lines);
    return;
  }
  std::string text;
  for (std::size_t start = 0; start < lines.size();) {
    // One past this line's newline. Where the last line has none, find gives npos and min falls
    // back to the last character: for "a\nb" the ends are 2 and 3.
    const std::size_t end = std::min(lines.find('\n', start), lines.size() - 1) + 1;
    text += prefix_;
    text.append(lines, start, end - start);
    start = end;
  }
  platform::write_message(stream, text);
}

void reporter::report(event_kind kind, const std::string& lines, std::uint64_t problems) {
  switch (kind) {
    case event_kind::written:
      say(out_, lines, false);
      return;
    case event_kind::summary:
      say(err_, lines, false);
      return;
    case event_kind::result:
      say(out_, lines, false);
      return;
    case event_kind::note:
      say(err_, lines, true);
      return;
    case event_kind::pattern_missed:
      // Said of the whole run, not of one archive.
      say(err_, lines, false);
      break;
    case event_kind::damaged:
    case event_kind::stopped:
      say(err_, lines, true);
      break;
  }
  count(kind, problems);
}

void reporter::count(event_kind kind, std::uint64_t problems) {
  if (kind == event_kind::stopped) {
    ++stops_;
  } else if (kind == event_kind::damaged || kind == event_kind::pattern_missed) {
    ++raising_;
  } else {
    return;
  }
  problems_ += problems;
}

void reporter::print(const std::string& text) {
  if (text.empty()) return;
  if (before_print_) before_print_(out_);
  platform::write_message(out_, text);
}

void reporter::flush() {
  std::fflush(out_);
  std::fflush(err_);
}

// An empty mark has both counts at zero, so this covers the whole run.
int reporter::status() const { return status_since({}); }

int reporter::status_since(const mark& since) const {
  // A stop outranks damage: one of each since the mark gives 255, not 1.
  if (stops_ > since.stops) return exit_stopped;
  return raising_ > since.raising ? exit_damaged : exit_ok;
}

}  // namespace pelorin
