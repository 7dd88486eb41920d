// The lines of --list: one per entry, as text or as JSON.
#pragma once

#include <cstdio>
#include <string>

#include "plan/walk_consumer.h"
#include "write/plan_writer.h"

namespace pelorin {

// INDEX, data OFFSET and SIZE, KIND (plain, png, container, skipped), then
// each output path, or for a skipped entry the reason; tab-separated.
std::string listing_line(const entry_report& entry);

// The same as one JSON object on one line.
std::string listing_json(const entry_report& entry, const std::string& archive);

// A listing as the walk goes: each selected entry's line on `out`, then its
// messages, printed by the writer, which writes nothing; nothing of the
// plan is kept.
class listing_printer : public plan_feed {
 public:
  listing_printer(output_plan& plan, plan_writer& writer, std::FILE* out, bool json, std::string archive_name)
      : plan_feed(plan), writer_(writer), out_(out), json_(json), archive_name_(std::move(archive_name)) {}
  bool wants_reports() const override { return true; }
  void on_entry(const entry_report& entry) override;

 private:
  plan_writer& writer_;
  std::FILE* out_;
  bool json_;
  std::string archive_name_;
};

}  // namespace pelorin
