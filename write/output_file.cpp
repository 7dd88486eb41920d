#include "write/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plan/messages.h"

namespace pelorin {
namespace {

// A copy through a buffer moves this much at a time: on a file system that
// must move every byte, fewer and larger calls beat the kernel's own copy.
constexpr std::size_t copy_buffer_size = 1024 * 1024;
constexpr std::uint64_t small_copy_size = 64 * 1024;

// Makes the buffer hold at least `size` bytes, up to copy_buffer_size: a
// thread that only copies small files never touches a large one.
void grow_buffer(std::vector<unsigned char>& buffer, std::uint64_t size) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, copy_buffer_size));
  if (buffer.size() < wanted) buffer.resize(wanted);
}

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

// More open directories than this are not kept: descriptors are limited
// (often to 1024 a process).
constexpr std::size_t most_directories_kept = 512;

// Errors that mean the host will not take this name; another entry's name
// may well do.
bool is_name_error(int err) {
  return err == ENAMETOOLONG || err == EINVAL
#if defined(EILSEQ)
         || err == EILSEQ
#endif
      ;
}

// Passes the job over for a name the host refuses, or stops the run with
// `stop_message`.
write_result refused(int err, std::string stop_message, std::string& message) {
  if (err == ELOOP) {
    message = "its path goes through a symbolic link";
    return write_result::passed_over;
  }
  if (is_name_error(err)) {
    message = name_refused_reason(err);
    return write_result::passed_over;
  }
  message = std::move(stop_message);
  return write_result::stopped;
}

}  // namespace

output_writer::output_writer(const archive_source& archive, platform::directory destination, write_mode mode,
                             bool keep_existing)
    : archive_(archive),
      destination_(std::move(destination)),
      mode_(mode),
      keep_existing_(keep_existing),
      kernel_copy_(mode == write_mode::write && kernel_copy_chosen(archive, destination_)) {}

write_result output_writer::read_only(const write_job& job, writer_scratch& scratch, std::string& message) {
  std::vector<unsigned char>& buffer = scratch.buffer;
  grow_buffer(buffer, job.size);
  for (std::uint64_t done = 0; done < job.size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(job.size - done, buffer.size()));
    if (int err = read_exact(archive_, job.source + done, buffer.data(), chunk)) {
      message = could_not_read_message(archive_.path, err);
      return write_result::stopped;
    }
    done += chunk;
  }
  return write_result::written;
}

write_result output_writer::directory_of(const write_job& job, writer_scratch& scratch, std::string& message) {
  const std::size_t last = job.path.rfind(platform::host_separator);
  const std::size_t length = last == platform::host_string::npos ? 0 : last;
  if (scratch.directory && scratch.directory_path.compare(0, platform::host_string::npos, job.path, 0, length) == 0) {
    return write_result::written;
  }
  scratch.directory.reset();
  scratch.directory_path.assign(job.path, 0, length);
  if (length == 0) return write_result::written;  // the destination itself
  std::shared_ptr<const platform::directory>& out = scratch.directory;
  // Under the lock, so that a directory is made once and no other thread
  // looks for it while it is being made.
  std::lock_guard<std::mutex> hold(directories_lock_);
  const platform::host_string& wanted = scratch.directory_path;
  if (auto it = directories_.find(wanted); it != directories_.end()) {
    out = it->second;
    return write_result::written;
  }
  // One directory makes room for another; a writer that holds it keeps it
  // open until it is done.
  if (directories_.size() >= most_directories_kept) directories_.erase(directories_.begin());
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
    if (int err = from.open_subdirectory(wanted.substr(start, end - start), *opened)) {
      return refused(err, could_not_create_directory_message(wanted.substr(0, end), err), message);
    }
    parent = std::move(opened);
    directories_[wanted.substr(0, end)] = parent;
    start = end + 1;
  }
  out = std::move(parent);
  return write_result::written;
}

write_result output_writer::write(const write_job& job, writer_scratch& scratch, std::string& message) {
  if (mode_ == write_mode::none) return write_result::written;
  if (mode_ == write_mode::read_only) return read_only(job, scratch, message);
  if (write_result r = directory_of(job, scratch, message); r != write_result::written) return r;
  const platform::directory& dir = scratch.directory ? *scratch.directory : destination_;
  std::vector<unsigned char>& buffer = scratch.buffer;
  const std::size_t last = job.path.rfind(platform::host_separator);
  const platform::host_string name = last == platform::host_string::npos ? job.path : job.path.substr(last + 1);

  platform::file out;
  platform::host_string temporary;
  if (int err = dir.create_temporary(out, temporary)) {
    return refused(err, could_not_open_message(job.path, err), message);
  }
  bool reading = false;
  if (int err = copy_job(job, out, buffer, reading)) {
    // A failed copy is never the name's fault.
    dir.discard(out, temporary);
    message = reading ? could_not_read_message(archive_.path, err) : could_not_write_message(job.path, err);
    return write_result::stopped;
  }
  int err = dir.put_in_place(out, temporary, name, false);
  if (err == EEXIST && keep_existing_) {
    dir.discard(out, temporary);
    message = "kept the existing " + printable_text(platform::to_utf8(job.path));
    return write_result::passed_over;
  }
  if (err == EEXIST) {
    // Something has the name already: a file or a link is replaced, unless
    // it is the archive itself.
    platform::entry_kind kind = platform::entry_kind::none;
    platform::file_identity identity;
    err = dir.look_up(name, kind, identity);
    if (err == 0 && kind == platform::entry_kind::directory) err = EISDIR;
    if (err == 0 && kind == platform::entry_kind::file && identity == archive_.identity) {
      dir.discard(out, temporary);
      message = "it would replace the archive";
      return write_result::passed_over;
    }
    if (err == 0 && kind == platform::entry_kind::file && job.replaces_own_output) {
      // What stands there is this run's own earlier output, complete: it
      // goes first, so that the file system need not save its blocks for a
      // file that is being replaced (as it does on a rename over it).
      dir.remove(name);
      err = dir.put_in_place(out, temporary, name, false);
      if (err == EEXIST) err = dir.put_in_place(out, temporary, name, true);
    } else if (err == 0) {
      err = dir.put_in_place(out, temporary, name, true);
    }
  }
  if (err == 0) return write_result::written;
  dir.discard(out, temporary);
  if (err == EISDIR) {
    message = could_not_open_message(job.path, err);
    return write_result::stopped;
  }
  return refused(err, could_not_write_message(job.path, err), message);
}

int output_writer::copy_job(const write_job& job, platform::file& out, std::vector<unsigned char>& buffer,
                            bool& reading) {
  std::uint32_t position = 0;
  for (std::uint32_t p = 0; p < job.patches.count; ++p) {
    const byte_patch& patch = job.patches.items[p];
    if (int err = copy_range(job.source + position, patch.at - position, out, buffer, reading)) return err;
    if (int err = out.write_all(patch.bytes.data(), patch.count)) return err;
    position = patch.at + patch.count;
  }
  return copy_range(job.source + position, job.size - position, out, buffer, reading);
}

int output_writer::copy_range(std::uint64_t position, std::uint64_t size, platform::file& out,
                              std::vector<unsigned char>& buffer, bool& reading) {
  // A small range costs less as one read and one write than as a copy the
  // kernel sets up.
  if (size > small_copy_size && kernel_copy_.load(std::memory_order_relaxed)) {
    bool refused_here = false;
    if (int err = out.append_in_kernel(archive_.file, position, size, refused_here)) {
      reading = err == platform::error_file_shrank;
      return err;
    }
    if (!refused_here) return 0;
    kernel_copy_.store(false, std::memory_order_relaxed);
  }
  grow_buffer(buffer, size);
  while (size > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (int err = read_exact(archive_, position, buffer.data(), chunk)) {
      reading = true;
      return err;
    }
    if (int err = out.write_all(buffer.data(), chunk)) return err;
    position += chunk;
    size -= chunk;
  }
  return 0;
}

}  // namespace pelorin
