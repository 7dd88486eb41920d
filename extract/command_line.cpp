/*
 * Takes exactly one argument, the archive to extract; any other count prints the usage and returns
 * 255.
 */
#include "extract/command_line.h"

#include "extract/archive.h"
#include "output/messages.h"

namespace pelorin {

int run(const std::vector<platform::host_string>& args, std::FILE* err) {
  if (args.size() != 2) {
    // args[0] exists only when args is not empty.
    print_banner_and_usage(err, args.empty() ? platform::host_string() : args[0]);
    return exit_stopped;
  }
  return extract_archive(args[1], err);
}

}  // namespace pelorin
