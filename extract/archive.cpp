#include "extract/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "extract/container.h"
#include "output/writer.h"
#include "platform/files.h"

namespace pelorin {
namespace {

constexpr int archive_flags = platform::rt_o_rdonly | platform::rt_o_binary;

// Reads the entry's name as the zeroed name buffer gives it: up to the first
// zero byte. Returns false when the entry is skipped (reported) or the run
// stops (`stop` set).
bool read_entry_name(const archive_source& archive, const entry_record& record, std::uint32_t index,
                     diagnostics& diag, std::string& name, bool& stop) {
  if (!range_inside(record.name_offset, record.name_length, archive.size)) {
    diag.skipped(index, std::nullopt, "name lies outside the archive");
    return false;
  }
  std::array<char, archive_layout::name_buffer_size> name_buffer{};
  const std::uint32_t wanted = std::min(record.name_length, archive_layout::name_buffer_size - 1);
  const std::int64_t got = platform::read_at(archive.fd, name_buffer.data(), wanted, record.name_offset);
  if (got != wanted) {
    diag.could_not_read(archive.path, got < 0 ? errno : EIO);
    stop = true;
    return false;
  }
  const std::size_t length = ::strnlen(name_buffer.data(), wanted);
  if (length == wanted && record.name_length > wanted) {
    diag.skipped(index, std::nullopt, "name is longer than 4095 bytes");
    return false;
  }
  name.assign(name_buffer.data(), length);
  return true;
}

outcome extract_entry(const archive_source& archive, const entry_record& record, std::uint32_t index,
                      output_context& ctx) {
  ctx.entry_index = index;
  std::string name;
  bool stop = false;
  if (!read_entry_name(archive, record, index, ctx.diag, name, stop)) return stop ? outcome::stop : outcome::skipped;
  if (!range_inside(record.data_offset, record.data_length, archive.size)) {
    ctx.diag.skipped(index, name, "data lies outside the archive");
    return outcome::skipped;
  }

  data_block block(archive, record.data_offset, record.data_length);
  std::array<unsigned char, container_layout::header_size> header;
  if (record.data_length >= header.size()) {
    if (int err = block.read(0, header)) {
      ctx.diag.could_not_read(archive.path, err);
      return outcome::stop;
    }
    if (is_image_container(header, block.size())) return split_container(block, header, name, ctx);
  }
  return write_output({&block, 0, block.size()}, name, output_role::first_image, ctx);
}

}  // namespace

entry_record parse_entry_record(const unsigned char* record) {
  return {load_u32le(record + archive_layout::name_offset_at), load_u32le(record + archive_layout::name_length_at),
          load_u32le(record + archive_layout::data_offset_at), load_u32le(record + archive_layout::data_length_at)};
}

int extract_archive(const std::string& archive_path, diagnostics& diag) {
  archive_source archive;
  archive.path = archive_path;
  archive.fd = open_or_exit(archive_path, archive_flags, 0, diag);
  if (archive.fd == -1) return exit_stopped;

  struct closer {
    int fd;
    ~closer() { platform::close_file(fd); }
  } close_archive{archive.fd};

  const std::int64_t size = platform::file_size(archive.fd);
  if (size < 0) {
    diag.could_not_read(archive_path, errno);
    return exit_stopped;
  }
  archive.size = static_cast<std::uint64_t>(size);

  std::array<unsigned char, archive_layout::header_size> header;
  const std::int64_t got = platform::read_at(archive.fd, header.data(), header.size(), 0);
  if (got < 0) {
    diag.could_not_read(archive_path, errno);
    return exit_stopped;
  }
  if (static_cast<std::size_t>(got) < header.size()) {
    diag.archive_too_short(archive_path);
    return exit_damaged;
  }

  // Only the records that lie wholly inside the file are used, so a huge
  // table length costs nothing.
  const std::uint32_t table_offset = load_u32le(header.data() + archive_layout::table_offset_at);
  const std::uint32_t table_length = load_u32le(header.data() + archive_layout::table_length_at);
  const std::uint64_t declared = table_length / archive_layout::record_size;
  const std::uint64_t room = table_offset <= archive.size ? (archive.size - table_offset) / archive_layout::record_size : 0;
  const std::uint64_t count = std::min(declared, room);
  if (count < declared) diag.table_past_end(archive_path, declared, count);

  std::vector<unsigned char> table(static_cast<std::size_t>(count * archive_layout::record_size));
  const std::int64_t table_got = platform::read_at(archive.fd, table.data(), table.size(), table_offset);
  if (table_got < 0 || static_cast<std::size_t>(table_got) != table.size()) {
    diag.could_not_read(archive_path, table_got < 0 ? errno : EIO);
    return exit_stopped;
  }

  output_context ctx(diag);
  for (std::uint64_t i = 0; i < count; ++i) {
    const entry_record record = parse_entry_record(table.data() + i * archive_layout::record_size);
    if (extract_entry(archive, record, static_cast<std::uint32_t>(i), ctx) == outcome::stop) return exit_stopped;
  }
  return diag.damaged() ? exit_damaged : exit_ok;
}

}  // namespace pelorin
