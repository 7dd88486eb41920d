#include "modes/listing.h"

#include <nlohmann/json.hpp>

#include "plan/messages.h"

namespace pelorin {
namespace {

const char* kind_name(entry_report::entry_kind kind) {
  switch (kind) {
    case entry_report::entry_kind::plain: return "plain";
    case entry_report::entry_kind::repaired_png: return "png";
    case entry_report::entry_kind::container: return "container";
    case entry_report::entry_kind::skipped: break;
  }
  return "skipped";
}

// What a message says after the entry it names ("...: name has a ..
// component").
std::string reason_of(const std::string& message) {
  const std::size_t at = message.rfind(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

std::string hex_of(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

std::string listing_line(const entry_report& entry) {
  std::string line = std::to_string(entry.index) + '\t' + std::to_string(entry.data_offset) + '\t' +
                     std::to_string(entry.data_size) + '\t' + kind_name(entry.kind);
  for (const entry_report::output& o : entry.outputs) line += '\t' + printable_text(platform::to_utf8(o.path));
  if (entry.outputs.empty()) {
    for (const std::string& problem : entry.problems) line += '\t' + printable_text(reason_of(problem));
  }
  return line + '\n';
}

std::string listing_json(const entry_report& entry, const std::string& archive) {
  nlohmann::ordered_json j;
  j["archive"] = archive;
  j["index"] = entry.index;
  if (entry.name_read) {
    j["name_hex"] = hex_of(entry.name);
    j["name"] = printable_entry_name(entry.name);
  } else {
    j["name_hex"] = nullptr;
    j["name"] = nullptr;
  }
  j["data_offset"] = entry.data_offset;
  j["data_size"] = entry.data_size;
  j["kind"] = kind_name(entry.kind);
  j["outputs"] = nlohmann::ordered_json::array();
  for (const entry_report::output& o : entry.outputs) {
    j["outputs"].push_back(
        {{"path", platform::to_utf8(o.path)}, {"offset", o.source}, {"size", o.size}, {"repaired", o.repaired}});
  }
  j["problems"] = entry.problems;
  // Invalid UTF-8 is replaced rather than thrown over.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

void listing_printer::on_entry(const entry_report& entry) {
  platform::write_message(out_, json_ ? listing_json(entry, archive_name_) : listing_line(entry));
  // Standard output goes first, for whoever reads both as one stream.
  if (plan_.let_out_messages()) std::fflush(out_);
  writer_.catch_up();
}

}  // namespace pelorin
