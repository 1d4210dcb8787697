#pragma once
// A small seeded 64-bit pseudo-random generator, and a process-wide source of default seeds.

#include <cstdint>

namespace nuv_platform {

// xoshiro256** seeded through splitmix64: any 64-bit seed, 0 included, gives a good stream.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next_u64();
  // Uniform in [0, bound], inclusive, without modulo bias.
  std::uint64_t uniform_inclusive(std::uint64_t bound);

 private:
  std::uint64_t s_[4];
};

// One unbounded 64-bit draw from a generator seeded once per process from the system.
std::uint64_t process_random_u64();

}  // namespace nuv_platform
