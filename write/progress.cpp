#include "write/progress.h"

#include <string>

#include "platform/file.h"

namespace pelorin {
namespace {

constexpr auto redraw_every = std::chrono::milliseconds(100);
// Less than this much time tells nothing of the rate: no time left is shown
// before it.
constexpr double estimate_after_seconds = 1.0;

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

progress_display::progress_display(std::FILE* err, std::uint64_t entries, std::uint64_t bytes)
    : err_(err),
      on_(platform::is_terminal(err)),
      entries_(entries),
      bytes_(bytes),
      start_(std::chrono::steady_clock::now()) {}

void progress_display::advance(std::uint64_t entry, std::uint64_t bytes) {
  if (!on_) return;
  entries_done_ = entry;
  bytes_done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < redraw_every) return;
  draw(now);
}

void progress_display::finish(bool walked_all) {
  if (!on_) return;
  if (walked_all) {
    entries_done_ = entries_;
    bytes_done_ = bytes_;
  }
  draw(std::chrono::steady_clock::now());
  clear();
}

void progress_display::draw(std::chrono::steady_clock::time_point now) {
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes_done_) / seconds : 0;
  char text[160];
  int n = std::snprintf(text, sizeof text, "\r%llu/%llu entries, %s/%s MiB, %s MiB/s",
                        static_cast<unsigned long long>(entries_done_), static_cast<unsigned long long>(entries_),
                        mib(bytes_done_).c_str(), mib(bytes_).c_str(), mib(static_cast<std::uint64_t>(rate)).c_str());
  if (n > 0 && seconds >= estimate_after_seconds && rate > 0 && bytes_done_ < bytes_) {
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %llu s left",
                  static_cast<unsigned long long>(static_cast<double>(bytes_ - bytes_done_) / rate));
  }
  std::string line = text;
  const std::size_t width = line.size() - 1;
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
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
  shown_ = false;
  width_ = 0;
  last_draw_ = {};  // the next advance() draws at once
}

}  // namespace pelorin
