#include "cli/ending.h"

#include <string>

namespace pelorin {
namespace {

std::string count_of(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool console_made_for_this_run(unsigned attached_processes) { return attached_processes == 1; }

const char* press_enter_prompt() { return "Press Enter to close this window.\n"; }

std::string drop_summary(const run_totals& totals, const std::string& into, int status) {
  std::string text = count_of(totals.files, "file", "files") + " written into " + into + "\n";
  if (status != 0) {
    text += count_of(totals.problems, "problem", "problems") + ", reported above; exit status " +
            std::to_string(status) + "\n";
  }
  return text + press_enter_prompt();
}

void wait_for_enter(std::FILE* in) {
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
  }
}

}  // namespace pelorin
