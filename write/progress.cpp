#include "write/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/file.h"

namespace pelorin {
namespace {

constexpr auto redraw_every = std::chrono::milliseconds(100);
// Less than this much time, or this share of the work, tells nothing of the
// rate: neither it nor the time left is shown before both have passed.
constexpr double estimate_after_seconds = 1.0;
constexpr unsigned estimate_after_percent = 5;

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The whole percent that `done` is of `total`, rounded down; 100 where
// there is nothing to do. No product wraps, however large the numbers.
unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  if (done >= total) return 100;
  if (done <= UINT64_MAX / 100) return static_cast<unsigned>(done * 100 / total);
  return static_cast<unsigned>(std::min<std::uint64_t>(done / (total / 100), 100));
}

}  // namespace

progress_display::progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes)
    : progress_display(err, entries, bytes, platform::is_terminal(err), clock::now) {}

progress_display::progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes, bool on,
                                   clock::time_point (*now)())
    : err_(err), on_(on), now_(now), entries_(entries), bytes_(bytes), start_(now()) {}

progress_display::~progress_display() { clear(); }

void clear_progress_before_printing(std::optional<progress_display>& progress, reporter& say) {
  say.set_before_print([&progress, &say](std::FILE* stream) {
    if (stream == say.err()) {
      progress->clear();
    } else {
      progress->clear_for(stream);
    }
  });
}

void progress_display::advance(std::uint64_t entry, std::uint64_t bytes) {
  if (!on_) return;
  entries_done_ = entry;
  bytes_done_ += bytes;
  const auto now = now_();
  if (!draw_at_once_ && now - last_draw_ < redraw_every) return;
  draw(now);
}

void progress_display::finish(bool walked_all) {
  if (!on_) return;
  if (walked_all) {
    entries_done_ = entries_;
    bytes_done_ = bytes_;
  }
  draw(now_());
  clear();
}

void progress_display::draw(clock::time_point now) {
  last_draw_ = now;
  draw_at_once_ = false;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The share done, by the bytes where there are any, else by the entries;
  // 100% only once all is done.
  // In integers, so that every build rounds it alike (a 32-bit x87 one too).
  const unsigned share = bytes_ > 0 ? percent_of(bytes_done_, bytes_) : percent_of(entries_done_, entries_);
  const bool all_done = entries_done_ >= entries_ && bytes_done_ >= bytes_;
  const unsigned percent = all_done ? 100u : std::min(99u, share);
  char text[200];
  int n = std::snprintf(text, sizeof text, "\r%3u%% %llu/%llu entries, %s/%s MiB", percent,
                        static_cast<unsigned long long>(entries_done_), static_cast<unsigned long long>(entries_),
                        mib(bytes_done_).c_str(), mib(bytes_).c_str());
  const double rate = seconds > 0 ? static_cast<double>(bytes_done_) / seconds : 0;
  if (n > 0 && !all_done && seconds >= estimate_after_seconds && share >= estimate_after_percent && rate > 0) {
    // Rounded up: never "0 s left" while something is left.
    const double left = std::ceil(static_cast<double>(bytes_ - bytes_done_) / rate);
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %s MiB/s, %.0f s left",
                  mib(static_cast<std::uint64_t>(rate)).c_str(), left);
  }
  std::string line = text;
  const std::size_t width = line.size() - 1;
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
  // Noted before it is drawn: a signal from now on takes it away.
  if (err_ == stderr) platform::note_drawn_line(std::max(width, line.size() - 1));
  platform::write_message(err_, line);
  std::fflush(err_);
  shown_ = true;
}

void progress_display::clear_for(std::FILE* out) {
  if (!shown_ || out == other_out_) return;
  if (out != terminal_out_) {
    if (!platform::is_terminal(out)) {
      other_out_ = out;
      return;
    }
    terminal_out_ = out;
  }
  clear();
}

void progress_display::clear() {
  if (!shown_) return;
  std::string blank(width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  platform::write_message(err_, blank);
  std::fflush(err_);
  if (err_ == stderr) platform::note_drawn_line(0);
  shown_ = false;
  width_ = 0;
  draw_at_once_ = true;
}

}  // namespace pelorin
