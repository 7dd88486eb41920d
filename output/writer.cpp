#include "output/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/content_type.h"
#include "output/signatures.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

constexpr std::size_t copy_buffer_size = 128 * 1024;

constexpr int output_flags =
    platform::rt_o_wronly | platform::rt_o_creat | platform::rt_o_trunc | platform::rt_o_binary;
constexpr int output_mode = platform::rt_s_iread | platform::rt_s_iwrite;

bool starts_with(std::span<const unsigned char> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

std::array<unsigned char, 4> signature_bytes(std::string_view signature) {
  std::array<unsigned char, 4> bytes{};
  std::memcpy(bytes.data(), signature.data(), bytes.size());
  return bytes;
}

outcome read_failed(const data_block& block, int err, output_context& ctx) {
  ctx.diag.could_not_read(block.archive().path, err);
  return outcome::stop;
}

// The file being written, while it is incomplete.
struct open_output {
  int fd;
  const platform::host_string& path;
  output_context& ctx;

  // Ends a write that failed: reports it and leaves no partial file behind.
  outcome abandon(int err, bool reading, const data_block& block) {
    platform::close_file(fd);
    platform::remove_file(path);
    if (reading) {
      ctx.diag.could_not_read(block.archive().path, err);
    } else {
      ctx.diag.could_not_write(path, err);
    }
    return outcome::stop;
  }
};

// Copies bytes [from, to) of the block, where nothing is rewritten, from the
// archive to the output.
outcome copy_archive_range(const data_block& block, std::uint64_t from, std::uint64_t to, open_output& out) {
  const archive_source& archive = block.archive();
  std::uint64_t position = block.offset() + from;
  std::uint64_t left = to - from;
  if (out.ctx.kernel_copy && left > 0) {
    std::int64_t copied = platform::copy_range(archive.fd, position, out.fd, static_cast<std::size_t>(left));
    if (copied < 0) return out.abandon(errno, false, block);
    if (copied == 0) {
      out.ctx.kernel_copy = false;
    } else {
      return outcome::written;
    }
  }
  std::vector<unsigned char>& buffer = out.ctx.buffer;
  if (buffer.size() < copy_buffer_size) buffer.resize(copy_buffer_size);
  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::int64_t got = platform::read_at(archive.fd, buffer.data(), chunk, position);
    if (got < 0) return out.abandon(errno, true, block);
    if (static_cast<std::size_t>(got) != chunk) return out.abandon(EIO, true, block);
    if (!platform::write_all(out.fd, buffer.data(), chunk)) return out.abandon(errno, false, block);
    position += chunk;
    left -= chunk;
  }
  return outcome::written;
}

std::string join_host_path(std::span<const platform::host_string> components) {
  platform::host_string path;
  for (const auto& component : components) {
    if (!path.empty()) path += platform::host_separator;
    path += component;
  }
  return path;
}

}  // namespace

int data_block::read(std::uint32_t at, std::span<unsigned char> out) const {
  const std::uint32_t head_size = std::min(size_, kept_head_size);
  if (out.size() <= head_size && at <= head_size - out.size()) {
    if (!head_kept_) {
      std::int64_t got = platform::read_at(archive_->fd, head_.data(), head_size, offset_);
      if (got < 0) return errno;
      if (got != head_size) return EIO;
      head_kept_ = true;
    }
    std::memcpy(out.data(), head_.data() + at, out.size());
  } else {
    std::int64_t got = platform::read_at(archive_->fd, out.data(), out.size(), offset_ + at);
    if (got < 0) return errno;
    if (static_cast<std::size_t>(got) != out.size()) return EIO;
  }
  const std::uint64_t begin = at;
  const std::uint64_t end = begin + out.size();
  for (const rewritten_bytes& r : rewrites_) {
    for (std::uint64_t k = 0; k < r.bytes.size(); ++k) {
      const std::uint64_t p = r.at + k;
      if (p >= begin && p < end) out[static_cast<std::size_t>(p - begin)] = r.bytes[static_cast<std::size_t>(k)];
    }
  }
  return 0;
}

void data_block::rewrite(std::uint32_t at, const std::array<unsigned char, 4>& bytes) {
  rewrites_.push_back({at, bytes});
}

outcome write_output(block_view data, const std::string& entry_name, output_role role, output_context& ctx) {
  data_block& block = *data.block;
  bool repaired = false;
  if (data.size >= 4) {
    std::array<unsigned char, 4> head;
    if (int err = block.read(data.start, head)) return read_failed(block, err, ctx);
    if (starts_with(head, disguised_png_signature)) {
      block.rewrite(data.start, signature_bytes(png_signature));
      repaired = true;
    }
  }

  std::string suffix;
  if (role == output_role::second_image) {
    std::array<unsigned char, suffix_head_bytes> head;
    std::array<unsigned char, suffix_tail_bytes> tail;
    const std::uint32_t head_size = std::min(data.size, suffix_head_bytes);
    const std::uint32_t tail_size = std::min(data.size, suffix_tail_bytes);
    if (int err = block.read(data.start, {head.data(), head_size})) return read_failed(block, err, ctx);
    if (int err = block.read(data.start + (data.size - tail_size), {tail.data(), tail_size})) {
      return read_failed(block, err, ctx);
    }
    suffix = detect_suffix({head.data(), head_size}, {tail.data(), tail_size}, data.size);
  }

  const std::string name = output_name(entry_name, repaired, role, suffix);
  const output_path path = resolve_output_path(name);
  switch (path.result) {
    case output_path::verdict::parent_component:
      ctx.diag.skipped(ctx.entry_index, entry_name, "name has a .. component");
      return outcome::skipped;
    case output_path::verdict::no_file_name:
      ctx.diag.skipped(ctx.entry_index, entry_name,
                       name.empty() ? "name is empty" : "name does not end in a file name");
      return outcome::skipped;
    case output_path::verdict::ok:
      break;
  }

  std::vector<platform::host_string> components;
  components.reserve(path.components.size());
  for (std::string_view component : path.components) components.push_back(platform::host_component(component));
  const platform::host_string host_path = join_host_path(components);
  if (path.was_absolute) ctx.diag.renamed(ctx.entry_index, entry_name, host_path, "has an absolute name");

  make_directories(components, ctx);
  return write_file(host_path, data, ctx);
}

void make_directories(std::span<const platform::host_string> components, output_context& ctx) {
  platform::host_string prefix;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) prefix += platform::host_separator;
    prefix += components[i];
    // A directory asked for once needs no second call: the run never removes one.
    if (ctx.made_directories.insert(prefix).second) platform::make_directory(prefix);
  }
}

int open_or_exit(const platform::host_string& path, int flags, int mode, diagnostics& diag) {
  int fd = platform::open_file(path, flags, mode);
  if (fd == -1) diag.could_not_open(path, errno);
  return fd;
}

outcome write_file(const platform::host_string& path, block_view data, output_context& ctx) {
  int fd = open_or_exit(path, output_flags, output_mode, ctx.diag);
  if (fd == -1) return outcome::stop;
  open_output out{fd, path, ctx};
  const data_block& block = *data.block;

  // Rewritten bytes come from memory, the rest straight from the archive.
  const std::uint64_t end = std::uint64_t{data.start} + data.size;
  std::uint64_t position = data.start;
  while (position < end) {
    std::uint64_t next_rewrite = end;
    for (const auto& r : block.rewrites()) {
      const std::uint64_t r_end = std::uint64_t{r.at} + r.bytes.size();
      if (r_end > position && r.at < end) next_rewrite = std::min(next_rewrite, std::max<std::uint64_t>(r.at, position));
    }
    if (next_rewrite > position) {
      if (outcome o = copy_archive_range(block, position, next_rewrite, out); o != outcome::written) return o;
      position = next_rewrite;
      continue;
    }
    // Extend over every rewrite that touches the bytes from here on.
    std::uint64_t memory_end = position;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& r : block.rewrites()) {
        const std::uint64_t r_end = std::uint64_t{r.at} + r.bytes.size();
        if (r.at <= memory_end && r_end > memory_end) {
          memory_end = r_end;
          grew = true;
        }
      }
    }
    memory_end = std::min(memory_end, end);
    std::array<unsigned char, 16> bytes;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(memory_end - position, bytes.size()));
    if (int err = block.read(static_cast<std::uint32_t>(position), {bytes.data(), count})) {
      return out.abandon(err, true, block);
    }
    if (!platform::write_all(fd, bytes.data(), count)) return out.abandon(errno, false, block);
    position += count;
  }

  if (!platform::close_file(fd)) {
    const int err = errno;
    platform::remove_file(path);
    ctx.diag.could_not_write(path, err);
    return outcome::stop;
  }
  return outcome::written;
}

}  // namespace pelorin
