/*
 * Expands one 64-bit seed into four state words that each draw mixes and advances. Bounded draws
 * filter that same stream, so they may consume more than one step, and the process-wide source
 * holds a single generator seeded on first use.
 */
#include "platform/random.hpp"

#include <limits>
#include <random>

namespace nuv_platform {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) {
  // `k` must lie in 1 to 63: 0 would shift by 64, which is undefined.
  return (x << k) | (x >> (64 - k));
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  // Taken before s_[1] changes below.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t Rng::uniform_inclusive(std::uint64_t bound) {
  // Here `bound + 1` would wrap to 0 and the remainder would divide by zero.
  if (bound == std::numeric_limits<std::uint64_t>::max()) return next_u64();
  const std::uint64_t range = bound + 1;
  // Reject the top sliver that would favour small values.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::uint64_t draw = next_u64();
    // `limit` is a multiple of `range`. Scaled down to a maximum of 255 and a range of 10, it is
    // 250, and draws of 250 to 255 are retried.
    if (draw < limit) return draw % range;
  }
}

std::uint64_t process_random_u64() {
  static Rng rng = [] {
    std::random_device device;
    std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return Rng(seed);
  }();
  return rng.next_u64();
}

}  // namespace nuv_platform
