#include "extract/command_line.h"

#include "extract/archive.h"
#include "output/messages.h"

namespace pelorin {

int run(int argc, const char* const* argv, std::FILE* err) {
  if (argc != 2) {
    print_banner_and_usage(err, argc > 0 && argv[0] ? argv[0] : "pelorin");
    return exit_stopped;
  }
  return extract_archive(argv[1], err);
}

}  // namespace pelorin
