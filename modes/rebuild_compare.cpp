#include "modes/rebuild_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// the base, for the texts it looks at, its buffers, and the directories
// it opened files in.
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
// window); else they are read from the base, each piece where it lies
// (the comparing threads take files far apart, which a window would read
// in full). Returns 0, or the error of a read: error_file_shrank when the
// archive ended first.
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
      if (int err = read_exact(with.base_reader.archive(), o.source + done, with.want.data(), chunk)) {
        archive_failed = true;
        return err;
      }
      overlay_patches(o.patches, done, with.want.data(), chunk);
    }
    std::size_t got = 0;
    if (int err = f.read_at(done, with.have.data(), chunk, got)) return err;
    // A repaired picture saved with its signature still disguised, as it
    // is stored (under the name it had before it was one), is stored the
    // same: no change.
    std::size_t same_from = 0;
    if (done == 0 && o.repaired && got >= disguised_png_signature.size() &&
        std::memcmp(with.have.data(), disguised_png_signature.data(), disguised_png_signature.size()) == 0 &&
        std::memcmp(want, png_signature.data(), png_signature.size()) == 0) {
      same_from = png_signature.size();
    }
    if (got != chunk || std::memcmp(want + same_from, with.have.data() + same_from, chunk - same_from) != 0) return 0;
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
  // Where files stand under other names the output can have (saved in
  // another format in an earlier cycle): the one that stands for it, or
  // empty for its own path; and the others, left out (`own_passed_over`
  // for its own path).
  host_string from;
  std::vector<host_string> passed_over;
  bool own_passed_over = false;
  std::optional<platform::file_time> modified;  // where others are weighed against it
};

// Whether an open file is the base or the new archive (which an earlier
// run may have left in DIR): never an entry's data. Only a file of
// either's size is asked.
bool is_an_archive_of_the_run(const rebuild_run& run, const platform::file& f, std::uint64_t size, bool& base) {
  if (size != run.base.size && !(run.new_exists && size == run.new_size)) return false;
  platform::file_identity identity;
  if (f.identity(identity) != 0) return false;
  base = run.has_base() && identity == run.base.identity;
  return base || (run.new_exists && identity == run.new_identity);
}

// With --quick: whether one look at the file at `path` (never through a
// link) takes it as unchanged, of the output's size modified at the
// base's time. `looked` says whether it found a file, as written.
bool unchanged_at_a_look(tree_reader& files, comparer& with, const platform::file_time& quick,
                         const entry_report::output& o, const host_string& path, bool& looked) {
  platform::entry_kind kind = platform::entry_kind::none;
  std::uint64_t size = 0;
  platform::file_time modified;
  looked = files.look_at(path, kind, size, modified, with.directories) == 0 && kind == platform::entry_kind::file;
  return looked && size == o.size && modified == quick;
}

// Opens the file at `path`, of `size` bytes. False, with what was found in
// `seen`, where there is no regular file to compare.
bool open_in_place(tree_reader& files, comparer& with, const host_string& path, platform::file& f,
                   std::uint64_t& size, inspection& seen) {
  const int err = files.open(path, f, size, with.directories);
  if (err == 0) return true;
  if (err == ENOENT || err == ENOTDIR) {
    seen.state = found::missing;
  } else if (err == ENAMETOOLONG || err == EINVAL) {
    seen.state = found::not_looked_at;  // a name this host cannot hold was never extracted here
  } else if (err == ELOOP) {
    seen.state = found::link;
  } else if (err == platform::error_not_regular_file || err == EISDIR) {
    seen.state = found::not_a_file;
  } else if (platform::is_out_of_descriptors(err)) {
    seen.retry = err;
  } else {
    seen.stop = could_not_open_message(path, err);  // anything else (no permission) is what it is
  }
  return false;
}

// What is said of a changed file at `path`: that it no longer holds a PNG,
// or comes back under another name or split; else, for a text, whether it
// is a UTF-8 edit of a Shift-JIS one and how it is stored.
void look_at_change(comparer& with, const host_string& base_path, const entry_report& r,
                    const entry_report::output& o, const host_string& path, const unsigned char* expected,
                    const platform::file& f, std::uint64_t size, inspection& seen) {
  if (o.repaired && !begins_with_png(f)) {
    seen.note = no_longer_png_message(path);
  } else {
    const edited_output back = comes_back_as(r, o, f);
    if (back.split || (!back.path.empty() && back.path != path)) seen.note = comes_back_changed_message(path, back.path);
  }
  if (r.kind != entry_report::entry_kind::plain || o.repaired || !seen.note.empty()) return;
  text_edit text;
  bool archive_failed = false;
  if (int e = look_at_text(with.base_reader, o, expected, f, size, with.to_shift_jis, text, archive_failed)) {
    seen.stop = could_not_read_message(archive_failed ? base_path : path, e);
    return;
  }
  if (!text.utf8_of_shift_jis) return;
  if (!with.to_shift_jis) {
    seen.note = utf8_text_message(path);
  } else if (!text.refusal.empty()) {
    seen.text_refusal = text.refusal;
  } else if (text.same_once_converted) {
    seen.state = found::unchanged;
  } else {
    seen.as_shift_jis = true;
  }
}

// Looks at the file at `path` in the place of output `o`, saying nothing
// yet; `want_time` keeps its modification time. From any thread: the
// directory's reader is shared, `with` is the thread's own. With --quick,
// a file of the output's size modified at the base's time is taken as
// unchanged without being read, or opened where one look tells.
void inspect_file(const rebuild_run& run, tree_reader& files, comparer& with, const entry_report& r,
                  const entry_report::output& o, const host_string& path, const unsigned char* expected,
                  bool want_time, inspection& seen) {
  const platform::file_time* quick = run.quick_time ? &*run.quick_time : nullptr;
  bool looked = false;  // at a file, as written
  if (quick && !want_time && unchanged_at_a_look(files, with, *quick, o, path, looked)) {
    seen.state = found::unchanged;
    return;
  }
  platform::file f;
  std::uint64_t size = 0;
  if (!open_in_place(files, with, path, f, size, seen)) return;
  if (bool base = false; is_an_archive_of_the_run(run, f, size, base)) {
    seen.note = kept_as_stored_message(r.index, r.name, path, base ? "is the base archive" : "is the archive being written");
    return;
  }
  if (want_time) {
    if (platform::file_time t; f.modification_time(t) == 0) seen.modified = t;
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
    seen.stop = could_not_read_message(archive_failed ? run.base.path : path, e);
    return;
  }
  if (same) {
    seen.state = found::unchanged;
  } else if (size == 0 && r.kind == entry_report::entry_kind::container) {
    seen.state = found::empty;
  } else {
    seen.state = found::changed;
    look_at_change(with, run.base.path, r, o, path, expected, f, size, seen);
  }
}

// Whether a file at `path` may stand for an output: no base output has
// that path, and the patterns choose it.
bool may_stand_for(const rebuild_run& run, const host_string& path) {
  std::uint32_t last = 0;
  return !run.written.last_at(path, last) && run.selected(path);
}

// The same for output `o`: its file at its own path; where that is
// missing or changed, and `other_names`, also the files under the other
// names the output can have (plan/after_edit.h), of which the one
// modified last stands for it, the others passed over. Without
// `other_names` (while the walk still learns which paths are outputs'),
// nothing but its own path.
void inspect(const rebuild_run& run, tree_reader& files, comparer& with, const entry_report& r,
             const entry_report::output& o, const unsigned char* expected, inspection& seen, bool other_names = true) {
  inspect_file(run, files, with, r, o, o.path, expected, false, seen);
  if (!other_names) return;
  if (!seen.stop.empty() || seen.retry != 0 || (seen.state != found::missing && seen.state != found::changed)) return;
  const auto weighed = [](const inspection& i) {
    return i.state == found::unchanged || i.state == found::changed || i.state == found::empty;
  };
  bool own_time = false;
  for (const host_string& p : other_paths(r, o)) {
    if (!may_stand_for(run, p)) continue;
    // Only a name that stands as written: no look for another spelling of
    // it, which lists the whole tree.
    platform::entry_kind kind = platform::entry_kind::none;
    std::uint64_t size = 0;
    platform::file_time modified;
    if (files.look_at(p, kind, size, modified, with.directories) != 0 || kind == platform::entry_kind::none) continue;
    inspection other;
    inspect_file(run, files, with, r, o, p, expected, true, other);
    if (other.state == found::missing || other.state == found::not_looked_at) continue;
    if (!other.stop.empty() || other.retry != 0) {
      seen = std::move(other);
      return;
    }
    if (!weighed(other)) continue;  // not a regular file: not the user's
    if (seen.state != found::missing && seen.from.empty() && !own_time) {
      // Its own file's time, now that there is another to weigh it against.
      inspection own;
      inspect_file(run, files, with, r, o, o.path, expected, true, own);
      seen.modified = own.modified;
      own_time = true;
    }
    const bool newer = seen.state == found::missing || (other.modified && (!seen.modified || *other.modified > *seen.modified));
    if (!newer) {
      seen.passed_over.push_back(p);
      continue;
    }
    std::vector<host_string> passed = std::move(seen.passed_over);
    bool own_passed = seen.own_passed_over;
    if (seen.state != found::missing) {
      if (seen.from.empty()) {
        own_passed = true;
      } else {
        passed.push_back(seen.from);
      }
    }
    seen = std::move(other);
    seen.from = p;
    seen.passed_over = std::move(passed);
    seen.own_passed_over = own_passed;
  }
}

// A file under one of the names an output can have that is not packed:
// another stands for the output, modified later.
std::string passed_over_message(const entry_report& r, const host_string& path, const host_string& packed) {
  return "Left out " + printable_text(platform::to_utf8(path)) + ": entry " + std::to_string(r.index) + " (" +
         printable_entry_name(r.name) + ") is packed from " + printable_text(platform::to_utf8(packed)) +
         ", modified later\n";
}

// Which file stands for output `k` of entry `r` (`path` points to its
// path) where files stand under other names it can have; the others are
// said to be left out. Returns the state `seen` found, or missing where
// an earlier entry took that file.
found claim_files(rebuild_run& run, const entry_report& r, std::size_t k, const inspection& seen,
                  const host_string*& path) {
  path = &r.outputs[k].path;
  if (!seen.from.empty()) {
    const auto [it, fresh] = run.claims.try_emplace(run.folded(seen.from), true);
    if (!fresh && it->second) return found::missing;
    it->second = true;
    path = &seen.from;
    if (seen.state == found::changed) run.packed_from[r.index][k] = seen.from;
  }
  if (seen.own_passed_over) run.say(passed_over_message(r, r.outputs[k].path, *path));
  for (const host_string& p : seen.passed_over) {
    if (run.claims.try_emplace(run.folded(p), false).second) run.say(passed_over_message(r, p, *path));
  }
  return seen.state;
}

// Decides one base entry from what the directory holds in the place of
// each of its outputs (`looked_at` says which were looked at), saying what
// was found in table order. False when the run must stop.
// With --dry-run, the lines of one decided entry: each file that would
// replace its stored bytes, the file of a dropped entry, and of a kept one
// the file a message was said of (with -v, its first file whatever).
void say_would(rebuild_run& run, const std::array<bool, 2>& looked_at, const std::array<const host_string*, 2>& paths,
               const base_decision& decision, bool said) {
  if (!run.options.dry_run) return;
  const std::size_t first = looked_at[0] ? 0 : 1;
  switch (decision.what) {
    case base_decision::action::replace:
      for (std::size_t k = 0; k < paths.size(); ++k) {
        if (decision.changed[k]) run.would("replace", *paths[k]);
      }
      break;
    case base_decision::action::drop: run.would("drop", *paths[decision.messages.front().output]); break;
    case base_decision::action::keep:
      if (!decision.messages.empty()) {
        run.would("keep", *paths[decision.messages.front().output]);
      } else if (said || run.options.verbose) {
        run.would("keep", *paths[first]);
      }
      break;
  }
}

bool decide_entry(rebuild_run& run, const entry_report& r, std::uint64_t first_ordinal,
                  const std::array<bool, 2>& looked_at, const std::array<inspection, 2>& seen) {
  std::array<found, 2> states{found::not_looked_at, found::not_looked_at};
  std::array<const host_string*, 2> paths{};
  bool said = false;  // of a text kept as stored
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (!looked_at[k]) continue;
    if (!seen[k].stop.empty()) {
      run.stop(seen[k].stop);
      return false;
    }
    states[k] = claim_files(run, r, k, seen[k], paths[k]);
    if (!seen[k].note.empty() && states[k] == seen[k].state) run.note(seen[k].note);
    // A text that cannot be converted is kept as it was stored.
    if (!seen[k].text_refusal.empty()) {
      states[k] = found::unchanged;
      run.say(kept_as_stored_message(r.index, r.name, *paths[k], seen[k].text_refusal));
      said = true;
    }
  }
  const base_decision decision = decide_base_entry(states, run.options.drop_missing);
  for (const base_decision::said& m : decision.messages) {
    const host_string& path = *paths[m.output];
    const char* what = what_became(m.state);
    switch (m.kind) {
      case base_decision::message::kept_image: run.say(kept_image_message(r.index, r.name, path, what)); break;
      case base_decision::message::dropped: run.say(dropped_message(r.index, r.name, path, what)); break;
      case base_decision::message::kept_as_stored: run.say(kept_as_stored_message(r.index, r.name, path, what)); break;
    }
  }
  run.decisions[r.index] = decision.packed();
  say_would(run, looked_at, paths, decision, said);
  if (run.progress) run.progress->advance(std::uint64_t{r.index} + 1, r.data_size);
  if (decision.what == base_decision::action::replace && seen[0].as_shift_jis) run.as_shift_jis.push_back(r.index);
  if (decision.what != base_decision::action::keep) run.any_change = true;
  if (decision.what == base_decision::action::replace) run.replaced.push_back(r);
  if (decision.what == base_decision::action::drop) {
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      run.dropped_outputs.emplace(static_cast<std::uint32_t>(first_ordinal + k),
                                  rebuild_run::dropped_output{what_became(decision.messages.front().state), r.index,
                                                              r.outputs.size()});
    }
  }
  return true;
}

class compare_batches {
 public:
  // `alone`, before a file is looked at again on this thread alone, lets
  // go of the descriptors the rest of the run holds. `on_the_way`: the
  // walk that learns what extraction writes compares as it goes, before
  // it knows whether a later output is written over one; it decides only
  // the entries whose every file is plainly unchanged, and keeps the
  // others in the run's `undecided` (until too many) for later.
  compare_batches(rebuild_run& run, const std::function<void()>& alone, bool on_the_way = false)
      : run_(run), alone_(alone), on_the_way_(on_the_way), own_(run.base, run.options.to_shift_jis) {}
  ~compare_batches() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    work_.notify_all();
    helpers_.join();
  }

  // Takes an entry (its report, the number of its first output among all);
  // hands the batch on when it is full. False once the run must stop, or
  // on the way, once too many entries were left undecided.
  bool add(const entry_report& r, std::uint64_t first_ordinal) {
    if (stopped_ || gave_up_) return false;
    std::array<bool, 2> looked_at{};
    std::array<std::uint32_t, 2> written_by{};
    bool shadowed = !r.outputs.empty();  // every output it writes is written again later
    for (std::size_t k = 0; k < r.outputs.size() && k < looked_at.size(); ++k) {
      const entry_report::output& o = r.outputs[k];
      if (on_the_way_) {
        // As far as the walk knows yet, the last at its path.
        looked_at[k] = run_.selected(o.path);
        shadowed = false;
        continue;
      }
      const std::uint64_t ordinal = first_ordinal + k;
      std::uint32_t last = 0;
      const bool written = run_.written.written(o.path, ordinal, last);
      written_by[k] = last;
      shadowed = shadowed && written && last != ordinal;
      looked_at[k] = written && last == ordinal && run_.selected(o.path);
      // Else never written, a later entry's file, or not asked for.
    }
    if (shadowed) run_.shadowed.push_back({r.index, r.name, r.outputs[0].path, written_by, r.outputs.size()});
    // An entry with no file to look at stays as it is, unsaid: it is not
    // held.
    if (!looked_at[0] && !looked_at[1]) return true;
    batch& b = filling();
    batched& e = b.entries.emplace_back();
    e.report = r;
    e.first_ordinal = first_ordinal;
    e.looked_at = looked_at;
    for (std::size_t k = 0; k < looked_at.size(); ++k) {
      if (!looked_at[k]) continue;
      const entry_report::output& o = r.outputs[k];
      task t{b.entries.size() - 1, k, no_bytes};
      // A small output's bytes are in the walk's window now: where this
      // thread compares alone, copied out once, they spare it a second
      // read of the base. Helpers read their own, in parallel, and leave
      // this thread to the walk, which is what they wait on.
      const unsigned char* bytes = nullptr;
      if (copy_bytes_ && helpers_started_ == 0 && o.size > 0 && o.size <= archive_reader::largest_view &&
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
    return !stopped_ && !gave_up_;
  }

  // Whether, on the way, too many entries were left undecided.
  bool gave_up() const { return gave_up_; }

  // Decides what is left. False when the run must stop.
  bool finish() {
    if (in_flight_) settle();
    if (!stopped_ && !filling().tasks.empty()) {
      start_helpers(filling());
      launch(filling());
      settle();
    }
    return !stopped_;
  }

 private:
  // A batch's entries hold their reports and what was found: about a
  // kilobyte for each file, twice over (the batch compared and the one
  // filled).
  static constexpr std::size_t batch_tasks = 1024;
  // The entries left for after the walk, at most.
  static constexpr std::size_t most_undecided = 2048;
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
    std::uint64_t first_ordinal = 0;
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

  // A full batch: with helpers, they compare it while the walk goes on,
  // and while this thread decides the one before; without, this thread
  // compares it.
  void hand_on() {
    start_helpers(filling());
    batch* compared = in_flight_;
    if (compared) wait_compared();
    if (stopped_) return;
    launch(filling());
    if (compared) decide_all(*compared);
    if (helpers_started_ == 0) {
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
    wait_compared();
    decide_all(b);
  }

  // Compares what the helpers have not taken yet of the batch in flight,
  // waits until they are done with it, and looks again at what ran out of
  // descriptors; then no helper is busy.
  void wait_compared() {
    batch& b = *in_flight_;
    compare_all(b, own_);
    {
      std::unique_lock<std::mutex> hold(lock_);
      done_.wait(hold, [&] { return busy_ == 0; });
    }
    in_flight_ = nullptr;
    // On the way, a file looked at again is an entry left undecided.
    if (!on_the_way_) retry_alone(b);
    if (run_.quick_time) {
      const auto read = static_cast<std::size_t>(std::count_if(
          b.tasks.begin(), b.tasks.end(), [&](const task& t) { return b.entries[t.entry].seen[t.output].read; }));
      copy_bytes_ = 2 * read > b.tasks.size();
    }
  }

  // Decides the entries of a compared batch in order (none once the run
  // must stop), and empties it. On the way, only those whose files are
  // plainly unchanged, which nothing after them can change and of which
  // nothing is said.
  void decide_all(batch& b) {
    for (batched& e : b.entries) {
      if (stopped_ || gave_up_) break;
      if (on_the_way_ && !plainly_unchanged(e)) {
        if (run_.undecided.size() >= most_undecided) {
          gave_up_ = true;
          break;
        }
        run_.undecided.emplace_back(std::move(e.report), e.first_ordinal);
        continue;
      }
      if (!decide_entry(run_, e.report, e.first_ordinal, e.looked_at, e.seen)) stopped_ = true;
    }
    b.entries.clear();
    b.tasks.clear();
    b.bytes.clear();
    b.work = 0;
  }

  // Whether every file looked at for the entry holds what extraction
  // writes, with nothing to say of it nor under another name.
  static bool plainly_unchanged(const batched& e) {
    for (std::size_t k = 0; k < e.looked_at.size(); ++k) {
      const inspection& seen = e.seen[k];
      if (e.looked_at[k] && (seen.state != found::unchanged || !seen.stop.empty() || seen.retry != 0 ||
                             !seen.note.empty() || !seen.text_refusal.empty() || !seen.from.empty() ||
                             !seen.passed_over.empty() || seen.own_passed_over || seen.as_shift_jis)) {
        return false;
      }
    }
    return true;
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
      inspect(run_, run_.files, own_, r, r.outputs[t.output],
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
      inspect(run_, run_.files, with, e.report, e.report.outputs[t.output],
              t.bytes_at == no_bytes ? nullptr : b.bytes.data() + t.bytes_at, e.seen[t.output], !on_the_way_);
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
  const bool on_the_way_;
  bool gave_up_ = false;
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

// Drops each entry whose outputs a later dropped entry of as many outputs
// wrote again (an entry of the same name, or of the same path where the
// file system makes no difference of letter case): else deleting the
// file would bring the earlier entry's bytes back. An entry under one
// image of a container stays: it is not the container.
void drop_shadowed(rebuild_run& run) {
  for (const rebuild_run::shadowed_entry& e : run.shadowed) {
    const auto first = run.dropped_outputs.find(e.written_by[0]);
    bool all = first != run.dropped_outputs.end() && first->second.outputs == e.outputs;
    for (std::size_t k = 1; all && k < e.outputs; ++k) {
      const auto it = run.dropped_outputs.find(e.written_by[k]);
      all = it != run.dropped_outputs.end() && it->second.entry == first->second.entry;
    }
    if (!all) continue;
    base_decision dropped;
    dropped.what = base_decision::action::drop;
    run.decisions[e.index] = dropped.packed();
    run.say(dropped_message(e.index, e.name, e.path, first->second.what));
    run.would("drop", e.path);
  }
}

}  // namespace

// Which outputs extraction writes, in which order, and where it stops;
// the base's files compared on the way, where nothing after them can
// change what their entries come to.
bool scan_base(rebuild_run& run) {
  run.written.expect(static_cast<std::size_t>(run.table.count()));
  run.decisions.assign(static_cast<std::size_t>(run.table.count()), 0);
  // A dry run, and the progress line, go through the base's entries in
  // table order as they are decided.
  bool on_the_way = !run.options.dry_run && !run.progress;
  const std::function<void()> never_alone = [] {};
  std::optional<compare_batches> batches;
  if (on_the_way) batches.emplace(run, never_alone, true);
  std::uint64_t ordinal = 0;
  const bool walked = walk_base(run, [&](const entry_report& r) {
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
    const std::uint64_t first_ordinal = ordinal;
    for (const entry_report::output& o : r.outputs) {
      // An output written over an earlier one leaves that one's entry to
      // what comes after: the entries are decided once the walk is over.
      if (run.written.add(o.path, ordinal, r.index) || run.written.stops()) on_the_way = false;
      ++ordinal;
    }
    if (on_the_way) on_the_way = batches->add(r, first_ordinal);
  });
  if (batches) {
    on_the_way = batches->finish() && on_the_way && !batches->gave_up();
    batches.reset();
  }
  run.decided_on_the_way = walked && on_the_way;
  if (!run.decided_on_the_way) run.undecided.clear();
  return walked;
}

namespace {

// Weighs the file at `other`, another name output `k` of `r` can have,
// against the output's own file: the one modified last stands for it, the
// other is passed over, said. False when the run must stop.
bool weigh_other_name(rebuild_run& run, comparer& with, const entry_report& r, std::size_t k,
                      const host_string& other) {
  const entry_report::output& o = r.outputs[k];
  inspection own, seen;
  inspect_file(run, run.files, with, r, o, o.path, nullptr, true, own);
  inspect_file(run, run.files, with, r, o, other, nullptr, true, seen);
  if (!seen.stop.empty() || seen.retry != 0) {
    run.stop(seen.stop.empty() ? could_not_open_message(other, seen.retry) : seen.stop);
    return false;
  }
  const bool weighed = seen.state == found::unchanged || seen.state == found::changed;
  const bool newer = own.modified && seen.modified && *seen.modified > *own.modified;
  if (!weighed || !newer || (own.state != found::unchanged && own.state != found::changed)) {
    run.claims.emplace(run.folded(other), false);
    run.say(passed_over_message(r, other, o.path));
    return true;
  }
  run.claims.emplace(run.folded(other), true);
  run.say(passed_over_message(r, o.path, other));
  if (!seen.note.empty()) run.note(seen.note);
  if (seen.state != found::changed) return true;
  // Packed from the other file: the entry is replaced.
  const std::uint8_t was = run.decisions[r.index];
  std::array<found, 2> states{found::not_looked_at, found::not_looked_at};
  for (std::size_t j = 0; j < r.outputs.size() && j < states.size(); ++j) {
    states[j] = j == k || base_decision::changed_of(was, j) ? found::changed : found::unchanged;
  }
  run.decisions[r.index] = decide_base_entry(states, run.options.drop_missing).packed();
  run.packed_from[r.index][k] = other;
  run.would("replace", other);
  const auto at = std::lower_bound(run.replaced.begin(), run.replaced.end(), r.index,
                                   [](const entry_report& e, std::uint32_t index) { return e.index < index; });
  if (at == run.replaced.end() || at->index != r.index) run.replaced.insert(at, r);
  run.any_change = true;
  return true;
}

}  // namespace

bool weigh_other_names(rebuild_run& run, const std::vector<std::pair<host_string, host_string>>& files) {
  std::unordered_map<host_string, const host_string*> by_path;  // folded -> as listed
  std::unordered_set<host_string> directories;                   // folded, of each
  for (const auto& [listed, composed] : files) {
    const host_string folded = run.folded(composed);
    by_path.emplace(folded, &listed);
    const std::size_t last = folded.rfind(platform::host_separator);
    directories.insert(last == host_string::npos ? host_string() : folded.substr(0, last));
  }
  comparer with(run.base, run.options.to_shift_jis);
  std::uint64_t ordinal = 0;
  bool going = true;
  const auto weigh = [&](const entry_report& r, std::size_t k, const host_string& other) {
    going = weigh_other_name(run, with, r, k, other);
  };
  const bool walked = walk_base(run, [&](const entry_report& r) {
    for (std::size_t k = 0; k < r.outputs.size(); ++k, ++ordinal) {
      const entry_report::output& o = r.outputs[k];
      if (!going || !run.written.leaves(o.path, ordinal) || !run.selected(o.path) || base_decision::action_of(run.decisions[r.index]) == base_decision::action::drop) {
        continue;
      }
      const host_string folded = run.folded(o.path);
      const std::size_t slash = folded.rfind(platform::host_separator);
      if (!directories.count(slash == host_string::npos ? host_string() : folded.substr(0, slash))) continue;
      for (const host_string& p : other_paths(r, o)) {
        const auto it = by_path.find(run.folded(p));
        if (it == by_path.end() || run.claims.count(it->first)) continue;
        weigh(r, k, *it->second);
        if (!going) break;
      }
    }
  });
  return walked && going;
}

bool decide_base_entries(rebuild_run& run, const std::function<void()>& alone) {
  bool going = true;
  compare_batches batches(run, alone);
  if (run.decided_on_the_way) {
    // What is left: each entry whose files were not plainly unchanged,
    // looked at again now that every output is known.
    for (const auto& [report, first_ordinal] : run.undecided) {
      going = batches.add(report, first_ordinal);
      if (!going) break;
    }
    going = batches.finish() && going;
    run.undecided = {};
    if (going) drop_shadowed(run);
    return going;
  }
  run.decisions.assign(static_cast<std::size_t>(run.table.count()), 0);
  std::uint64_t ordinal = 0;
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
  if (walked && going) drop_shadowed(run);
  return walked && going;
}

}  // namespace pelorin::rebuilding
