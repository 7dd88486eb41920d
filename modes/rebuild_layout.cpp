#include "modes/rebuild_run.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_builder.h"
#include "archive/container.h"
#include "archive/encode.h"
#include "archive/table_out.h"
#include "plan/messages.h"
#include "plan/rebuild_decision.h"
#include "plan/signatures.h"

namespace pelorin::rebuilding {
namespace {

// A changed file, open, and how to put it back.
struct replacement {
  platform::file file;
  host_string path;
  std::uint64_t size = 0;
  bool disguise = false;  // its PNG signature goes back to the disguised one
};

bool open_replacement(rebuild_run& run, const host_string& path, bool repaired, replacement& with) {
  with.path = path;
  int err = run.files.open(path, with.file);
  if (err == 0) err = with.file.size(with.size);
  if (err != 0) {
    run.stop(could_not_open_message(path, err));
    return false;
  }
  with.disguise = repaired && begins_with_png(with.file);
  return true;
}

// Appends a replacement's bytes, disguising its signature again.
void append_replacement(archive_builder& out, replacement& with) {
  out.append_file(with.file, with.path, with.size, with.disguise ? disguised_png_signature : std::string_view());
}

// Ranges of the base by offset and length, which the archive chooses:
// hashed with the run's key, so that none can be chosen to meet.
struct range_hash {
  std::size_t operator()(std::uint64_t range) const { return static_cast<std::size_t>(run_hash(&range, sizeof range)); }
};

struct layout {
  bool compact = false;
  // The base's bytes the new archive starts with (the append layout):
  // [0, kept_end).
  std::uint64_t kept_end = 0;
  // Ranges of the base copied once, by offset and length: entries that
  // share a range keep sharing it.
  std::unordered_map<std::uint64_t, std::uint32_t, range_hash> copied;
};

// Copies `length` bytes of the base at `offset` to the new archive, once
// for each range; returns where they are.
std::uint32_t copy_stored_once(rebuild_run& run, archive_builder& out, layout& l, std::uint32_t offset,
                               std::uint32_t length) {
  const std::uint64_t key = (std::uint64_t{offset} << 32) | length;
  if (auto it = l.copied.find(key); it != l.copied.end()) return it->second;
  if (!out.room_for(length)) return 0;
  const auto at = static_cast<std::uint32_t>(out.size());
  out.append_from(run.base.file, run.base.path, offset, length);
  l.copied.emplace(key, at);
  return at;
}

// Whether a range of the base must move so that what extraction reads of
// it stays: in the append layout, what covers the header's table fields or
// lies past the bytes kept.
bool must_move(const layout& l, std::uint64_t offset, std::uint64_t length) {
  if (l.compact) return true;
  const bool covers_fields = length > 0 && offset < table_fields_end && offset + length > table_fields_begin;
  return covers_fields || offset + length > l.kept_end;
}

// A base entry's stored name and data where the layout needs them.
void place_stored(rebuild_run& run, archive_builder& out, layout& l, record_out& record, bool data_too) {
  const std::uint64_t size = run.base.size;
  if (!range_inside(record.name_offset, record.name_length, size)) {
    record.name_outside = true;
  } else {
    // Kept whole, however long: extraction reads at most its first
    // name_buffer_size bytes, but the record says what was stored.
    if (must_move(l, record.name_offset, record.name_length)) {
      record.name_offset = copy_stored_once(run, out, l, record.name_offset, record.name_length);
    }
  }
  if (!data_too) return;
  if (!range_inside(record.data_offset, record.data_length, size)) {
    record.data_outside = true;
  } else if (must_move(l, record.data_offset, record.data_length)) {
    record.data_offset = copy_stored_once(run, out, l, record.data_offset, record.data_length);
  }
}

// Appends a container rebuilt from its base header and its images, each
// as extraction gives it: a changed image's file, an untouched one's
// stored bytes. An image that lies outside the entry stays outside.
// One image of a container being rebuilt.
struct container_part {
  bool inside = false;
  int output = -1;  // the report's output for the image
  std::optional<replacement> with;
  std::uint64_t length = 0;
};

// Where each image of the container lies and what replaces it, opening
// each changed image's file; the container's new size in `total`. False
// when the run must stop.
bool gather_images(rebuild_run& run, const entry_report& r, std::uint8_t decision,
                   const std::array<container_image, 2>& images, std::array<container_part, 2>& parts,
                   std::uint64_t& total) {
  static constexpr output_role roles[] = {output_role::first_image, output_role::second_image};
  total = container_layout::header_size;
  for (std::size_t j = 0; j < images.size(); ++j) {
    container_part& part = parts[j];
    part.inside = images[j].length != 0 && range_inside(images[j].offset, images[j].length, r.data_size);
    if (!part.inside) continue;
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      if (r.outputs[k].role == roles[j]) part.output = static_cast<int>(k);
    }
    part.length = images[j].length;
    if (part.output >= 0 && base_decision::changed_of(decision, static_cast<std::size_t>(part.output))) {
      const entry_report::output& o = r.outputs[static_cast<std::size_t>(part.output)];
      const host_string& file = run.file_of(r, static_cast<std::size_t>(part.output));
      part.with.emplace();
      if (!open_replacement(run, file, o.repaired, *part.with)) return false;
      part.length = part.with->size;
      run.packed(file);
    }
    total += part.length;
  }
  return true;
}

// Appends one untouched image as extraction gave it: what another image's
// repair rewrote in it stays rewritten; its own repair is undone again.
void append_stored_image(rebuild_run& run, archive_builder& out, const entry_report& r, const container_image& image,
                         const container_part& part) {
  const std::uint64_t offset = std::uint64_t{r.data_offset} + image.offset;
  if (part.output < 0) {
    out.append_from(run.base.file, run.base.path, offset, image.length);
    return;
  }
  const entry_report::output& o = r.outputs[static_cast<std::size_t>(part.output)];
  out.append_patched(run.base.file, run.base.path, offset, image.length, o.patches,
                     o.repaired ? disguised_png_signature : std::string_view());
}

bool append_container(rebuild_run& run, archive_builder& out, const entry_report& r, std::uint8_t decision,
                      record_out& record) {
  std::array<unsigned char, container_layout::header_size> header{};
  if (int err = read_exact(run.base, r.data_offset, header.data(), header.size())) {
    out.read_failed(run.base.path, err);
    return true;
  }
  const std::array<container_image, 2> images = container_images(header);
  std::array<container_part, 2> parts;
  std::uint64_t total = 0;
  if (!gather_images(run, r, decision, images, parts, total)) return false;
  if (!out.room_for(total)) return true;
  std::uint64_t at = header.size();
  for (std::size_t j = 0; j < images.size(); ++j) {
    if (parts[j].inside) {
      store_container_image(header, j, {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(parts[j].length)});
      at += parts[j].length;
    } else if (images[j].length != 0 && range_inside(images[j].offset, images[j].length, total)) {
      store_container_image(header, j, {offset_outside, images[j].length});
    }
  }
  record.data_offset = static_cast<std::uint32_t>(out.size());
  record.data_length = static_cast<std::uint32_t>(total);
  out.append(header.data(), header.size());
  for (std::size_t j = 0; j < images.size(); ++j) {
    if (!parts[j].inside) continue;
    if (parts[j].with) {
      append_replacement(out, *parts[j].with);
    } else {
      append_stored_image(run, out, r, images[j], parts[j]);
    }
  }
  return true;
}

// Lays out base entry `index` as decided; `replaced` is what the walk said
// of it, where it is replaced. False when the run must stop.
bool lay_out_entry(rebuild_run& run, archive_builder& out, layout& l, std::uint32_t index,
                   const entry_report* replaced) {
  const std::uint8_t decision = run.decisions[index];
  const base_decision::action what = base_decision::action_of(decision);
  if (what == base_decision::action::drop) return true;
  record_out record = stored_record(run.table, index);
  const bool replace = what == base_decision::action::replace && replaced != nullptr;
  place_stored(run, out, l, record, !replace);
  if (replace) {
    const entry_report& r = *replaced;
    if (r.kind == entry_report::entry_kind::container) {
      if (!append_container(run, out, r, decision, record)) return false;
    } else {
      const entry_report::output& o = r.outputs.front();
      const host_string& file = run.file_of(r, 0);
      replacement with;
      if (!open_replacement(run, file, o.repaired, with)) return false;
      // As Shift-JIS it is no longer than as UTF-8.
      if (out.room_for(with.size)) {
        record.data_offset = static_cast<std::uint32_t>(out.size());
        if (!std::binary_search(run.as_shift_jis.begin(), run.as_shift_jis.end(), r.index)) {
          record.data_length = static_cast<std::uint32_t>(with.size);
          append_replacement(out, with);
        } else {
          if (!append_as_shift_jis(out, with.file, with.path, with.size)) {
            run.stop(changed_while_packed_message(with.path));
            return false;
          }
          record.data_length = static_cast<std::uint32_t>(out.size() - record.data_offset);
        }
      }
      run.packed(file);
    }
  }
  out.records.push_back(record);
  return true;
}

// Appends a new entry's name and data, with its record. False when the run
// must stop.
bool append_new_entry(rebuild_run& run, archive_builder& out, const new_entry& entry) {
  replacement with;
  if (!open_replacement(run, entry.path, false, with)) return false;
  if (!out.room_for(entry.name.size() + 1 + with.size)) return true;
  record_out r = out.append_name(entry.name);
  r.data_offset = static_cast<std::uint32_t>(out.size());
  r.data_length = static_cast<std::uint32_t>(with.size);
  append_replacement(out, with);
  out.records.push_back(r);
  run.packed(entry.path);
  return true;
}

}  // namespace

bool table_is_last(const rebuild_run& run) {
  const std::uint64_t begin = run.base_table_offset;
  if (begin < archive_layout::header_size || begin + run.base_table_length != run.base.size) return false;
  const auto reaches_table = [&](std::uint64_t offset, std::uint64_t length) {
    if (!range_inside(offset, length, run.base.size)) return false;  // outside the base, and outside the new one
    return length > 0 ? offset + length > begin : offset > begin;
  };
  for (std::uint64_t i = 0; i < run.table.count(); ++i) {
    const entry_record r = run.table.record(i);
    if (reaches_table(r.name_offset, r.name_length) ||
        reaches_table(r.data_offset, r.data_length)) {
      return false;
    }
  }
  return true;
}

bool lay_out(rebuild_run& run, archive_builder& out) {
  layout l;
  l.compact = run.compact();
  out.records.reserve(static_cast<std::size_t>(run.table.count()) + run.added.size());
  if (!l.compact) {
    // What was copied while the files were compared.
    const std::uint64_t early = out.early_copy_size();
    if (early > 0) out.take_early_copy();
    if (!run.any_change) {
      // Nothing changed: a copy of the base is the new archive, byte for
      // byte, whatever its size.
      out.append_from(run.base.file, run.base.path, early, run.base.size - early);
      return true;
    }
    l.kept_end = table_is_last(run) ? run.base_table_offset : run.base.size;
    if (!out.room_for(l.kept_end - early)) return true;
    out.append_from(run.base.file, run.base.path, early, l.kept_end - early);
  } else {
    // The base's first bytes, before the table's fields, stay.
    std::array<unsigned char, table_fields_begin> leading{};
    if (run.has_base()) {
      if (int e = read_exact(run.base, 0, leading.data(), leading.size())) out.read_failed(run.base.path, e);
    }
    out.append_header(leading);
  }
  if (run.has_base()) {
    // In table order, with what the walk said of each entry replaced: the
    // others are their records.
    auto next = run.replaced.cbegin();
    for (std::uint64_t i = 0; i < run.table.count() && !out.failed(); ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      const entry_report* replaced = next != run.replaced.cend() && next->index == index ? &*next++ : nullptr;
      if (!lay_out_entry(run, out, l, index, replaced)) return false;
    }
  }
  std::uint64_t done = run.table.count();
  for (const new_entry& entry : run.added) {
    if (out.failed()) break;
    if (!append_new_entry(run, out, entry)) return false;
    if (run.progress) run.progress->advance(++done, entry.size);
  }
  return true;
}

std::uint64_t least_size(const rebuild_run& run) {
  layout l;
  l.compact = run.compact();
  std::uint64_t total = archive_layout::header_size;
  if (!l.compact) {
    l.kept_end = table_is_last(run) ? run.base_table_offset : run.base.size;
    total = l.kept_end;
  }
  std::uint64_t records = run.added.size();
  for (const new_entry& entry : run.added) total += entry.name.size() + 1;
  // Each range copied, by offset and length, sorted so that each counts
  // once: no table keyed by the archive's numbers.
  std::vector<std::uint64_t> copied;
  const auto copies = [&](std::uint32_t offset, std::uint32_t length) {
    if (range_inside(offset, length, run.base.size) && must_move(l, offset, length)) {
      copied.push_back(std::uint64_t{offset} << 32 | length);
    }
  };
  if (run.has_base()) {
    for (std::uint64_t i = 0; i < run.table.count(); ++i) {
      const base_decision::action what = base_decision::action_of(run.decisions[i]);
      if (what == base_decision::action::drop) continue;
      ++records;
      const entry_record r = run.table.record(i);
      copies(r.name_offset, r.name_length);
      if (what != base_decision::action::replace) copies(r.data_offset, r.data_length);
    }
  }
  std::sort(copied.begin(), copied.end());
  copied.erase(std::unique(copied.begin(), copied.end()), copied.end());
  for (const std::uint64_t range : copied) total += range & 0xFFFFFFFFu;
  return total + records * archive_layout::record_size;
}

}  // namespace pelorin::rebuilding
