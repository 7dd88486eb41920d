// JSON text for the listing, written straight into its output buffer.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// Appends `text` as a JSON string, quotes included: '"', '\' and the
// control characters U+0000-U+001F escaped (\b \t \n \f \r, the others as
// \u00xx), and bytes that are not valid UTF-8 each replaced by U+FFFD (one
// for an invalid byte, or for the start of a character that breaks off,
// which then goes on at the byte that broke it), so that any bytes at all
// give valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pelorin
