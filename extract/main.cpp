#include <cstdio>
#include <vector>

#include "extract/command_line.h"

// On Windows the command line is read as Unicode, so that any archive path opens.
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  return pelorin::run(std::vector<pelorin::platform::host_string>(argv, argv + argc), stderr);
}
