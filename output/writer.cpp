/*
 * Turns one view of a block into a planned output, or into a note when the entry's name gives no
 * usable path. write_output() records the repair of a disguised PNG signature in the block, then
 * picks the suffix, resolves the name and adds the job. The repair must come first, because the
 * later reads and rewrites_within() take it from the block. No output is written here.
 */
#include "output/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/content_type.h"
#include "output/messages.h"
#include "output/signatures.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

bool starts_with(std::span<const unsigned char> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

std::array<unsigned char, 4> signature_bytes(std::string_view signature) {
  std::array<unsigned char, 4> bytes{};
  std::memcpy(bytes.data(), signature.data(), bytes.size());
  return bytes;
}

outcome read_failed(const data_block& block, int err, output_context& ctx) {
  ctx.plan.fail(could_not_read_message(block.archive().path, err));
  return outcome::stop;
}

}  // namespace

// The kept head stays as the archive has it and rewrites are laid over each result, so a rewrite
// made after the head was kept still shows. A range uses the head only when it fits entirely: in a
// block of 64 bytes or more, 4 bytes at 60 come from it and 4 bytes at 61 go to the archive.
int data_block::read(std::uint32_t at, std::span<unsigned char> out) const {
  const std::uint32_t head_size = std::min(size_, kept_head_size);
  if (out.size() <= head_size && at <= head_size - out.size()) {
    if (!head_kept_) {
      if (int err = platform::read_exact(archive_->fd, head_.data(), head_size, offset_)) return err;
      // Set only after a full read, so a failed one is tried again next time.
      head_kept_ = true;
    }
    std::memcpy(out.data(), head_.data() + at, out.size());
  } else if (int err = platform::read_exact(archive_->fd, out.data(), out.size(), offset_ + at)) {
    return err;
  }
  const std::uint64_t begin = at;
  const std::uint64_t end = begin + out.size();
  for (const rewrite_at& r : rewrites_) {
    // Byte by byte, because a range can cut a rewrite: reading from 2 with a rewrite at 0 takes
    // only its bytes 2 and 3, as out[0] and out[1].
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

// Clips each rewrite to the range: with start 100 and size 50, a rewrite at 98 gives at 0, count
// 2, copied from its third byte.
void data_block::rewrites_within(std::uint32_t start, std::uint32_t size, write_job& job) const {
  const std::uint64_t end = std::uint64_t{start} + size;
  for (const rewrite_at& r : rewrites_) {
    const std::uint64_t from = std::max<std::uint64_t>(r.at, start);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{r.at} + r.bytes.size(), end);
    if (from >= to || job.rewrite_count == job.rewrites.size()) continue;
    rewritten_bytes& out = job.rewrites[job.rewrite_count++];
    out.at = static_cast<std::uint32_t>(from - start);
    out.count = static_cast<std::uint32_t>(to - from);
    std::memcpy(out.bytes.data(), r.bytes.data() + (from - r.at), out.count);
  }
  // write_file() copies the gap before each rewrite as an unsigned difference, which would wrap if
  // they were out of order.
  std::sort(job.rewrites.begin(), job.rewrites.begin() + job.rewrite_count,
            [](const rewritten_bytes& a, const rewritten_bytes& b) { return a.at < b.at; });
}

outcome write_output(block_view data, const std::string& entry_name, output_role role, output_context& ctx) {
  data_block& block = *data.block;
  bool repaired = false;
  // A shorter view cannot hold the signature, and reading four bytes would run past its end.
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
      ctx.plan.note(skipped_message(ctx.entry_index, entry_name, "name has a .. component"), true);
      return outcome::skipped;
    case output_path::verdict::no_file_name:
      ctx.plan.note(skipped_message(ctx.entry_index, entry_name,
                                    name.empty() ? "name is empty" : "name does not end in a file name"),
                    true);
      return outcome::skipped;
    case output_path::verdict::ok:
      break;
  }

  write_job job;
  for (std::string_view component : path.components) {
    if (!job.path.empty()) job.path += platform::host_separator;
    job.path += platform::host_component(component);
  }
  // Noted before add_job(), so that it is printed ahead of this output and not the next.
  if (path.was_absolute) {
    ctx.plan.note(renamed_message(ctx.entry_index, entry_name, job.path, "has an absolute name"), false);
  }
  job.source = block.offset() + data.start;
  job.size = data.size;
  block.rewrites_within(data.start, data.size, job);
  ctx.plan.add_job(std::move(job));
  return outcome::written;
}

}  // namespace pelorin
