/*
 * Formats the reports of a walk over an archive as tab-separated lines, JSON Lines or a table, and
 * prints them in large batches. The append functions only add text to a string, so they can be
 * used without the printer. The printer collects lines and messages in two buffers: an entry's
 * line is made first, then the messages that came before it follow it out. Finishing prints the
 * remainder, so it has to come after the walk's last call.
 */
#include "modes/listing.h"

#include <charconv>
#include <cstdio>
#include <iterator>

#include "base/hex.h"
#include "modes/json_text.h"
#include "plan/messages.h"
#include "status/exit_status.h"

namespace pelorin {
namespace {

// The lines are printed once they hold this much, in one call.
constexpr std::size_t printed_at = 1 << 20;

const char* kind_name(entry_report::entry_kind kind) {
  switch (kind) {
    case entry_report::entry_kind::plain: return "plain";
    case entry_report::entry_kind::repaired_png: return "png";
    case entry_report::entry_kind::container: return "container";
    case entry_report::entry_kind::skipped: break;
  }
  return "skipped";
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A path as UTF-8: where the host's names are bytes, the path itself, not
// a copy.
template <typename host_path>
std::string utf8_path(const host_path& path) {
  return platform::to_utf8(path);
}
// A plain function wins over the template on an exact match, so byte paths come back by reference.
// On a host with wide paths nothing calls it, hence the attribute.
[[maybe_unused]] const std::string& utf8_path(const std::string& path) { return path; }

void append_hex(std::string& out, std::string_view bytes) {
  out += '"';
  for (unsigned char b : bytes) append_hex_byte(out, b, false);
  out += '"';
}

}  // namespace

void append_listing_line(std::string& out, const entry_report& entry) {
  append_number(out, entry.index);
  out += '\t';
  append_number(out, entry.data_offset);
  out += '\t';
  append_number(out, entry.data_size);
  out += '\t';
  out += kind_name(entry.kind);
  for (const entry_report::output& o : entry.outputs) {
    out += '\t';
    append_printable_text(out, utf8_path(o.path));
  }
  if (entry.outputs.empty()) {
    // Reasons appear only where there are no outputs, since both take the same trailing fields and
    // a reader could not tell them apart.
    for (const std::string& reason : entry.skip_reasons) {
      out += '\t';
      append_printable_text(out, reason);
    }
  }
  out += '\n';
}

void append_listing_json(std::string& out, const entry_report& entry, const std::string& archive) {
  out += "{\"archive\":";
  // Goes in unquoted because it is a JSON string already, made once per archive instead of once
  // per entry.
  out += archive;
  out += ",\"index\":";
  append_number(out, entry.index);
  if (entry.name_read) {
    // The hex keeps the stored name's exact bytes, while the name beside it is a form for display.
    // An unread name gives null for both, which differs from an empty name.
    out += ",\"name_hex\":";
    append_hex(out, entry.name);
    out += ",\"name\":";
    append_json_string(out, printable_entry_name(entry.name));
  } else {
    out += ",\"name_hex\":null,\"name\":null";
  }
  out += ",\"data_offset\":";
  append_number(out, entry.data_offset);
  out += ",\"data_size\":";
  append_number(out, entry.data_size);
  out += ",\"kind\":\"";
  out += kind_name(entry.kind);
  out += "\",\"outputs\":[";
  for (std::size_t i = 0; i < entry.outputs.size(); ++i) {
    const entry_report::output& o = entry.outputs[i];
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    append_json_string(out, utf8_path(o.path));
    out += ",\"offset\":";
    append_number(out, o.source);
    out += ",\"size\":";
    append_number(out, o.size);
    out += o.repaired ? ",\"repaired\":true}" : ",\"repaired\":false}";
  }
  out += "],\"problems\":[";
  for (std::size_t i = 0; i < entry.problems.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, entry.problems[i]);
  }
  out += "]}\n";
}

// Below 1024 the count is exact. For 1048575 bytes the first division gives about 1023.999, which
// passes the limit, so the result is "1.0 MiB" and not "1024.0 KiB". TiB is the last unit, so 2^51
// bytes give "2048.0 TiB".
std::string readable_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // What would round to 1024.0 of one unit is 1.0 of the next.
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

namespace {

// Right-aligned in `width` columns (the text is ASCII).
void append_right(std::string& out, const std::string& text, std::size_t width) {
  // The test keeps the unsigned subtraction from wrapping. Text wider than its column is not cut;
  // it pushes the rest of the row to the right.
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}
void append_left(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}
// Shared by header, rows and totals so that they line up. "1023.9 KiB" fills the 10 columns of a
// size, and "container" the 9 of a kind.
constexpr std::size_t index_width = 5, size_width = 10, kind_width = 9;

}  // namespace

void append_table_header(std::string& out) {
  append_right(out, "Index", index_width);
  out += "  ";
  append_right(out, "Size", size_width);
  out += "  ";
  append_left(out, "Kind", kind_width);
  out += "  Files\n";
}

void append_table_row(std::string& out, const entry_report& entry) {
  append_right(out, std::to_string(entry.index), index_width);
  out += "  ";
  append_right(out, readable_size(entry.data_size), size_width);
  out += "  ";
  append_left(out, kind_name(entry.kind), kind_width);
  out += "  ";
  for (std::size_t i = 0; i < entry.outputs.size(); ++i) {
    if (i > 0) out += ", ";
    append_printable_text(out, utf8_path(entry.outputs[i].path));
  }
  if (entry.outputs.empty()) {
    for (std::size_t i = 0; i < entry.skip_reasons.size(); ++i) {
      if (i > 0) out += "; ";
      append_printable_text(out, entry.skip_reasons[i]);
    }
  }
  out += '\n';
}

void append_table_totals(std::string& out, std::uint64_t entries, std::uint64_t files, std::uint64_t bytes) {
  // Blanks stand in for the index and kind columns, so the total falls under Size and the counts
  // under Files.
  out.append(index_width, ' ');
  out += "  ";
  append_right(out, readable_size(bytes), size_width);
  out += "  ";
  out.append(kind_width, ' ');
  out += "  " + std::to_string(entries) + (entries == 1 ? " entry, " : " entries, ") + std::to_string(files) +
         (files == 1 ? " file\n" : " files\n");
}

std::string archive_json(const std::string& archive_name) {
  std::string out;
  // The text is made printable before it is quoted, so the backslash of a \xNN in it is doubled in
  // the JSON.
  append_json_string(out, printable_text(archive_name));
  return out;
}

listing_printer::listing_printer(reporter& say, listing_style style, const std::string& archive_name)
    : say_(say), style_(style) {
  if (style_ == listing_style::json) archive_json_ = archive_json(archive_name);
  // The room beyond the printing threshold lets the line that crosses it usually fit without the
  // buffer growing.
  lines_.reserve(printed_at + 64 * 1024);
  if (style_ == listing_style::table) append_table_header(lines_);
}

void listing_printer::on_message(std::string message, bool damage) {
  // Adds 1 for a damage message and 0 for a note.
  damage_ += damage;
  messages_ += message;
}

void listing_printer::on_entry(const entry_report& entry) {
  switch (style_) {
    case listing_style::json: append_listing_json(lines_, entry, archive_json_); break;
    case listing_style::lines: append_listing_line(lines_, entry); break;
    case listing_style::table:
      append_table_row(lines_, entry);
      ++entries_;
      files_ += entry.outputs.size();
      bytes_ += entry.data_size;
      break;
  }
  // The new line is already in the buffer here, so a waiting message forces it out early and then
  // follows it.
  if (!messages_.empty()) {
    print_lines();
    print_messages();
  } else if (lines_.size() >= printed_at) {
    print_lines();
  }
}

void listing_printer::on_stop(std::string message) {
  // Only kept here; finish() reports it after the lines and messages still waiting.
  stop_ = std::move(message);
  stopped_ = true;
}

void listing_printer::print_lines() {
  if (lines_.empty()) return;
  say_.print(lines_);
  lines_.clear();
}

void listing_printer::print_messages() {
  if (messages_.empty()) return;
  // Standard output goes first.
  std::fflush(say_.out());
  // Waiting messages go out as one report, so a single damage message among them marks the whole
  // batch as damaged, with the count of such messages passed along.
  say_.report(damage_ ? event_kind::damaged : event_kind::note, messages_, damage_);
  std::fflush(say_.err());
  messages_.clear();
  damage_ = 0;
}

int listing_printer::finish() {
  // A stopped walk gets no totals, as they would cover only the entries reached.
  if (style_ == listing_style::table && !stopped_) append_table_totals(lines_, entries_, files_, bytes_);
  print_lines();
  // Messages given after the last entry have no later line to follow, so they are printed here,
  // ahead of the reason for a stop.
  print_messages();
  if (stopped_) say_.report(event_kind::stopped, stop_);
  say_.flush();
  return stopped_ ? exit_stopped : exit_ok;
}

}  // namespace pelorin
