#pragma once

#include <functional>

namespace pelorin::platform {

// Runs `work` on `count` threads, the calling one among them, and returns
// when all are done. Where the host will not start as many, fewer run it.
void run_on_threads(unsigned count, const std::function<void()>& work);

// The number of cores the process may use.
unsigned core_count();

}  // namespace pelorin::platform
