// Run under Wine before the Windows tests: it must print its line, so that
// a Wine that cannot run this kind of executable fails loudly instead of
// finding no tests. With --environment it prints what Wine was started with
// instead (WINEDEBUG and WINEPREFIX), as the tests and their discovery see it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--environment") == 0) {
    const char* debug = std::getenv("WINEDEBUG");
    const char* prefix = std::getenv("WINEPREFIX");
    std::printf("WINEDEBUG=%s WINEPREFIX=%s\n", debug ? debug : "(unset)", prefix ? prefix : "(unset)");
    return 0;
  }
  std::printf("canary ok, %d-bit, ANSI code page %u\n", static_cast<int>(sizeof(void*) * 8), GetACP());
  return 0;
}
