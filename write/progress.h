// A one-line progress display on a terminal: entries and bytes done out of
// the total with the share done, and, once they mean something, the rate
// and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "status/reporter.h"

namespace pelorin {

class progress_display {
 public:
  using clock = std::chrono::steady_clock;
  // Shows nothing unless `err` is a terminal (or `on` says so, for the
  // tests). `now` tells the time: the steady clock, or a test's own.
  progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes);
  progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes, bool on, clock::time_point (*now)());
  // However the run ends, no line is left behind.
  ~progress_display();
  progress_display(const progress_display&) = delete;
  progress_display& operator=(const progress_display&) = delete;

  // The entries before `entry` are done, with `bytes` more written; redraws
  // at most ten times a second.
  void advance(std::uint64_t entry, std::uint64_t bytes);
  // Adds to what is to be done, once a run learns of more (a rebuild, of
  // the new files after the base's entries).
  void add_to_total(std::uint64_t entries, std::uint64_t bytes) {
    entries_ += entries;
    bytes_ += bytes;
  }
  // Takes the line away, so that a message can be printed in its place; the
  // next advance() draws it again.
  void clear();
  // The same before something is written to `out`, where `out` is a
  // terminal too (the one the line is on, as like as not): a path printed
  // with -v starts at the start of its line, and the next advance() draws
  // the line again under it.
  void clear_for(std::FILE* out);
  // Draws the line once more with what was done (every entry of the table
  // and all its bytes when `walked_all`: the run was not stopped), then
  // takes it away.
  void finish(bool walked_all);

 private:
  void draw(clock::time_point now);

  std::FILE* err_;
  bool shown_ = false;  // whether a line stands on the terminal now
  bool on_ = false;
  clock::time_point (*now_)();
  std::uint64_t entries_, bytes_;
  std::uint64_t entries_done_ = 0, bytes_done_ = 0;
  clock::time_point start_;
  clock::time_point last_draw_{};
  bool draw_at_once_ = true;  // the next advance() draws: the first one, or after clear()
  std::size_t width_ = 0;  // of the line drawn
  std::FILE* terminal_out_ = nullptr;  // the last stream clear_for() found a terminal
  std::FILE* other_out_ = nullptr;     // ... and found none
};

// What the progress line needs of the reporter: to be cleared before each
// line on standard error, and before a path on a terminal. Until the
// reporter's before_print is set again.
void clear_progress_before_printing(std::optional<progress_display>& progress, reporter& say);

}  // namespace pelorin
