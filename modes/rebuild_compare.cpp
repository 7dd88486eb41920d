#include "modes/rebuild_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "archive/container.h"
#include "archive/entry_data.h"
#include "base/path_text.h"
#include "plan/after_edit.h"
#include "plan/content_type.h"
#include "plan/messages.h"
#include "plan/rebuild_decision.h"
#include "plan/signatures.h"
#include "platform/threads.h"

namespace pelorin::rebuilding {
namespace {

// A file is compared with what extraction writes this much at a time.
constexpr std::size_t buffer_size = 128 * 1024;

// What is said of a base entry as it is decided. A rebuild goes on after
// these: a kept or dropped entry ends it with status 1, the others leave
// it. `what` says what became of the entry's file at `path`: "is missing",
// "is empty", ...
std::string kept_as_stored_message(std::uint32_t index, std::string_view entry_name,
                                   const platform::host_string& path, std::string_view what) {
  return "Kept entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + ") as stored: " +
         printable_text(platform::to_utf8(path)) + " " + std::string(what) + "\n";
}

std::string dropped_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& path,
                            std::string_view what) {
  return "Dropped entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + "): " +
         printable_text(platform::to_utf8(path)) + " " + std::string(what) + "\n";
}

std::string kept_image_message(std::uint32_t index, std::string_view entry_name,
                               const platform::host_string& path, std::string_view what) {
  return "Kept the image " + printable_text(platform::to_utf8(path)) + " of entry " + std::to_string(index) + " (" +
         printable_entry_name(entry_name) + ") as stored: the file " + std::string(what) + "\n";
}

std::string comes_back_changed_message(const platform::host_string& path, const platform::host_string& as) {
  return printable_text(platform::to_utf8(path)) +
         (as.empty() ? std::string(" would come back split as an image container")
                     : " would come back as " + printable_text(platform::to_utf8(as))) +
         "; stored as it is\n";
}

std::string no_longer_png_message(const platform::host_string& path) {
  return printable_text(platform::to_utf8(path)) + " is no longer a PNG; stored as it is\n";
}


// What one comparing thread keeps from file to file: its own window on
// the base, for the outputs whose bytes the walk did not hand on, its
// buffers, and the directories it opened files in.
struct comparer {
  comparer(const archive_source& base, bool convert) : base_reader(base), to_shift_jis(convert) {}
  archive_reader base_reader;
  bool to_shift_jis;  // a UTF-8 edit of a Shift-JIS text is converted back
  std::vector<unsigned char> want, have;
  tree_reader::thread_directories directories;
};

// Whether the file, of `size` bytes when it was opened, holds exactly the
// bytes extraction writes for `o`; nothing is read where the sizes differ.
// `expected`, when set, holds those bytes already (taken from the walk's
// window); else they are read from the base. Returns 0, or the error of a
// read: error_file_shrank when the archive ended first.
int compare_output(comparer& with, const entry_report::output& o, const unsigned char* expected,
                   const platform::file& f, std::uint64_t size, bool& same, bool& archive_failed) {
  archive_failed = false;
  same = false;
  if (size != o.size) return 0;
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(o.size, buffer_size));
  // Grown as the files need, up to a piece: a thread that compares only
  // small files keeps small buffers.
  if (with.have.size() < most) with.have.resize(most);
  if (!expected && with.want.size() < most) with.want.resize(most);
  for (std::uint64_t done = 0; done < o.size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(o.size - done, most));
    const unsigned char* want = expected ? expected + done : with.want.data();
    if (!expected) {
      if (int err = with.base_reader.read(o.source + done, with.want.data(), chunk)) {
        archive_failed = true;
        return err;
      }
      overlay_patches(o.patches, done, with.want.data(), chunk);
    }
    std::size_t got = 0;
    if (int err = f.read_at(done, with.have.data(), chunk, got)) return err;
    if (got != chunk || std::memcmp(want, with.have.data(), chunk) != 0) return 0;
    done += chunk;
  }
  same = true;
  return 0;
}

// What extraction of the new archive would make of a changed file of an
// output `o` of entry `r`, from the file's first and last bytes (nothing
// said when they cannot be read).
edited_output comes_back_as(const entry_report& r, const entry_report::output& o, const platform::file& f) {
  std::uint64_t size = 0;
  std::array<unsigned char, container_layout::header_size> head{};
  std::array<unsigned char, suffix_tail_bytes> tail{};
  std::size_t got_head = 0, got_tail = 0;
  if (f.size(size) != 0 || f.read_at(0, head.data(), head.size(), got_head) != 0) return {};
  const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, tail.size());
  if (f.read_at(tail_at, tail.data(), tail.size(), got_tail) != 0) return {};
  return pelorin::comes_back_as(r, o, std::span<const unsigned char>(head.data(), got_head),
                                std::span<const unsigned char>(tail.data(), got_tail), size);
}

// What was found in the place of one output, and what is to be said of it,
// in table order, once every output before it is decided.
struct inspection {
  found state = found::not_looked_at;
  std::string note;  // printed before the entry's decision
  std::string stop;  // when set, the run stops here with this message
  // The descriptors ran out while other threads held theirs: looked at
  // again once they are idle, before anything is decided.
  int retry = 0;
  bool read = false;  // its bytes were read to be compared
  // A UTF-8 edit of a Shift-JIS text, stored as Shift-JIS; or, where a
  // character has no Shift-JIS form, why the entry is kept as stored.
  bool as_shift_jis = false;
  std::string text_refusal;
};

// Looks at the file in the place of one output, saying nothing yet. From
// any thread: the directory's reader is shared, `with` is the thread's own.
// With `quick`, a file of the output's size modified at that time is taken
// as unchanged without being read, or opened where one look tells.
void inspect(tree_reader& files, comparer& with, const host_string& base_path, const platform::file_time* quick,
             const entry_report& r, const entry_report::output& o, const unsigned char* expected,
             inspection& seen) {
  bool looked = false;  // at a file, as written
  if (quick) {
    platform::entry_kind kind = platform::entry_kind::none;
    std::uint64_t size = 0;
    platform::file_time modified;
    looked = files.look_at(o.path, kind, size, modified, with.directories) == 0 && kind == platform::entry_kind::file;
    if (looked && size == o.size && modified == *quick) {
      seen.state = found::unchanged;
      return;
    }
  }
  platform::file f;
  std::uint64_t size = 0;
  const int err = files.open(o.path, f, size, with.directories);
  if (err == ENOENT || err == ENOTDIR) {
    seen.state = found::missing;
    return;
  }
  // A name this host cannot hold was never extracted here.
  if (err == ENAMETOOLONG || err == EINVAL) {
    seen.state = found::not_looked_at;
    return;
  }
  if (err == ELOOP) {
    seen.state = found::link;
    return;
  }
  if (err == platform::error_not_regular_file || err == EISDIR) {
    seen.state = found::not_a_file;
    return;
  }
  if (platform::is_out_of_descriptors(err)) {
    seen.retry = err;
    return;
  }
  // Anything else (no permission) is what it is.
  if (err != 0) {
    seen.stop = could_not_open_message(o.path, err);
    return;
  }
  // Where the look found no file as written (a name the disk spells
  // otherwise), the open handle tells.
  if (quick && !looked && size == o.size) {
    platform::file_time modified;
    if (f.modification_time(modified) == 0 && modified == *quick) {
      seen.state = found::unchanged;
      return;
    }
  }
  seen.read = size == o.size;
  bool same = false, archive_failed = false;
  if (int e = compare_output(with, o, expected, f, size, same, archive_failed)) {
    seen.stop = could_not_read_message(archive_failed ? base_path : o.path, e);
    return;
  }
  if (same) {
    seen.state = found::unchanged;
    return;
  }
  if (size == 0 && r.kind == entry_report::entry_kind::container) {
    seen.state = found::empty;
    return;
  }
  seen.state = found::changed;
  if (o.repaired && !begins_with_png(f)) {
    seen.note = no_longer_png_message(o.path);
  } else {
    const edited_output back = comes_back_as(r, o, f);
    if (back.split || !back.path.empty()) seen.note = comes_back_changed_message(o.path, back.path);
  }
  if (r.kind == entry_report::entry_kind::plain && !o.repaired && seen.note.empty()) {
    text_edit text;
    if (int e = look_at_text(with.base_reader, o, expected, f, size, with.to_shift_jis, text, archive_failed)) {
      seen.stop = could_not_read_message(archive_failed ? base_path : o.path, e);
      return;
    }
    if (!text.utf8_of_shift_jis) return;
    if (!with.to_shift_jis) {
      seen.note = utf8_text_message(o.path);
    } else if (!text.refusal.empty()) {
      seen.text_refusal = text.refusal;
    } else if (text.same_once_converted) {
      seen.state = found::unchanged;
    } else {
      seen.as_shift_jis = true;
    }
  }
}

// Decides one base entry from what the directory holds in the place of
// each of its outputs (`looked_at` says which were looked at), saying what
// was found in table order. False when the run must stop.
bool decide_entry(rebuild_run& run, const entry_report& r, const std::array<bool, 2>& looked_at,
                  const std::array<inspection, 2>& seen) {
  std::array<found, 2> states{found::not_looked_at, found::not_looked_at};
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (!looked_at[k]) continue;
    if (!seen[k].stop.empty()) {
      run.stop(seen[k].stop);
      return false;
    }
    if (!seen[k].note.empty()) run.note(seen[k].note);
    states[k] = seen[k].state;
    // A text that cannot be converted is kept as it was stored.
    if (!seen[k].text_refusal.empty()) {
      states[k] = found::unchanged;
      run.say(kept_as_stored_message(r.index, r.name, r.outputs[k].path, seen[k].text_refusal));
    }
  }
  const base_decision decision = decide_base_entry(states, run.options.drop_missing);
  for (const base_decision::said& m : decision.messages) {
    const host_string& path = r.outputs[m.output].path;
    const char* what = what_became(m.state);
    switch (m.kind) {
      case base_decision::message::kept_image: run.say(kept_image_message(r.index, r.name, path, what)); break;
      case base_decision::message::dropped: run.say(dropped_message(r.index, r.name, path, what)); break;
      case base_decision::message::kept_as_stored: run.say(kept_as_stored_message(r.index, r.name, path, what)); break;
    }
  }
  run.decisions[r.index] = decision.packed();
  if (decision.what == base_decision::action::replace && seen[0].as_shift_jis) run.as_shift_jis.push_back(r.index);
  if (decision.what != base_decision::action::keep) run.any_change = true;
  if (decision.what == base_decision::action::replace) run.replaced.push_back(r);
  return true;
}

class compare_batches {
 public:
  // `alone`, before a file is looked at again on this thread alone, lets
  // go of the descriptors the rest of the run holds.
  compare_batches(rebuild_run& run, const std::function<void()>& alone)
      : run_(run), alone_(alone), own_(run.base, run.options.to_shift_jis) {}
  ~compare_batches() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    work_.notify_all();
    helpers_.join();
  }

  // Takes an entry (its report, the number of its first output among all);
  // hands the batch on when it is full. False once the run must stop.
  bool add(const entry_report& r, std::uint64_t first_ordinal) {
    if (stopped_) return false;
    std::array<bool, 2> looked_at{};
    for (std::size_t k = 0; k < r.outputs.size() && k < looked_at.size(); ++k) {
      const entry_report::output& o = r.outputs[k];
      const std::uint64_t ordinal = first_ordinal + k;
      std::uint32_t last = 0;
      looked_at[k] = ordinal < run_.reached && run_.written.last_at(o.path, last) &&
                     last == ordinal && run_.selected(o.path);
      // Else never written, a later entry's file, or not asked for.
    }
    // An entry with no file to look at stays as it is, unsaid: it is not
    // held.
    if (!looked_at[0] && !looked_at[1]) return true;
    batch& b = filling();
    batched& e = b.entries.emplace_back();
    e.report = r;
    e.looked_at = looked_at;
    for (std::size_t k = 0; k < looked_at.size(); ++k) {
      if (!looked_at[k]) continue;
      const entry_report::output& o = r.outputs[k];
      task t{b.entries.size() - 1, k, no_bytes};
      // A small output's bytes are in the walk's window now: copied out
      // once, they spare its thread a second read of the base.
      const unsigned char* bytes = nullptr;
      if (copy_bytes_ && o.size > 0 && o.size <= archive_reader::largest_view &&
          run_.base_reader.view(o.source, o.size, bytes) == 0) {
        t.bytes_at = b.bytes.size();
        // Room for the last output too, so that the bytes never move.
        if (b.bytes.capacity() == 0) b.bytes.reserve(batch_bytes + archive_reader::largest_view);
        b.bytes.insert(b.bytes.end(), bytes, bytes + o.size);
        overlay_patches(o.patches, 0, b.bytes.data() + t.bytes_at, o.size);
      }
      b.tasks.push_back(t);
      b.work += o.size;
    }
    if (b.tasks.size() >= batch_tasks || b.bytes.size() >= batch_bytes ||
        (b.work >= batch_work && b.tasks.size() >= most_threads) || b.work >= 4 * batch_work) {
      hand_on();
    }
    return !stopped_;
  }

  // Decides what is left. False when the run must stop.
  bool finish() {
    if (in_flight_) settle();
    if (!stopped_ && !filling().tasks.empty()) {
      start_helpers(filling());
      launch(filling());
      compare_all(filling(), own_);
      settle();
    }
    return !stopped_;
  }

 private:
  static constexpr std::size_t batch_tasks = 2048;
  static constexpr std::size_t batch_bytes = 1u << 20;
  // The bytes of the files of a batch, copied or not: large files are
  // compared while the walk goes on, a file for each thread where they
  // are few.
  static constexpr std::uint64_t batch_work = 256u << 20;
  // Files, or their bytes, a thread should have to compare, at the least,
  // for one more to start.
  static constexpr std::size_t tasks_per_thread = 16;
  static constexpr std::uint64_t work_per_thread = 32u << 20;
  static constexpr unsigned most_threads = 8;
  static constexpr std::size_t no_bytes = SIZE_MAX;

  struct batched {
    entry_report report;
    std::array<bool, 2> looked_at{};
    std::array<inspection, 2> seen;
  };
  struct task {
    std::size_t entry;
    std::size_t output;
    std::size_t bytes_at;  // of its expected bytes in the batch's bytes, or no_bytes
  };
  struct batch {
    std::vector<batched> entries;
    std::vector<task> tasks;
    std::vector<unsigned char> bytes;
    std::uint64_t work = 0;  // the bytes of its files
    std::atomic<std::size_t> next{0};  // the first task not taken
  };

  batch& filling() { return batches_[filling_]; }
  const platform::file_time* quick_time() const { return run_.quick_time ? &*run_.quick_time : nullptr; }

  // A full batch: with helpers, they compare it while the walk goes on
  // (once the one before is decided); without, this thread does.
  void hand_on() {
    start_helpers(filling());
    if (in_flight_) settle();
    if (stopped_) return;
    launch(filling());
    if (helpers_started_ == 0) {
      compare_all(filling(), own_);
      settle();
      return;
    }
    filling_ ^= 1;
  }

  // Lets the helpers compare `b`.
  void launch(batch& b) {
    b.next.store(0, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      active_ = &b;
      busy_ = helpers_started_;
      ++round_;
    }
    work_.notify_all();
    in_flight_ = &b;
  }

  // Waits until the batch in flight is compared, then decides its entries
  // in order and empties it.
  void settle() {
    batch& b = *in_flight_;
    // What the helpers have not taken yet, this thread compares too.
    compare_all(b, own_);
    {
      std::unique_lock<std::mutex> hold(lock_);
      done_.wait(hold, [&] { return busy_ == 0; });
    }
    in_flight_ = nullptr;
    retry_alone(b);
    if (run_.quick_time) {
      const auto read = static_cast<std::size_t>(std::count_if(
          b.tasks.begin(), b.tasks.end(), [&](const task& t) { return b.entries[t.entry].seen[t.output].read; }));
      copy_bytes_ = 2 * read > b.tasks.size();
    }
    for (batched& e : b.entries) {
      if (!decide_entry(run_, e.report, e.looked_at, e.seen)) {
        stopped_ = true;
        break;
      }
    }
    b.entries.clear();
    b.tasks.clear();
    b.bytes.clear();
    b.work = 0;
  }

  // Looks again, on this thread alone, at the files whose opening ran out
  // of descriptors while other threads held theirs: the directories every
  // thread kept go first. Running out again is what it is.
  void retry_alone(batch& b) {
    bool forgotten = false;
    for (const task& t : b.tasks) {
      inspection& again = b.entries[t.entry].seen[t.output];
      if (again.retry == 0) continue;
      if (!forgotten) {
        alone_();
        for (comparer& c : helper_comparers_) c.directories.held.clear();
        own_.directories.held.clear();
        forgotten = true;
      }
      const entry_report& r = b.entries[t.entry].report;
      again = inspection();
      inspect(run_.files, own_, run_.base.path, quick_time(), r, r.outputs[t.output],
              t.bytes_at == no_bytes ? nullptr : b.bytes.data() + t.bytes_at, again);
      if (again.retry != 0) again.stop = could_not_open_message(r.outputs[t.output].path, again.retry);
    }
  }

  // Takes tasks of the batch until none is left.
  void compare_all(batch& b, comparer& with) {
    for (;;) {
      const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= b.tasks.size()) return;
      const task& t = b.tasks[i];
      batched& e = b.entries[t.entry];
      inspect(run_.files, with, run_.base.path, quick_time(), e.report, e.report.outputs[t.output],
              t.bytes_at == no_bytes ? nullptr : b.bytes.data() + t.bytes_at, e.seen[t.output]);
    }
  }

  // Starts helpers while the batch has work for them: enough files, or
  // bytes, for each, and a file at least.
  void start_helpers(const batch& b) {
    const unsigned most = std::min(platform::core_count(), most_threads) - 1;
    const auto has_work = [&](unsigned threads) {
      return b.tasks.size() >= threads * tasks_per_thread ||
             (b.tasks.size() >= threads && b.work >= threads * work_per_thread);
    };
    while (helpers_started_ < most && has_work(helpers_started_ + 2)) {
      // A helper takes the rounds after the one started last.
      comparer& with = helper_comparers_.emplace_back(run_.base, run_.options.to_shift_jis);
      helper_work_.emplace_back([this, seen = round_, &with] { helper(seen, with); });
      if (!helpers_.start(helper_work_.back())) {
        helper_work_.pop_back();
        helper_comparers_.pop_back();
        break;
      }
      ++helpers_started_;
    }
  }

  void helper(std::uint64_t seen, comparer& with) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      work_.wait(hold, [&] { return closing_ || round_ != seen; });
      if (closing_) return;
      seen = round_;
      batch& b = *active_;
      hold.unlock();
      compare_all(b, with);
      hold.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  rebuild_run& run_;
  const std::function<void()>& alone_;
  comparer own_;
  // Whether the walk copies small outputs' bytes out for the compares:
  // with --quick, only while most files of the batch decided last were read
  // all the same (a file system that keeps coarser times).
  bool copy_bytes_ = !run_.quick_time;
  std::array<batch, 2> batches_;
  unsigned filling_ = 0;          // which batch the walk fills
  batch* in_flight_ = nullptr;    // the one handed to the helpers, not yet decided
  bool stopped_ = false;

  std::mutex lock_;
  std::condition_variable work_, done_;
  // Under the lock (written by the walk's thread): the batch to compare,
  // a new one each round, and the helpers still comparing it.
  batch* active_ = nullptr;
  std::uint64_t round_ = 0;
  unsigned busy_ = 0;
  bool closing_ = false;
  unsigned helpers_started_ = 0;
  // Each helper's work and what it keeps, where they stay put; the
  // directories it keeps are let go by the walk's thread while it is idle.
  std::deque<comparer> helper_comparers_;
  std::deque<std::function<void()>> helper_work_;
  platform::thread_group helpers_;  // last: joined before the rest goes
};

}  // namespace

// Which outputs extraction writes, in which order, and where it stops.
bool scan_base(rebuild_run& run) {
  run.written.expect(static_cast<std::size_t>(run.table.count()));
  std::uint64_t ordinal = 0;
  return walk_base(run, [&](const entry_report& r) {
    // Patterns are tallied as extraction tallies them: an entry with no
    // output by its name.
    if (!run.filter.selects_everything()) {
      for (const entry_report::output& o : r.outputs) run.tally(slash_path(o.path));
      if (r.outputs.empty() && r.name_read) {
        std::string shown = printable_entry_name(r.name);
        backslashes_to_slashes(shown);
        run.tally(shown);
      }
    }
    for (const entry_report::output& o : r.outputs) {
      if (ordinal < run.reached) {
        // Nothing of the output that stops extraction is written.
        if (run.written.meets(o.path)) {
          run.reached = ordinal;
          run.stopping_entry = r.index;
        } else {
          run.written.add(o.path, static_cast<std::uint32_t>(ordinal));
        }
      }
      ++ordinal;
    }
  });
}

bool decide_base_entries(rebuild_run& run, const std::function<void()>& alone) {
  run.decisions.assign(static_cast<std::size_t>(run.table.count()), 0);
  std::uint64_t ordinal = 0;
  bool going = true;
  compare_batches batches(run, alone);
  // The entries compared before a read of the base failed are decided,
  // and said, before it is.
  const auto decide_the_rest = [&] { going = going && batches.finish(); };
  const bool walked = walk_base(
      run,
      [&](const entry_report& r) {
        if (going) going = batches.add(r, ordinal);
        ordinal += r.outputs.size();
      },
      decide_the_rest);
  if (walked) decide_the_rest();
  return walked && going;
}

}  // namespace pelorin::rebuilding
