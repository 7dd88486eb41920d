// SHA-256 (FIPS 180-4).
#pragma once

#include <array>
#include <string_view>

namespace pelorin {

using sha256_digest = std::array<unsigned char, 32>;

sha256_digest sha256(std::string_view bytes);

}  // namespace pelorin
