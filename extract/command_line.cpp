#include "extract/command_line.h"

#include "extract/archive.h"
#include "output/messages.h"

namespace pelorin {

int run(int argc, const char* const* argv, std::FILE* err) {
  diagnostics diag(err);
  if (argc != 2) {
    diag.banner_and_usage(argc > 0 && argv[0] ? argv[0] : "pelorin");
    return exit_stopped;
  }
  return extract_archive(argv[1], diag);
}

}  // namespace pelorin
