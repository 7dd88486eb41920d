// A one-line progress display on a terminal: entries and bytes done out of
// the total, the rate, and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace pelorin {

class progress_display {
 public:
  // Shows nothing unless `err` is a terminal.
  progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes);

  // The entries before `entry` are done, with `bytes` more written; redraws
  // at most ten times a second.
  void advance(std::uint64_t entry, std::uint64_t bytes);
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
  void draw(std::chrono::steady_clock::time_point now);

  std::FILE* err_;
  bool shown_ = false;  // whether a line stands on the terminal now
  bool on_ = false;
  std::uint64_t entries_, bytes_;
  std::uint64_t entries_done_ = 0, bytes_done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};  // none yet: the first advance() draws
  std::size_t width_ = 0;  // of the line drawn
  std::FILE* terminal_out_ = nullptr;  // the last stream clear_for() found a terminal
  std::FILE* other_out_ = nullptr;     // ... and found none
};

}  // namespace pelorin
