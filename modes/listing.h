// The lines of --list: one per entry, as text or as JSON.
#pragma once

#include <string>

#include "plan/planner.h"

namespace pelorin {

// INDEX, data OFFSET and SIZE, KIND (plain, png, container, skipped), then
// each output path, or for a skipped entry the reason; tab-separated.
std::string listing_line(const entry_report& entry);

// The same as one JSON object on one line.
std::string listing_json(const entry_report& entry, const std::string& archive);

}  // namespace pelorin
