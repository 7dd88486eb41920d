#include "modes/listing.h"

#include <charconv>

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
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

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
    append_printable_text(out, platform::to_utf8(o.path));
  }
  if (entry.outputs.empty()) {
    for (const std::string& reason : entry.skip_reasons) {
      out += '\t';
      append_printable_text(out, reason);
    }
  }
  out += '\n';
}

void append_listing_json(std::string& out, const entry_report& entry, const std::string& archive) {
  out += "{\"archive\":";
  out += archive;
  out += ",\"index\":";
  append_number(out, entry.index);
  if (entry.name_read) {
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
    append_json_string(out, platform::to_utf8(o.path));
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

std::string archive_json(const std::string& archive_name) {
  std::string out;
  append_json_string(out, printable_text(archive_name));
  return out;
}

listing_printer::listing_printer(reporter& say, bool json, const std::string& archive_name)
    : say_(say), json_(json) {
  if (json_) archive_json_ = archive_json(archive_name);
  lines_.reserve(printed_at + 64 * 1024);
}

void listing_printer::on_message(std::string message, bool damage) {
  damage_ += damage;
  messages_ += message;
}

void listing_printer::on_entry(const entry_report& entry) {
  if (json_) {
    append_listing_json(lines_, entry, archive_json_);
  } else {
    append_listing_line(lines_, entry);
  }
  if (!messages_.empty()) {
    print_lines();
    print_messages();
  } else if (lines_.size() >= printed_at) {
    print_lines();
  }
}

void listing_printer::on_stop(std::string message) {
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
  say_.report(damage_ ? event_kind::damaged : event_kind::note, messages_, damage_);
  std::fflush(say_.err());
  messages_.clear();
  damage_ = 0;
}

int listing_printer::finish() {
  print_lines();
  print_messages();
  if (stopped_) say_.report(event_kind::stopped, stop_);
  say_.flush();
  return stopped_ ? exit_stopped : exit_ok;
}

}  // namespace pelorin
