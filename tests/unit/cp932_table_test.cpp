// The CP932 table the program carries agrees with the system's own
// converter, wherever there is one: iconv's "CP932", or Windows' code page
// 932.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/host_name.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "tools/iconv_cp932.h"
#endif

namespace pelorin {
namespace {

// The system's converter, one character at a time: its code point, or 0.
#if defined(_WIN32)
class system_converter {
 public:
  bool ready() const { return true; }
  char32_t convert(const unsigned char* in, std::size_t size) const {
    wchar_t out[4];
    const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(in),
                                      static_cast<int>(size), out, 4);
    return n == 1 ? static_cast<char32_t>(out[0]) : 0;
  }
};
#else
using system_converter = tools::iconv_cp932;
#endif

TEST(Cp932Table, AgreesWithTheSystemConverter) {
  const system_converter converter;
  if (!converter.ready()) GTEST_SKIP() << "this system has no CP932 converter";
  int compared = 0;
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    const unsigned char in[1] = {static_cast<unsigned char>(b)};
    const platform::cp932_char c = platform::decode_cp932(in, 1);
    // 0x80, 0xA0 and 0xFD to 0xFF are no characters, whatever a converter
    // makes of them.
    const bool never = b == 0x80 || b == 0xA0 || b >= 0xFD;
    const char32_t expected = never ? 0 : converter.convert(in, 1);
    EXPECT_EQ(c.length == 1 ? c.code : 0, expected) << std::hex << b;
    // 0x7F included: it is no trail byte.
    for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
      const unsigned char pair[2] = {static_cast<unsigned char>(b), static_cast<unsigned char>(trail)};
      const platform::cp932_char p = platform::decode_cp932(pair, 2);
      const char32_t want = never ? 0 : converter.convert(pair, 2);
      EXPECT_EQ(p.length == 2 ? p.code : 0, want) << std::hex << b << " " << trail;
      ++compared;
    }
  }
  EXPECT_GT(compared, 15000);
}

}  // namespace
}  // namespace pelorin
