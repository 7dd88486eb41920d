#include "plan/planner.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/container.h"
#include "base/path_text.h"
#include "plan/after_edit.h"
#include "plan/content_type.h"
#include "plan/messages.h"
#include "plan/signatures.h"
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

// Reports a problem with the entry: to the consumer, and in its report.
void report_damage(planner_context& ctx, std::string message) {
  if (ctx.reports) ctx.report.problems.push_back(message.substr(0, message.size() - 1));
  ctx.consumer.on_message(std::move(message), true);
}

// Reports that the entry, or an output of it, is skipped, and why.
void report_skip(planner_context& ctx, std::optional<std::string_view> entry_name, std::string_view reason) {
  if (ctx.reports) ctx.report.skip_reasons.emplace_back(reason);
  report_damage(ctx, skipped_message(ctx.entry_index, entry_name, reason));
}

// The output path as the filter matches it: UTF-8, '/' between components.
std::string filter_path(const platform::host_string& host_path) {
  std::string path = platform::to_utf8(host_path);
  backslashes_to_slashes(path);
  return path;
}

// Whether the path passes the run's filter; the tally learns of it.
bool selects(const std::string& path, planner_context& ctx) {
  if (ctx.tally) ctx.tally->see(ctx.options.filter, path);
  return ctx.options.filter.selects(path);
}

// Whether an entry whose output path is not known passes the filter, by
// what its stored name would give.
bool selects_by_name(const std::string& name, planner_context& ctx) {
  if (ctx.options.filter.selects_everything()) return true;
  const output_path path = resolve_output_path(name);
  if (path.result != output_path::verdict::ok) {
    // No output path: the name itself, as the messages show it.
    std::string shown = printable_entry_name(name);
    backslashes_to_slashes(shown);
    return selects(shown, ctx);
  }
  std::string joined;
  for (std::string_view component : path.components) {
    if (!joined.empty()) joined += '/';
    joined += platform::to_utf8(host_component(component));
  }
  return selects(joined, ctx);
}

// A read of the archive failed: the run stops here.
plan_result read_failed(const archive_source& archive, int err, planner_context& ctx) {
  ctx.consumer.on_stop(could_not_read_message(archive.path, err));
  return plan_result::stopped;
}

// Plans a container's images in its place; `header` is its first
// container_layout::header_size bytes.
plan_result plan_container_images(data_block& block, std::span<const unsigned char> header,
                                  const std::string& entry_name, planner_context& ctx) {
  static constexpr output_role roles[] = {output_role::first_image, output_role::second_image};
  static constexpr const char* outside[] = {"first image lies outside the entry",
                                            "second image lies outside the entry"};
  const std::array<container_image, 2> images = container_images(header);
  plan_result result = plan_result::planned;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const container_image& image = images[i];
    if (image.length == 0) continue;
    if (!range_inside(image.offset, image.length, block.size())) {
      if (!selects_by_name(entry_name, ctx)) continue;
      ctx.selected = true;
      report_skip(ctx, entry_name, outside[i]);
      result = plan_result::skipped;
      continue;
    }
    // Each image gets the entry name afresh: renaming the first does not
    // reach the second. The second sees what the first rewrote in the block.
    const plan_result r = plan_output({&block, image.offset, image.length}, entry_name, roles[i], ctx);
    if (r == plan_result::stopped) return r;
    if (r == plan_result::not_selected) continue;
    if (r == plan_result::skipped) result = r;
  }
  return result;
}

plan_result plan_entry(archive_reader& reader, const entry_record& record, planner_context& ctx) {
  const archive_source& archive = reader.archive();
  std::string& name = ctx.entry_name;
  name_status status;
  if (int err = read_entry_name(reader, record, name, status)) return read_failed(archive, err, ctx);
  if (status != name_status::read) {
    if (!ctx.options.filter.selects_unnamed()) return plan_result::not_selected;
    ctx.selected = true;
    report_skip(ctx, std::nullopt,
                status == name_status::too_long ? "name is longer than 4095 bytes" : "name lies outside the archive");
    return plan_result::skipped;
  }
  if (ctx.reports) {
    ctx.report.name_read = true;
    ctx.report.name = name;
  }
  if (!range_inside(record.data_offset, record.data_length, archive.size)) {
    if (!selects_by_name(name, ctx)) return plan_result::not_selected;
    ctx.selected = true;
    report_skip(ctx, name, "data lies outside the archive");
    return plan_result::skipped;
  }

  data_block block(reader, record.data_offset, record.data_length);
  std::array<unsigned char, container_layout::header_size> header;
  if (record.data_length >= header.size() && !ctx.options.raw) {
    if (int err = block.read(0, header)) return read_failed(archive, err, ctx);
    if (is_image_container(header, block.size())) {
      ctx.report.kind = entry_report::entry_kind::container;
      return plan_container_images(block, header, name, ctx);
    }
  }
  return plan_output({&block, 0, block.size()}, name, output_role::first_image, ctx);
}

// Starts the report of the entry afresh, with the room of the last one's
// strings and lists kept.
void start_report(planner_context& ctx, const entry_record& record) {
  entry_report& report = ctx.report;
  for (entry_report::output& o : report.outputs) ctx.spare_paths.push_back(std::move(o.path));
  report.outputs.clear();
  report.problems.clear();
  report.skip_reasons.clear();
  report.name.clear();
  report.name_read = false;
  report.kind = entry_report::entry_kind::skipped;
  report.index = ctx.entry_index;
  report.data_offset = record.data_offset;
  report.data_size = record.data_length;
}

}  // namespace

void walk_archive(const archive_source& archive, const entry_table& table, walk_consumer& consumer,
                  const plan_options& options, pattern_tally* tally) {
  archive_reader reader(archive);
  walk_archive(reader, table, consumer, options, tally);
}

void walk_archive(archive_reader& reader, const entry_table& table, walk_consumer& consumer,
                  const plan_options& options, pattern_tally* tally) {
  planner_context ctx(consumer);
  ctx.options = options;
  ctx.tally = tally;
  plan_archive(reader, table, ctx);
}

void plan_archive(const archive_source& archive, const entry_table& table, planner_context& ctx) {
  archive_reader reader(archive);
  plan_archive(reader, table, ctx);
}

namespace {

// The table's own messages, before its first entry. False where there is
// no table to walk.
bool report_table(const archive_source& archive, const entry_table& table, planner_context& ctx) {
  if (table.too_short) {
    ctx.consumer.on_message(archive_too_short_message(archive.path), true);
    return false;
  }
  if (table.count() < table.declared) {
    // A table wholly outside the file is one problem, with a hint after it:
    // an archive cut short, where the header is sound, or else a file that
    // may be of another kind.
    std::string message = table_past_end_message(archive.path, table.declared, table.count());
    if (table.outside) {
      message += table.sound_header ? cut_short_message(archive.path) : not_this_kind_message(archive.path);
    }
    ctx.consumer.on_message(std::move(message), true);
  }
  ctx.consumer.on_table(table.count());
  return true;
}

// Walks entry `i`, whose record is `record`. False where the walk stops.
inline bool walk_entry_record(archive_reader& reader, std::uint64_t i, const entry_record& record,
                              planner_context& ctx) {
  ctx.entry_index = static_cast<std::uint32_t>(i);
  if (ctx.reports) start_report(ctx, record);
  ctx.selected = ctx.options.filter.selects_everything();
  const plan_result result = plan_entry(reader, record, ctx);
  if (result == plan_result::stopped) return false;
  if (ctx.reports && ctx.selected) {
    if (ctx.report.outputs.empty() && ctx.report.kind != entry_report::entry_kind::container) {
      ctx.report.kind = entry_report::entry_kind::skipped;
    }
    ctx.consumer.on_entry(ctx.report);
  }
  return true;
}

}  // namespace

void plan_archive(archive_reader& reader, const entry_table& table, planner_context& ctx) {
  if (!report_table(reader.archive(), table, ctx)) return;
  if (!table.records_read) {
    archive_walk walk(reader, table, ctx);
    walk.skip_table_messages();
    while (walk.next()) {
    }
    return;
  }
  for (std::uint64_t i = 0; i < table.count(); ++i) {
    if (!walk_entry_record(reader, i, table.record(i), ctx)) return;
  }
}

archive_walk::archive_walk(archive_reader& reader, const entry_table& table, walk_consumer& consumer,
                           const plan_options& options, pattern_tally* tally)
    : reader_(reader), table_(table), own_(std::in_place, consumer), ctx_(*own_) {
  ctx_.options = options;
  ctx_.tally = tally;
}

archive_walk::archive_walk(archive_reader& reader, const entry_table& table, planner_context& ctx)
    : reader_(reader), table_(table), ctx_(ctx) {}

bool archive_walk::record(std::uint64_t i, entry_record& out) {
  if (table_.records_read) {
    out = table_.record(i);
    return true;
  }
  // A piece of 64 KiB of records at a time.
  constexpr std::uint64_t piece_records = 64 * 1024 / archive_layout::record_size;
  if (i < piece_first_ || i - piece_first_ >= piece_count_) {
    const std::uint64_t count = alone_ ? 1 : std::min(piece_records, table_.count() - i);
    piece_.resize(static_cast<std::size_t>(count * archive_layout::record_size));
    piece_first_ = i;
    piece_count_ = count;
    if (int err = read_exact(reader_.archive(), table_.offset + i * archive_layout::record_size, piece_.data(),
                             piece_.size())) {
      piece_count_ = 0;
      read_failed(reader_.archive(), err, ctx_);
      return false;
    }
  }
  out = parse_entry_record(piece_.data() + (i - piece_first_) * archive_layout::record_size);
  return true;
}

void archive_walk::walk_entry(std::uint64_t i) {
  started_ = alone_ = true;
  over_ = false;
  next_ = i;
  next();
}

bool archive_walk::next() {
  if (over_) return false;
  if (!started_) {
    started_ = true;
    if (!report_table(reader_.archive(), table_, ctx_)) {
      over_ = true;
      return false;
    }
  }
  if (next_ >= table_.count()) {
    over_ = true;
    return false;
  }
  const std::uint64_t i = next_++;
  entry_record record;
  if (!table_.records_read && i >= piece_first_ && i - piece_first_ < piece_count_) {
    record = parse_entry_record(piece_.data() + (i - piece_first_) * archive_layout::record_size);
  } else if (!this->record(i, record)) {
    over_ = stopped_ = true;
    return false;
  }
  if (!walk_entry_record(reader_, i, record, ctx_)) {
    over_ = stopped_ = true;
    return false;
  }
  if (alone_) over_ = true;
  return true;
}

namespace {

// Puts back a disguised PNG signature at the start of the block. Returns
// the read's error, or 0; `repaired` says whether there was one.
int repair_signature(block_view data, const planner_context& ctx, bool& repaired) {
  repaired = false;
  if (data.size < 4 || ctx.options.raw) return 0;
  std::array<unsigned char, 4> head;
  if (int err = data.block->read(data.start, head)) return err;
  if (starts_with(head, disguised_png_signature)) {
    data.block->rewrite(data.start, signature_bytes(png_signature));
    repaired = true;
  }
  return 0;
}

// The suffix of a container's second image, by its first and last bytes.
// Returns the read's error, or 0.
int second_image_suffix(block_view data, std::string& suffix) {
  std::array<unsigned char, suffix_head_bytes> head;
  std::array<unsigned char, suffix_tail_bytes> tail;
  const std::uint32_t head_size = std::min(data.size, suffix_head_bytes);
  const std::uint32_t tail_size = std::min(data.size, suffix_tail_bytes);
  if (int err = data.block->read(data.start, {head.data(), head_size})) return err;
  if (int err = data.block->read(data.start + (data.size - tail_size), {tail.data(), tail_size})) return err;
  suffix = detect_suffix({head.data(), head_size}, {tail.data(), tail_size}, data.size);
  return 0;
}

// A string for the next path of a report: one the last report had, where
// there is one.
platform::host_string spare_path(planner_context& ctx) {
  if (ctx.spare_paths.empty()) return {};
  platform::host_string path = std::move(ctx.spare_paths.back());
  ctx.spare_paths.pop_back();
  return path;
}

// Hands the output to the consumer, and to the entry's report; without a
// job for the consumer, the path is in ctx.path_text.
void hand_on(write_job job, block_view data, bool repaired, output_role role, planner_context& ctx) {
  const data_block& block = *data.block;
  if (ctx.reports) {
    platform::host_string path;
    if (ctx.outputs) {
      path = job.path;
    } else {
      path = std::move(ctx.path_text);
      ctx.path_text = spare_path(ctx);
    }
    ctx.report.outputs.push_back({std::move(path), block.offset() + data.start, data.size, repaired,
                                  block.patches_within(data.start, data.size), role});
    if (role == output_role::first_image && ctx.report.kind != entry_report::entry_kind::container) {
      ctx.report.kind = repaired ? entry_report::entry_kind::repaired_png : entry_report::entry_kind::plain;
    }
  }
  if (!ctx.outputs) return;
  job.source = block.offset() + data.start;
  job.size = data.size;
  job.patches = block.patches_within(data.start, data.size);
  job.entry_index = ctx.entry_index;
  ctx.consumer.on_output(std::move(job));
}

}  // namespace

plan_result plan_output(block_view data, const std::string& entry_name, output_role role, planner_context& ctx) {
  const archive_source& archive = data.block->archive();
  bool repaired = false;
  if (int err = repair_signature(data, ctx, repaired)) return read_failed(archive, err, ctx);
  std::string suffix;
  if (role == output_role::second_image) {
    if (int err = second_image_suffix(data, suffix)) return read_failed(archive, err, ctx);
  }

  std::string& name = ctx.output_name;
  output_name(entry_name, repaired, role, suffix, name);
  output_path& path = ctx.path;
  resolve_output_path(name, path);
  if (path.result != output_path::verdict::ok) {
    if (!selects_by_name(entry_name, ctx)) return plan_result::not_selected;
    ctx.selected = true;
    report_skip(ctx, entry_name,
                path.result == output_path::verdict::parent_component ? "name has a .. component"
                : name.empty()                                        ? "name is empty"
                                                                      : "name does not end in a file name");
    return plan_result::skipped;
  }

  write_job job;
  // The path as the host spells it: the job's own, or where no job is
  // handed on, a string the walk keeps.
  platform::host_string& text = ctx.outputs ? job.path : ctx.path_text;
  text.clear();
  const bool filtered = !ctx.options.filter.selects_everything();
  if (ctx.names || ctx.reports || filtered || path.was_absolute) {
    text.reserve(name.size() + 16);  // as stored, with room for a few escapes
    append_host_path(text, path);
  }
  if (filtered && !selects(filter_path(text), ctx)) {
    return plan_result::not_selected;
  }
  ctx.selected = true;
  if (path.was_absolute) {
    std::string message = renamed_message(ctx.entry_index, entry_name, text, "has an absolute name");
    if (ctx.reports) ctx.report.problems.push_back(message.substr(0, message.size() - 1));
    ctx.consumer.on_message(std::move(message), false);
  }
  if (ctx.outputs && ctx.names) job.entry_name = entry_name;
  hand_on(std::move(job), data, repaired, role, ctx);
  return plan_result::planned;
}

}  // namespace pelorin
