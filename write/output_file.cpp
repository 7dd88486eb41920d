#include "write/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plan/messages.h"
#include "platform/threads.h"
#include "write/placed_file.h"

namespace pelorin {
namespace {

// Whether large ranges are copied inside the kernel: only where it can
// share blocks or copy on a server. Elsewhere (ext4, tmpfs, NTFS) it moves
// the bytes through the page cache as a buffer does, only slower.
// PELORIN_COPY=kernel or PELORIN_COPY=buffer decides instead, to measure one
// against the other.
bool kernel_copy_chosen(const archive_source& archive, const platform::directory& destination) {
  if (const char* forced = std::getenv("PELORIN_COPY")) {
    if (std::strcmp(forced, "kernel") == 0) return true;
    if (std::strcmp(forced, "buffer") == 0) return false;
  }
  return archive.file.kernel_copy_shares_blocks(destination);
}

// Open directories are kept for later outputs up to a quarter of the
// descriptors the process may have (and never more than 512): the rest is
// for the writers' own (a directory and a new file each), the archive and
// the standard streams.
std::size_t directories_to_keep() {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(platform::open_file_limit() / 4, 4, 512));
}

// Errors that mean the host will not take this name; another entry's name
// may well do.
bool is_name_error(int err) {
  return err == ENAMETOOLONG || err == EINVAL
#if defined(EILSEQ)
         || err == EILSEQ
#endif
      ;
}

write_outcome skipped(std::string reason) { return {write_result::skipped, std::move(reason), {}}; }
write_outcome kept(std::string reason) { return {write_result::kept, std::move(reason), {}}; }

// Times a file system may round a time it is given to (FAT's two seconds):
// a file no later than this after the archive is as extraction left it.
constexpr std::int64_t time_rounding_seconds = 2;
write_outcome stopped(std::string failure) { return {write_result::stopped, {}, std::move(failure)}; }

// What -k says of a file it keeps.
write_outcome kept_existing(const write_job& job) {
  return kept("kept the existing " + printable_text(platform::to_utf8(job.path)));
}

// Passes the job over for a name the host refuses, or stops the run with
// `stop_message`.
write_outcome refused(int err, std::string stop_message) {
  if (err == ELOOP) return skipped("its path goes through a symbolic link");
  if (is_name_error(err)) return skipped(name_refused_reason(err));
  return stopped(std::move(stop_message));
}

}  // namespace

output_writer::output_writer(const archive_source& archive, platform::directory destination, write_mode mode,
                             bool keep_existing)
    : archive_(archive),
      destination_(std::move(destination)),
      mode_(mode),
      keep_existing_(keep_existing),
      kernel_copy_(mode == write_mode::write && kernel_copy_chosen(archive, destination_)),
      keep_directories_(directories_to_keep()) {
  if (mode_ != write_mode::write) return;
  // The descriptors of the directories kept, and the files being written,
  // fit in the table from the start: a table that grows while the writers
  // share it stalls every thread that opens a file.
  platform::make_room_for_descriptors(std::min<std::size_t>(keep_directories_ + 64, 4096));
  bool standing = destination_.settle_unfinished(true);
  standing = destination_.remove_stale_temporaries() || standing;
  unfinished_may_stand_.store(standing, std::memory_order_relaxed);
  marked_ = destination_.mark_unfinished() == 0;
}

output_writer::~output_writer() {
  if (marked_) destination_.unmark_unfinished();
}

// Larger ranges are read in pieces of this size, straight from the file.
constexpr std::size_t verified_piece = 1024 * 1024;

int output_writer::read_for_test(const write_job& job, writer_scratch& scratch) {
  if (!scratch.reader && !scratch.walk_reader) scratch.reader.emplace(archive_);
  archive_reader& reader = scratch.walk_reader ? *scratch.walk_reader : *scratch.reader;
  const std::uint64_t end = job.source + job.size;
  for (std::uint64_t at = job.source; at < end;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, verified_piece));
    int err = 0;
    if (piece <= archive_reader::largest_view) {
      // Small ranges through the window, and left there: nothing looks at
      // the bytes, and a table in file order costs a read a megabyte, not
      // one an entry.
      const unsigned char* bytes = nullptr;
      err = reader.view(at, piece, bytes);
    } else {
      if (scratch.buffer.size() < piece) scratch.buffer.resize(piece);
      err = reader.read(at, scratch.buffer.data(), piece);
    }
    if (err) return err;
    at += piece;
  }
  return 0;
}

write_outcome output_writer::verify(const write_job& job, writer_scratch& scratch) {
  if (int err = read_for_test(job, scratch)) return stopped(could_not_read_message(archive_.path, err));
  return {};
}

write_outcome output_writer::to_stream(const write_job& job, writer_scratch& scratch) {
  if (const platform::copy_outcome copied = copy_job(job, *stream_, scratch); copied.error != 0) {
    return stopped(copied.reading ? could_not_read_message(archive_.path, copied.error)
                                  : could_not_write_message(standard_output_name(), copied.error));
  }
  return {};
}

write_outcome output_writer::directory_of(const write_job& job, writer_scratch& scratch) {
  const std::size_t last = job.path.rfind(platform::host_separator);
  const std::size_t length = last == platform::host_string::npos ? 0 : last;
  if (scratch.directory && scratch.directory_path.compare(0, platform::host_string::npos, job.path, 0, length) == 0) {
    return {};
  }
  scratch.directory.reset();
  scratch.directory_path.assign(job.path, 0, length);
  if (length == 0) return {};  // the destination itself
  std::shared_ptr<const platform::directory>& out = scratch.directory;
  // Under the lock, so that a directory is made once and no other thread
  // looks for it while it is being made. Every writer looks here for each
  // directory it moves to.
  const std::unique_lock<std::mutex> hold = platform::lock_soon(directories_lock_);
  const platform::host_string& wanted = scratch.directory_path;
  if (auto it = directories_.find(wanted); it != directories_.end()) {
    out = it->second;
    return {};
  }
  // From the deepest directory already open, one component at a time.
  std::size_t start = 0;
  std::shared_ptr<const platform::directory> parent;
  for (std::size_t end = wanted.rfind(platform::host_separator); end != platform::host_string::npos && end > 0;
       end = wanted.rfind(platform::host_separator, end - 1)) {
    if (auto it = directories_.find(wanted.substr(0, end)); it != directories_.end()) {
      parent = it->second;
      start = end + 1;
      break;
    }
  }
  while (start <= wanted.size()) {
    std::size_t end = wanted.find(platform::host_separator, start);
    if (end == platform::host_string::npos) end = wanted.size();
    auto opened = std::make_shared<platform::directory>();
    const platform::directory& from = parent ? *parent : destination_;
    int err = from.open_subdirectory(wanted.substr(start, end - start), *opened);
    // Out of descriptors: the kept directories go (a writer that holds one
    // keeps it until it is done), and the open is tried once more.
    if (platform::is_out_of_descriptors(err) && !directories_.empty()) {
      directories_.clear();
      err = from.open_subdirectory(wanted.substr(start, end - start), *opened);
    }
    if (err) return refused(err, could_not_create_directory_message(wanted.substr(0, end), err));
    if (cleaned_.insert(wanted.substr(0, end)).second && opened->remove_stale_temporaries()) {
      unfinished_may_stand_.store(true, std::memory_order_relaxed);
    }
    parent = std::move(opened);
    directories_[wanted.substr(0, end)] = parent;
    start = end + 1;
  }
  out = std::move(parent);
  // One directory makes room for another: the directories along this path
  // are kept, each replacing one kept before.
  while (directories_.size() > keep_directories_) {
    auto oldest = directories_.begin();
    if (oldest->first == wanted) ++oldest;
    directories_.erase(oldest);
  }
  return {};
}

void output_writer::release_directories() {
  std::lock_guard<std::mutex> hold(directories_lock_);
  directories_.clear();
}

write_outcome output_writer::write(const write_job& job, writer_scratch& scratch) {
  if (mode_ == write_mode::verify) return verify(job, scratch);
  if (mode_ == write_mode::stream) return to_stream(job, scratch);
  if (write_outcome r = directory_of(job, scratch); r.result != write_result::done) return r;
  const platform::directory& dir = scratch.directory ? *scratch.directory : destination_;
  const std::size_t last = job.path.rfind(platform::host_separator);
  const platform::host_string name = last == platform::host_string::npos ? job.path : job.path.substr(last + 1);

  placed_file out;
  // In its place where nothing has the name, else aside.
  const platform::host_string none;
  const platform::host_string& in_place = marked_ && !scratch.shares_directory ? name : none;
  int err = out.create(dir, in_place);
  if (platform::is_out_of_descriptors(err)) {
    release_directories();
    err = out.create(dir, in_place);
  }
  if (err == EEXIST) {
    if (keep_existing_ && !left_unfinished(dir, name)) return kept_existing(job);
    err = out.create(dir);
  }
  if (err) return refused(err, could_not_open_message(job.path, err));
  if (const platform::copy_outcome copied = copy_job(job, out.file(), scratch); copied.error != 0) {
    // A failed copy is never the name's fault.
    return stopped(copied.reading ? could_not_read_message(archive_.path, copied.error)
                                  : could_not_write_message(job.path, copied.error));
  }
  // The archive's time, beside the placing: a file system that refuses it
  // (some shares) costs the file nothing else.
  if (time_) out.file().set_modification_time(*time_);
  err = out.place(name, false);
  if (err == EEXIST && keep_existing_ && !left_unfinished(dir, name)) return kept_existing(job);
  if (err == EEXIST) {
    if (std::optional<write_outcome> ended = place_over(out, dir, name, job, err)) return std::move(*ended);
  }
  if (err == 0) return {};
  // What was not placed goes with `out`.
  if (err == EISDIR) return stopped(could_not_open_message(job.path, err));
  return refused(err, could_not_write_message(job.path, err));
}

std::optional<write_outcome> output_writer::place_over(placed_file& out, const platform::directory& dir,
                                                      const platform::host_string& name, const write_job& job,
                                                      int& err) const {
  platform::entry_kind kind = platform::entry_kind::none;
  platform::file_identity identity;
  err = dir.look_up(name, kind, identity);
  if (err == 0 && kind == platform::entry_kind::directory) err = EISDIR;
  if (err == 0 && kind == platform::entry_kind::file && identity == archive_.identity) {
    return skipped("it would replace the archive");
  }
  if (err == 0 && kind == platform::entry_kind::file) {
    for (const auto& [other, path] : other_archives_) {
      if (identity == other) {
        return skipped("it would replace the archive " + printable_text(platform::to_utf8(path)));
      }
    }
  }
  if (err == 0 && kind == platform::entry_kind::file && keep_newer_than_ && !job.replaces_own_output &&
      !left_unfinished(dir, name)) {
    platform::file_time modified;
    if (dir.modification_time(name, modified) == 0 &&
        modified.seconds > keep_newer_than_->seconds + time_rounding_seconds) {
      return kept("kept " + printable_text(platform::to_utf8(job.path)) + ", modified since the archive");
    }
  }
  if (err == 0 && kind == platform::entry_kind::file && job.replaces_own_output) {
    // What stands there is this run's own earlier output, complete: it
    // goes first, so that the file system need not save its blocks for a
    // file that is being replaced (as it does on a rename over it).
    dir.remove(name);
    err = out.place(name, false);
    if (err == EEXIST) err = out.place(name, true);
  } else if (err == 0) {
    err = out.place(name, true);
  }
  return std::nullopt;
}

// A job at most this large that starts where this thread's last one ended,
// or a name's length after it, comes from the thread's window.
constexpr std::uint32_t windowed_job = 64 * 1024;
constexpr std::uint64_t windowed_gap = 4096;

platform::copy_outcome output_writer::copy_job(const write_job& job, platform::file& out, writer_scratch& scratch) {
  // One thread that writes the outputs one after another (on one core, or
  // to standard output) reads the archive a megabyte at a time instead of
  // once a file. Threads that share the outputs out read each its own
  // directly: a window each would read the whole archive each, and hold a
  // megabyte each.
  const bool follows = job.source >= scratch.last_end && job.source - scratch.last_end <= windowed_gap;
  scratch.last_end = job.source + job.size;
  if (follows && scratch.reads_ahead && job.size > 0 && job.size <= windowed_job) {
    if (!scratch.reader) scratch.reader.emplace(archive_);
    const unsigned char* bytes = nullptr;
    if (int err = scratch.reader->view(job.source, job.size, bytes)) return {err, true};
    if (job.patches.count > 0) {
      if (scratch.buffer.size() < job.size) scratch.buffer.resize(job.size);
      std::memcpy(scratch.buffer.data(), bytes, job.size);
      overlay_patches(job.patches, 0, scratch.buffer.data(), job.size);
      bytes = scratch.buffer.data();
    }
    if (int err = out.write_all(bytes, job.size)) return {err, false};
    return {};
  }
  std::vector<unsigned char>& buffer = scratch.buffer;
  std::uint32_t position = 0;
  for (std::uint32_t p = 0; p < job.patches.count; ++p) {
    const byte_patch& patch = job.patches.items[p];
    const platform::copy_outcome copied = platform::copy_range(archive_.file, job.source + position,
                                                               patch.at - position, out, buffer, kernel_copy_);
    if (copied.error != 0) return copied;
    if (int err = out.write_all(patch.bytes.data(), patch.count)) return {err, false};
    position = patch.at + patch.count;
  }
  return platform::copy_range(archive_.file, job.source + position, job.size - position, out, buffer, kernel_copy_);
}

}  // namespace pelorin
