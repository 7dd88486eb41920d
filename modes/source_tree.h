// The directory a rebuild packs: its files opened by their host paths
// from directory handles, never through a link, with the directories
// along them kept open while descriptors allow (shared by the threads
// that compare files), and listed below it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/format.h"
#include "plan/naming.h"
#include "platform/file.h"
#include "platform/host_name.h"
#include "platform/threads.h"
#include "platform/temporary_name.h"

namespace pelorin {

#if defined(_WIN32)
// The lock of the directories kept open. MinGW's std::shared_mutex is
// built on its thread library's reader-writer lock, under which a rebuild
// on several threads was seen to look a directory up in the map while
// another thread changed it (a crash in the look-up, under Wine); there a
// plain mutex serves for both ways.
class directories_lock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock(); }
  void unlock_shared() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};
#else
using directories_lock = std::shared_mutex;
#endif

// The files below the directory being packed, opened by their host paths
// from directory handles, never through a link.
class tree_reader {
 public:
  // Room is made at once for the directories kept open and the files the
  // threads open among them, while there is one thread.
  explicit tree_reader(platform::directory root) : root_(std::move(root)) {
    platform::make_room_for_descriptors(std::min<std::size_t>(keep_ + 64, 4096));
  }

  // ENOENT when the file is missing, ELOOP when its path goes through a
  // link, error_not_regular_file (or EISDIR) when it is not a regular file.
  // Never waits. Out of descriptors, the directories kept open go and it
  // tries again. From any number of threads at once.
  // `size` is what the open handle's check saw.
  // A path missing as written is looked for as the disk spells it, where
  // that is another normal form (see on_disk()).
  int open(const platform::host_string& path, platform::file& out, std::uint64_t& size) {
    int err = open_as_written(path, out, size);
    if (err == ENOENT) {
      if (const platform::host_string* spelled = on_disk(path)) err = open_as_written(*spelled, out, size);
    }
    return err;
  }
  int open(const platform::host_string& path, platform::file& out) {
    std::uint64_t size = 0;
    return open(path, out, size);
  }

  // The directories one thread has used, so that it need not take the
  // shared ones' lock for each file. They stay open while it holds them.
  struct thread_directories {
    std::unordered_map<platform::host_string, std::shared_ptr<const platform::directory>> held;
  };
  // As open(), looking in the thread's own directories first.
  int open(const platform::host_string& path, platform::file& out, std::uint64_t& size, thread_directories& own) {
    const std::size_t last = path.rfind(platform::host_separator);
    if (last == platform::host_string::npos) return open(path, out, size);
    const platform::directory* parent = nullptr;
    int err = own_parent(path, last, own, parent);
    if (err == ENOENT) {
      // Its directory may be spelled otherwise on the disk.
      if (const platform::host_string* spelled = on_disk(path)) return open_as_written(*spelled, out, size);
    }
    if (err) return err;
    err = parent->open_regular_file(path.substr(last + 1), out, size);
    if (platform::is_out_of_descriptors(err)) {
      // What this thread and the others hold goes, and the open from the
      // shared directories is tried once more.
      own.held.clear();
      forget_directories();
      return open(path, out, size);
    }
    if (err == ENOENT) {
      if (const platform::host_string* spelled = on_disk(path)) err = open_as_written(*spelled, out, size);
    }
    return err;
  }

  // What `path` is, its size and when it was last modified, looked at
  // without opening it or following a link, from the thread's own
  // directories; `kind` is none where nothing stands there as written.
  // Only a shortcut: anything it cannot tell is for open() to find out.
  int look_at(const platform::host_string& path, platform::entry_kind& kind, std::uint64_t& size,
              platform::file_time& modified, thread_directories& own) {
    const std::size_t last = path.rfind(platform::host_separator);
    if (last == platform::host_string::npos) return root_.look_up(path, kind, size, modified);
    const platform::directory* parent = nullptr;
    if (int err = own_parent(path, last, own, parent)) return err;
    return parent->look_up(path.substr(last + 1), kind, size, modified);
  }

  // The names in the directory at `path` ("" for the root) with what each
  // is, as platform::directory::list() gives them.
  int list_directory(const platform::host_string& path,
                     std::vector<std::pair<platform::host_string, platform::entry_kind>>& out) {
    if (path.empty()) return root_.list(out);
    shared_directory dir;
    {
      const std::lock_guard<directories_lock> hold(dirs_lock_);
      if (int err = directory_at(path, dir)) return err;
    }
    return dir->list(out);
  }

  // What `path` is now, without following a link, and its identity when it
  // is a file; `kind` stays as it was when the name has gone.
  int look_up(const platform::host_string& path, platform::entry_kind& kind, platform::file_identity& identity) {
    int err = look_up_once(path, kind, identity);
    if (platform::is_out_of_descriptors(err) && forget_directories()) err = look_up_once(path, kind, identity);
    return err;
  }

  // The path as the directory's listing spells it, where that is another
  // Unicode normal form than `path` and the file system told them apart:
  // a tree copied from a disk that decomposes names ("カ" and a combining
  // mark for "ガ") onto one that keeps them as given. Null where no listed
  // path composes to what `path` composes to. The tree is listed once, on
  // the first call.
  const platform::host_string* on_disk(const platform::host_string& path) {
    if (!platform::can_normalize_names()) return nullptr;
    // Once listed, the spellings do not change: what is found stays put.
    const std::lock_guard<std::mutex> hold(spellings_lock_);
    if (!spellings_listed_) {
      spellings_listed_ = true;
      std::vector<listed> all;
      if (list(all) == 0) {
        for (listed& l : all) {
          platform::host_string composed = platform::composed_name(l.path);
          if (composed != l.path) spellings_.emplace(std::move(composed), std::move(l.path));
        }
      }
    }
    const auto it = spellings_.find(platform::composed_name(path));
    return it == spellings_.end() || it->second == path ? nullptr : &it->second;
  }

  struct listed {
    platform::host_string path;
    // file, link or other, as the listing saw it (look_up() says what a
    // file is now, and its identity); a directory only where it is not
    // walked: every name below it would be too long to store.
    platform::entry_kind kind;
  };
  // Everything below but directories; with `keep`, only what it keeps of
  // the names that are no directory. Out of descriptors, the directories
  // kept open go and it lists again from the start. From another thread
  // than the opens, too.
  using keeper = std::function<bool(const platform::host_string& path)>;
  int list(std::vector<listed>& out, const keeper& keep = nullptr) {
    int err = list_below(root_, keep, out);
    if (platform::is_out_of_descriptors(err) && forget_directories()) {
      out.clear();
      err = list_below(root_, keep, out);
    }
    return err;
  }

  // As list(), in the same order and with the same error, the directories
  // at the top listed on up to `threads` threads at once, each taking whole
  // trees below one (`keep` is asked from all of them). Out of
  // descriptors, it lists again as list() does.
  int list_side_by_side(std::vector<listed>& out, const keeper& keep, unsigned threads) {
    std::vector<std::pair<platform::host_string, platform::entry_kind>> top;
    if (threads < 2 || root_.list(top) != 0) return list(out, keep);
    // What each name at the top gives, in the order listed.
    struct part {
      std::vector<listed> found;
      int error = 0;
      std::size_t stored = 0;  // of a directory to list below
    };
    std::vector<part> parts(top.size());
    std::vector<std::size_t> trees;
    for (std::size_t i = 0; i < top.size(); ++i) {
      const auto& [name, kind] = top[i];
      part& p = parts[i];
      if (kind == platform::entry_kind::directory) {
        std::string component;
        stored_component(name, component);
        if (component.size() + 2 >= archive_layout::name_buffer_size) {
          p.found.push_back({name, kind});  // no name below it could be stored
        } else {
          p.stored = component.size();
          trees.push_back(i);
        }
      } else {
        p.error = take_listed(name, kind, name, keep, p.found);
      }
    }
    std::atomic<std::size_t> next{0};
    // Each thread keeps its share of the levels open.
    const std::size_t held = std::max<std::size_t>(keep_ / (2 * threads), 2);
    const std::function<void()> work = [&] {
      for (std::size_t t; (t = next.fetch_add(1)) < trees.size();) {
        part& p = parts[trees[t]];
        platform::directory below;
        listing_opens_.fetch_add(1, std::memory_order_relaxed);
        p.error = root_.open_existing_subdirectory(top[trees[t]].first, below);
        if (p.error == 0) p.error = list_below(below, keep, p.found, top[trees[t]].first, p.stored, held);
      }
    };
    {
      platform::thread_group helpers;
      for (unsigned n = 1; n < threads && n < trees.size(); ++n) {
        if (!helpers.start(work)) break;
      }
      work();
    }
    for (const part& p : parts) {
      if (platform::is_out_of_descriptors(p.error)) {
        out.clear();
        return list(out, keep);
      }
    }
    for (part& p : parts) {
      if (p.error != 0) return p.error;
      std::move(p.found.begin(), p.found.end(), std::back_inserter(out));
    }
    return 0;
  }
  // How many directories the listings opened (read, by a test).
  std::uint64_t listing_opens() const { return listing_opens_.load(std::memory_order_relaxed); }

 private:
  using shared_directory = std::shared_ptr<const platform::directory>;

  int open_as_written(const platform::host_string& path, platform::file& out, std::uint64_t& size) {
    int err = open_once(path, out, size);
    if (platform::is_out_of_descriptors(err) && forget_directories()) err = open_once(path, out, size);
    return err;
  }

  int open_once(const platform::host_string& path, platform::file& out, std::uint64_t& size) {
    const std::size_t last = path.rfind(platform::host_separator);
    if (last == platform::host_string::npos) return root_.open_regular_file(path, out, size);
    shared_directory dir;
    if (int err = parent_of(path, last, dir)) return err;
    return dir->open_regular_file(path.substr(last + 1), out, size);
  }

  int look_up_once(const platform::host_string& path, platform::entry_kind& kind, platform::file_identity& identity) {
    const std::size_t last = path.rfind(platform::host_separator);
    shared_directory dir;
    if (last != platform::host_string::npos) {
      if (int err = parent_of(path, last, dir)) return err;
    }
    platform::entry_kind now = kind;
    const platform::directory& in = dir ? *dir : root_;
    if (int err = in.look_up(last == platform::host_string::npos ? path : path.substr(last + 1), now, identity)) return err;
    if (now != platform::entry_kind::none) kind = now;
    return 0;
  }

  // The directory that holds `path`, whose last separator is at `last`,
  // from the thread's own, taken from the shared ones the first time.
  int own_parent(const platform::host_string& path, std::size_t last, thread_directories& own,
                 const platform::directory*& out) {
    platform::host_string parent = path.substr(0, last);
    auto it = own.held.find(parent);
    if (it == own.held.end()) {
      if (own.held.size() >= own_most_) own.held.clear();
      shared_directory dir;
      int err = parent_of(path, last, dir);
      if (platform::is_out_of_descriptors(err)) {
        own.held.clear();
        if (forget_directories()) err = parent_of(path, last, dir);
      }
      if (err) return err;
      it = own.held.emplace(std::move(parent), std::move(dir)).first;
    }
    out = it->second.get();
    return 0;
  }

  // Lets the directories kept open go. Returns whether there were any.
  bool forget_directories() {
    const std::lock_guard<directories_lock> hold(dirs_lock_);
    const bool any = !dirs_.empty();
    dirs_.clear();
    return any;
  }

  // The directory that holds `path`, whose last separator is at `last`;
  // a thread that holds it keeps it open when the others let it go.
  int parent_of(const platform::host_string& path, std::size_t last, shared_directory& out) {
    const platform::host_string parent = path.substr(0, last);
    {
      // Each thread asks for every directory once: those open already are
      // found side by side, without waiting on the thread that opens one.
      const std::shared_lock<directories_lock> looking(dirs_lock_);
      if (const auto it = dirs_.find(parent); it != dirs_.end()) {
        out = it->second;
        return 0;
      }
    }
    const std::lock_guard<directories_lock> hold(dirs_lock_);
    // At most a quarter of the descriptors stay open as directories.
    if (dirs_.size() >= keep_) dirs_.clear();
    return directory_at(parent, out);
  }

  // Under the lock.
  int directory_at(const platform::host_string& path, shared_directory& out) {
    if (auto it = dirs_.find(path); it != dirs_.end()) {
      out = it->second;
      return 0;
    }
    const std::size_t last = path.rfind(platform::host_separator);
    shared_directory parent;
    if (last != platform::host_string::npos) {
      if (int err = directory_at(path.substr(0, last), parent)) return err;
    }
    auto opened = std::make_shared<platform::directory>();
    const platform::directory& from = parent ? *parent : root_;
    if (int err = from.open_existing_subdirectory(last == platform::host_string::npos ? path : path.substr(last + 1), *opened)) {
      return err;
    }
    // Kept while there is room: a path deeper than that is opened along
    // its way with two at a time, not one for each level.
    out = dirs_.size() < keep_ ? dirs_.emplace(path, std::move(opened)).first->second : std::move(opened);
    return 0;
  }

  // Each directory's names before the next one's, depth first; the levels
  // are kept on the heap, not the stack, which may be a helper thread's
  // and small while a tree can be two thousand directories deep. The
  // levels nearest the root keep their directories open, and so do the
  // deepest, as many as a share of the descriptors allows; one between
  // them is closed once a deeper one is listed, and opened again along the
  // way from the nearest open level above it when a directory below it is
  // listed. So a deep tree never takes a descriptor
  // for each level, and a walk down it opens each directory once, from the
  // one just listed: a chain of 3,000 directories, with 312 levels open,
  // took a million opens where the deepest were closed instead.
  struct level {
    platform::directory own;  // below the root
    bool open = false;
    platform::host_string name;  // its own component
    std::vector<std::pair<platform::host_string, platform::entry_kind>> names;
    std::size_t next = 0;
    platform::host_string prefix;
    std::size_t stored = 0;  // the length of the stored name of `prefix`
  };
  // Of `held` levels open, the ones nearest the root and the deepest.
  struct open_levels {
    explicit open_levels(std::size_t held) : top((held - 1) / 2), deep(held - 1 - (held - 1) / 2) {}
    std::size_t top, deep;  // levels[1..top], and the last `deep` levels
  };
  // The subdirectory `name` of the last level, `levels[0]` being `root`.
  // A level opened again on the way stays open if it is among the deepest.
  int open_below(const platform::directory& root, std::deque<level>& levels, const open_levels& kept,
                 const platform::host_string& name, platform::directory& out) {
    std::size_t from = levels.size() - 1;
    while (from > 0 && !levels[from].open) --from;
    const platform::directory* at = from == 0 ? &root : &levels[from].own;
    platform::directory step;
    for (std::size_t i = from + 1; i < levels.size(); ++i) {
      platform::directory next;
      listing_opens_.fetch_add(1, std::memory_order_relaxed);
      if (int err = at->open_existing_subdirectory(levels[i].name, next)) return err;
      if (i + kept.deep >= levels.size()) {
        levels[i].own = std::move(next);
        levels[i].open = true;
        at = &levels[i].own;
      } else {
        step = std::move(next);
        at = &step;
      }
    }
    listing_opens_.fetch_add(1, std::memory_order_relaxed);
    return at->open_existing_subdirectory(name, out);
  }

  // A name of a directory's listing that is no directory (at `path`): kept
  // where it is to be; an unfinished run's mark is the listing's error.
  static int take_listed(const platform::host_string& name, platform::entry_kind kind, platform::host_string path,
                         const keeper& keep, std::vector<listed>& out) {
    if (kind == platform::entry_kind::file && platform::is_temporary_name(name)) {
      // An extraction that was stopped left files here that it had not
      // finished: none of them is packed as it stands.
      if (platform::to_utf8(name) == platform::unfinished_mark_name) return platform::error_unfinished_run;
      return 0;  // a killed run's, never an entry
    }
    if (kind != platform::entry_kind::none && (!keep || keep(path))) out.push_back({std::move(path), kind});
    return 0;
  }

  // Below `root`, whose path is `prefix` ("" for the tree's own root) and
  // its stored name `stored` bytes long; `held` levels, at most, kept open
  // (a share of the descriptors by default).
  int list_below(const platform::directory& root, const keeper& keep, std::vector<listed>& out,
                 const platform::host_string& prefix = {}, std::size_t stored = 0, std::size_t held = 0) {
    if (held == 0) held = std::max<std::size_t>(keep_ / 2, 2);  // levels kept open
    const open_levels kept(held);
    std::deque<level> levels(1);
    levels.back().prefix = prefix;
    levels.back().stored = stored;
    if (int err = root.list(levels.back().names)) return err;
    while (!levels.empty()) {
      level& at = levels.back();
      if (at.next == at.names.size()) {
        levels.pop_back();
        continue;
      }
      const auto& [name, kind] = at.names[at.next++];
      platform::host_string path = at.prefix.empty() ? name : at.prefix + platform::host_separator + name;
      if (kind == platform::entry_kind::directory) {
        std::string component;
        stored_component(name, component);
        const std::size_t below = at.stored + (at.prefix.empty() ? 0 : 1) + component.size();
        // A name below needs a separator and one byte more.
        if (below + 2 >= archive_layout::name_buffer_size) {
          out.push_back({std::move(path), kind});
          continue;
        }
        platform::directory sub;
        if (int err = open_below(root, levels, kept, name, sub)) return err;
        level& next = levels.emplace_back();
        next.own = std::move(sub);
        next.open = true;
        next.name = name;
        next.prefix = std::move(path);
        next.stored = below;
        if (int err = next.own.list(next.names)) return err;
        // The level that is no longer among the deepest closes, unless it
        // is among those nearest the root.
        if (levels.size() > kept.deep + 1) {
          const std::size_t leaving = levels.size() - 1 - kept.deep;
          if (leaving > kept.top && levels[leaving].open) {
            levels[leaving].own = platform::directory();
            levels[leaving].open = false;
          }
        }
      } else if (int err = take_listed(name, kind, std::move(path), keep, out)) {
        return err;
      }
    }
    return 0;
  }

  platform::directory root_;
  std::atomic<std::uint64_t> listing_opens_{0};
  directories_lock dirs_lock_;
  std::map<platform::host_string, shared_directory> dirs_;
  std::mutex spellings_lock_;  // the tree is listed for them by one thread
  bool spellings_listed_ = false;
  std::unordered_map<platform::host_string, platform::host_string> spellings_;  // composed path -> as listed
  const std::size_t keep_ = static_cast<std::size_t>(std::max<std::uint64_t>(platform::open_file_limit() / 4, 4));
  // Each thread holds at most this many of its own, which stay open when
  // the shared ones go: a sixteenth as many, for the most threads there are.
  const std::size_t own_most_ = std::max<std::size_t>(keep_ / 16, 1);
};

}  // namespace pelorin
