#include "cli/command_line.h"

#include "cli/exit_status.h"
#include "cli/extract.h"

namespace pelorin {
namespace {

void print_banner_and_usage(std::FILE* out, const platform::host_string& program) {
  platform::write_message(out, "pelorin v1.1 by tolvar\n\n");
  platform::write_message(out, "usage: " + platform::to_utf8(program) + " <input.ykc|input.dat>\n");
}

}  // namespace

int run(const std::vector<platform::host_string>& args, std::FILE* err) {
  if (args.size() != 2) {
    print_banner_and_usage(err, args.empty() ? platform::host_string() : args[0]);
    return exit_stopped;
  }
  return extract_archive(args[1], err);
}

}  // namespace pelorin
