#include "modes/rebuild_run.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/path_text.h"
#include "plan/messages.h"
#include "plan/planner.h"
#include "plan/signatures.h"

namespace pelorin::rebuilding {
namespace {

// The rebuild's side of the walk: each base entry's report, as extraction
// makes it, handed on at once; nothing else of the walk is kept. The
// walk's own messages are extraction's to print, not the rebuild's.
class report_relay : public walk_consumer {
 public:
  explicit report_relay(const std::function<void(const entry_report&)>& each) : each_(each) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string, bool) override {}
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override { each_(entry); }
  void on_stop(std::string message) override { stop_message = std::move(message); }
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }

  std::string stop_message;  // empty when the walk went to the end

 private:
  const std::function<void(const entry_report&)>& each_;
};

}  // namespace

std::string slash_path(const host_string& path) {
  std::string utf8 = platform::to_utf8(path);
  backslashes_to_slashes(utf8);
  return utf8;
}

std::uint64_t rebuild_run::stem_key(const host_string& path) const {
  const std::size_t separator = path.rfind(platform::host_separator);
  const std::size_t dot = path.rfind(static_cast<host_string::value_type>('.'));
  const bool suffixed = dot != host_string::npos && (separator == host_string::npos || dot > separator);
  const std::size_t length = suffixed ? dot : path.size();
  // Once for each file listed: folded only where the file system folds.
  if (!names.ignore_case && !names.ignore_normalization) {
    return run_hash(path.data(), length * sizeof(host_string::value_type));
  }
  const host_string stem = folded(path.substr(0, length));
  return run_hash(stem.data(), stem.size() * sizeof(host_string::value_type));
}

std::string shown(const host_string& path) { return printable_text(platform::to_utf8(path)) + "\n"; }

bool walk_base(rebuild_run& run, const std::function<void(const entry_report&)>& each,
               const std::function<void()>& before_stop) {
  report_relay relay(each);
  // Through the run's window on the base: an entry's bytes are there when
  // its report comes, for the compares to take.
  walk_archive(run.base_reader, run.table, relay);
  if (!relay.stop_message.empty()) {
    if (before_stop) before_stop();
    run.stop(relay.stop_message);
    return false;
  }
  return true;
}

bool begins_with_png(const platform::file& f) {
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  return f.read_at(0, head.data(), head.size(), got) == 0 && got == head.size() &&
         std::memcmp(head.data(), png_signature.data(), head.size()) == 0;
}

}  // namespace pelorin::rebuilding
