#include "output/plan.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <type_traits>

#include "platform/host_name.h"

namespace pelorin {
namespace {

// Decodes the character at s[i] of a host string, advancing i; a unit that
// does not start a whole character stands for itself.
#if defined(_WIN32)
char32_t next_code_point(const std::wstring& s, std::size_t& i) {
  const char32_t c = s[i++];
  if (c >= 0xD800 && c < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000) {
    return 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i++]) - 0xDC00);
  }
  return c;
}
#else
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || extra >= s.size() - i) {
    ++i;
    return b;
  }
  char32_t c = b & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += extra + 1;
  return c;
}
#endif

// Upper-case letters that a case-insensitive file system takes for their
// lower-case forms, among those a CP932 name can hold.
char32_t fold_case(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width Latin
  if (c >= 0x0391 && c <= 0x03A9) return c + 0x20;  // Greek
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // Cyrillic
  if (c == 0x0401) return 0x0451;
  if (c >= 0x2160 && c <= 0x2169) return c + 0x10;  // Roman numerals
  return c;
}

std::uint64_t key_of(const std::string& folded) { return std::hash<std::string_view>{}(folded); }

}  // namespace

void output_plan::note(std::string message, bool damage) {
  pending_ += message;
  if (damage) damaged_ = true;
}

void output_plan::push(plan_item item) {
  ++count_;
  {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back(std::move(item));
  }
  item_added_.notify_one();
}

void output_plan::add_job(write_job job) {
  const std::uint32_t index = count_;
  std::uint32_t barrier = fence_;
  bool fence = false;
  // One pass over the path gives the key of each directory along it and,
  // at the end, the file's own.
  const platform::host_string& path = job.path;
  std::string folded;
  folded.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == platform::host_separator) {
      const std::uint64_t directory = key_of(folded);
      if (last_file_.count(directory) != 0) fence = true;  // a directory where a file was written
      directories_.insert(directory);
    }
    if (const auto unit = static_cast<std::make_unsigned_t<platform::host_string::value_type>>(path[i]); unit < 0x80) {
      folded += static_cast<char>(fold_case(unit));
      ++i;
    } else {
      platform::append_utf8(folded, fold_case(next_code_point(path, i)));
    }
  }
  const std::uint64_t h = key_of(folded);
  if (directories_.count(h) != 0) fence = true;  // a file where a directory was made
  if (auto it = last_file_.find(h); it != last_file_.end()) barrier = std::max(barrier, it->second + 1);
  if (fence) {
    // Sequentially this output fails, or not, depending on all before it;
    // nothing after it starts until it is done.
    barrier = index;
    fence_ = index + 1;
  }
  last_file_[h] = index;

  plan_item item;
  item.messages = std::move(pending_);
  pending_.clear();
  item.has_job = true;
  item.job = std::move(job);
  item.barrier = barrier;
  push(std::move(item));
}

void output_plan::fail(std::string message) {
  plan_item item;
  item.messages = std::move(pending_);
  pending_.clear();
  item.failure = std::move(message);
  push(std::move(item));
}

void output_plan::finish() {
  if (!pending_.empty()) {
    plan_item item;
    item.messages = std::move(pending_);
    pending_.clear();
    push(std::move(item));
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  item_added_.notify_all();
}

}  // namespace pelorin
