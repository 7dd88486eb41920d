// Small pictures that browsers and viewers decode, for the sample archive
// and the tests.
#pragma once

#include <string>

namespace pelorin::testing {

// An RGB gradient as a PNG, its pixels in stored (uncompressed) deflate
// blocks; width and height at least 2.
std::string make_png(unsigned width, unsigned height);

// A 24-bit BMP of a checkerboard.
std::string make_bmp(unsigned width, unsigned height);

}  // namespace pelorin::testing
