/*
 * Words the end of a run whose window closes with it, and holds that window open. The functions
 * that make text only return it, so a caller has to print it before wait_for_enter blocks.
 */
#include "cli/ending.h"

#include <string>

#include "status/exit_status.h"

namespace pelorin {
namespace {

std::string count_of(std::uint64_t n, const char* one, const char* many) {
  // Only 1 takes the singular: 0 gives "0 files".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool console_made_for_this_run(unsigned attached_processes) { return attached_processes == 1; }

const char* press_enter_prompt() { return "Press Enter to close this window.\n"; }

const char* how_to_use_by_drop() {
  return "\nTo extract an archive (.ykc or .dat), drop it onto this program's icon:\n"
         "the window that opens says where its files went. Or give it on a command\n"
         "line: pelorin ARCHIVE (pelorin --help lists what else it does).\n";
}

std::string drop_summary(const run_totals& totals, const std::string& into, int status) {
  std::string text = count_of(totals.files, "file", "files") + " written into " + into + "\n";
  if (status == exit_damaged) {
    text += count_of(totals.problems, "problem", "problems") + ", see above; the rest was extracted\n";
  } else if (status != exit_ok) {
    // With 3 problems this says "the last problem above", with 1 just "the problem above".
    text += "The run stopped early, at the " + std::string(totals.problems > 1 ? "last " : "") +
            "problem above; what was written before it stays\n";
  }
  return text + press_enter_prompt();
}

void wait_for_enter(std::FILE* in) {
  // c is an int so that EOF stays apart from the byte 0xFF.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
  }
}

}  // namespace pelorin
