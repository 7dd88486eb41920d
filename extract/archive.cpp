#include "extract/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "extract/container.h"
#include "output/messages.h"
#include "output/write_plan.h"
#include "output/writer.h"
#include "platform/files.h"

namespace pelorin {
namespace {

constexpr int archive_flags = platform::rt_o_rdonly | platform::rt_o_binary;

// Reads the entry's name as the zeroed name buffer gives it: up to the first
// zero byte. Returns false when the entry is skipped or the run stops (both
// reported in the plan).
outcome read_entry_name(const archive_source& archive, const entry_record& record, output_context& ctx,
                        std::string& name) {
  if (!range_inside(record.name_offset, record.name_length, archive.size)) {
    ctx.plan.note(skipped_message(ctx.entry_index, std::nullopt, "name lies outside the archive"), true);
    return outcome::skipped;
  }
  // The name is the bytes up to the first zero among the first
  // name_buffer_size: a name of 4095 bytes and its zero fit the buffer; one
  // with no zero there does not.
  std::array<char, archive_layout::name_buffer_size> name_buffer;
  const std::uint32_t wanted = std::min(record.name_length, archive_layout::name_buffer_size);
  if (int err = platform::read_exact(archive.fd, name_buffer.data(), wanted, record.name_offset)) {
    ctx.plan.fail(could_not_read_message(archive.path, err));
    return outcome::stop;
  }
  const std::size_t length = ::strnlen(name_buffer.data(), wanted);
  if (length == archive_layout::name_buffer_size) {
    ctx.plan.note(skipped_message(ctx.entry_index, std::nullopt, "name is longer than 4095 bytes"), true);
    return outcome::skipped;
  }
  name.assign(name_buffer.data(), length);
  return outcome::written;
}

outcome extract_entry(const archive_source& archive, const entry_record& record, output_context& ctx) {
  std::string name;
  if (outcome o = read_entry_name(archive, record, ctx, name); o != outcome::written) return o;
  if (!range_inside(record.data_offset, record.data_length, archive.size)) {
    ctx.plan.note(skipped_message(ctx.entry_index, name, "data lies outside the archive"), true);
    return outcome::skipped;
  }

  data_block block(archive, record.data_offset, record.data_length);
  std::array<unsigned char, container_layout::header_size> header;
  if (record.data_length >= header.size()) {
    if (int err = block.read(0, header)) {
      ctx.plan.fail(could_not_read_message(archive.path, err));
      return outcome::stop;
    }
    if (is_image_container(header, block.size())) return split_container(block, header, name, ctx);
  }
  return write_output({&block, 0, block.size()}, name, output_role::first_image, ctx);
}

// Reads the header and the records of the entry table that lie inside the
// file. Returns false when there is nothing to walk (reported in the plan).
bool read_table(const archive_source& archive, output_context& ctx, std::vector<unsigned char>& table) {
  std::array<unsigned char, archive_layout::header_size> header;
  const std::int64_t got = platform::read_at(archive.fd, header.data(), header.size(), 0);
  if (got < 0) {
    ctx.plan.fail(could_not_read_message(archive.path, errno));
    return false;
  }
  if (static_cast<std::size_t>(got) < header.size()) {
    ctx.plan.note(archive_too_short_message(archive.path), true);
    return false;
  }

  // Only the records that lie wholly inside the file are used, so a huge
  // table length costs nothing.
  const std::uint32_t table_offset = load_u32le(header.data() + archive_layout::table_offset_at);
  const std::uint32_t table_length = load_u32le(header.data() + archive_layout::table_length_at);
  const std::uint64_t declared = table_length / archive_layout::record_size;
  const std::uint64_t room =
      table_offset <= archive.size ? (archive.size - table_offset) / archive_layout::record_size : 0;
  const std::uint64_t count = std::min(declared, room);
  if (count < declared) ctx.plan.note(table_past_end_message(archive.path, declared, count), true);

  table.resize(static_cast<std::size_t>(count * archive_layout::record_size));
  if (int err = platform::read_exact(archive.fd, table.data(), table.size(), table_offset)) {
    ctx.plan.fail(could_not_read_message(archive.path, err));
    return false;
  }
  return true;
}

// How many threads should write these entries: by their count and the bytes
// they hold.
unsigned threads_for(const std::vector<unsigned char>& table, std::uint64_t archive_size) {
  const std::size_t count = table.size() / archive_layout::record_size;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += std::min<std::uint64_t>(parse_entry_record(table.data() + i * archive_layout::record_size).data_length,
                                     archive_size);
  }
  return writer_threads(count, bytes);
}

}  // namespace

entry_record parse_entry_record(const unsigned char* record) {
  return {load_u32le(record + archive_layout::name_offset_at), load_u32le(record + archive_layout::name_length_at),
          load_u32le(record + archive_layout::data_offset_at), load_u32le(record + archive_layout::data_length_at)};
}

int extract_archive(const platform::host_string& archive_path, std::FILE* err) {
  archive_source archive;
  archive.path = archive_path;
  std::string failure;
  archive.fd = open_or_exit(archive_path, archive_flags, 0, failure);
  if (archive.fd == -1) {
    platform::write_message(err, failure);
    return exit_stopped;
  }
  struct closer {
    int fd;
    ~closer() { platform::close_file(fd); }
  } close_archive{archive.fd};

  output_context ctx;
  plan_writer writer(ctx.plan, archive, err);
  const std::int64_t size = platform::file_size(archive.fd);
  std::vector<unsigned char> table;
  if (size < 0) {
    ctx.plan.fail(could_not_read_message(archive_path, errno));
  } else {
    archive.size = static_cast<std::uint64_t>(size);
    if (read_table(archive, ctx, table)) {
      // The files are written while the walk goes on; this thread joins the
      // writers when the walk is done.
      writer.start_helpers(threads_for(table, archive.size) - 1);
      const std::size_t count = table.size() / archive_layout::record_size;
      for (std::size_t i = 0; i < count; ++i) {
        ctx.entry_index = static_cast<std::uint32_t>(i);
        const entry_record record = parse_entry_record(table.data() + i * archive_layout::record_size);
        if (extract_entry(archive, record, ctx) == outcome::stop) break;
      }
    }
  }
  ctx.plan.finish();
  if (!writer.finish()) return exit_stopped;
  return ctx.plan.damaged() ? exit_damaged : exit_ok;
}

}  // namespace pelorin
