#pragma once
// Wall time, the count argument and the end of a benchmark on an error (the platform reads CPU time
// and memory), and the multiply most of them measure: the SigLIP patch embedding, 729 x 640 x 1152
// in 64 x 64 blocks with row block 13, on all 1472 tiles in the data window [0x88000, 0xE8000).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "nuv_compiler/gemm.hpp"

namespace nuv_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The value, or the end of the benchmark with `what` and the error's message.
template <class T, class E>
T value_or_exit(std::expected<T, E> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The count the first argument gives, `fallback` without one; below `minimum`, the end of the
// benchmark with the usage line (exit status 2).
inline long count_argument(int argc, char** argv, long fallback, long minimum, const char* usage) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : fallback;
  if (count < minimum) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return count;
}

inline nuv_compiler::BlockedGemmConfig patch_embedding_config(
    nuv_compiler::GemmDataType data_type = nuv_compiler::GemmDataType::f16()) {
  return {.rows = 729,
          .inner_dimension = 640,
          .columns = 1152,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 13,
          .tile_count = 1472,
          .data_base = nuv_exchange::kOrdinaryHighBase,
          .data_limit = nuv_exchange::kOrdinaryHighLimit,
          .data_type = data_type};
}

}  // namespace nuv_bench
