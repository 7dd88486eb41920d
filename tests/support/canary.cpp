// Run under Wine before the Windows tests: it must print its line, so that
// a Wine that cannot run this kind of executable fails loudly instead of
// finding no tests.
#include <cstdio>
#include <windows.h>

int main() {
  std::printf("canary ok, %d-bit, ANSI code page %u\n", static_cast<int>(sizeof(void*) * 8), GetACP());
  return 0;
}
