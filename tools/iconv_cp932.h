// The system's CP932 converter (iconv's "CP932"), one character at a time:
// for the program that writes the built-in table, and the test that checks
// it.
#pragma once

#include <cstddef>
#include <iconv.h>

namespace pelorin::tools {

class iconv_cp932 {
 public:
  iconv_cp932() : cd_(iconv_open("UTF-32LE", "CP932")) {}
  ~iconv_cp932() {
    if (ready()) iconv_close(cd_);
  }
  iconv_cp932(const iconv_cp932&) = delete;
  iconv_cp932& operator=(const iconv_cp932&) = delete;

  bool ready() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The code point of these bytes as one character, or 0.
  char32_t convert(const unsigned char* in, std::size_t size) const {
    char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t in_left = size;
    unsigned char out[8];
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t out_left = sizeof out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
        sizeof out - out_left != 4) {
      return 0;
    }
    return out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
  }

 private:
  iconv_t cd_;
};

}  // namespace pelorin::tools
