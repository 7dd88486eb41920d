// The exit statuses of a run.
#pragma once

namespace pelorin {

inline constexpr int exit_ok = 0;         // every entry was written
inline constexpr int exit_damaged = 1;    // the walk ended, but something was skipped or damaged
inline constexpr int exit_stopped = 255;  // the run stopped early

}  // namespace pelorin
