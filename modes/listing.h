// The lines of --list: one per entry, as text or as JSON.
#pragma once

#include <cstdio>
#include <string>

#include "plan/walk_consumer.h"
#include "status/reporter.h"

namespace pelorin {

// INDEX, data OFFSET and SIZE, KIND (plain, png, container, skipped), then
// each output path, or for a skipped entry the reason; tab-separated.
void append_listing_line(std::string& out, const entry_report& entry);

// The same as one JSON object on one line; `archive` is the archive's name
// as a JSON string already (archive_json).
void append_listing_json(std::string& out, const entry_report& entry, const std::string& archive);

// How a listing shows its entries: tab-separated lines for scripts, JSON
// Lines, or a table for people (-lv): a header, each entry's index, size
// in readable units, kind and files (or why it was skipped), then a line of
// totals.
enum class listing_style { lines, json, table };

// The table's header, one entry's row, and the totals' line.
void append_table_header(std::string& out);
void append_table_row(std::string& out, const entry_report& entry);
void append_table_totals(std::string& out, std::uint64_t entries, std::uint64_t files, std::uint64_t bytes);

// A size in readable units: "30 B", "2.3 KiB", "1.0 MiB".
std::string readable_size(std::uint64_t bytes);

// The archive's path (UTF-8) as the records' JSON string: shown as messages
// show it, what a terminal would not show as itself as \xNN.
std::string archive_json(const std::string& archive_name);

// A listing as the walk goes: it only decodes and prints. Each selected
// entry's line goes into one large buffer for `out`; the messages the walk
// gives before it are printed on `err` right after it (standard output
// first, for whoever reads both as one stream). Nothing is planned, and
// nothing of an entry is kept once its line is made.
class listing_printer : public walk_consumer {
 public:
  listing_printer(reporter& say, listing_style style, const std::string& archive_name);
  void on_table(std::uint64_t) override {}
  void on_message(std::string message, bool damage) override;
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override;
  void on_stop(std::string message) override;
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }

  // Prints what is left. Returns the exit status.
  int finish();

 private:
  void print_lines();
  void print_messages();

  reporter& say_;
  listing_style style_;
  std::uint64_t entries_ = 0, files_ = 0, bytes_ = 0;  // listed, for the table's totals
  std::string archive_json_;  // the archive's name as a JSON string
  std::string lines_;         // printed when large, or before a message
  std::string messages_;      // said since the last line
  std::uint64_t damage_ = 0;  // of them, the problems with the archive
  std::string stop_;          // what stopped the walk
  bool stopped_ = false;
};

}  // namespace pelorin
