/*
 * Computes a keyed 64-bit hash: the key seeds four words, the input is folded into them eight
 * bytes at a time, and extra rounds mix them before they are joined.
 */
#include "base/siphash.h"

namespace pelorin {
namespace {

// SipHash adds modulo 2^64 on purpose; the build that checks for wrapped
// unsigned values is told so.
#if defined(__clang__)
#define PELORIN_WRAPS_ON_PURPOSE __attribute__((no_sanitize("unsigned-integer-overflow")))
#else
#define PELORIN_WRAPS_ON_PURPOSE
#endif

// `by` must lie in 1 to 63, as a shift by 64 is undefined.
constexpr std::uint64_t rotate_left(std::uint64_t x, int by) { return x << by | x >> (64 - by); }

struct state {
  std::uint64_t v0, v1, v2, v3;

  PELORIN_WRAPS_ON_PURPOSE void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Shifts make the result independent of host byte order and of p's alignment; n is at most 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t k = 0; k < n; ++k) out |= std::uint64_t{p[k]} << (8 * k);
  return out;
}

}  // namespace

std::uint64_t siphash24(const siphash_key& key, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  state s{key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du, key[0] ^ 0x6c7967656e657261u,
          key[1] ^ 0x7465646279746573u};
  const std::size_t whole = size - size % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le(bytes + at, 8));
  // Absorbed even when no bytes are left over: 11 bytes give one whole block, then three bytes
  // with 11 in the top byte.
  s.absorb(load_le(bytes + whole, size % 8) | std::uint64_t{static_cast<unsigned char>(size)} << 56);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace pelorin
