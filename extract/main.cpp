#include <cstdio>

#include "extract/command_line.h"

int main(int argc, char** argv) { return pelorin::run(argc, argv, stderr); }
