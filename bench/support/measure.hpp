#pragma once
// Wall and CPU time, the count argument and the end of a benchmark on an error, for every
// benchmark (the platform's process_usage.hpp reads CPU time and memory).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/process_usage.hpp"

namespace nuv_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's CPU seconds since `start`, a process_cpu_seconds() reading: on a shared machine
// other work does not count.
inline double cpu_seconds_since(double start) {
  return nuv_platform::process_cpu_seconds() - start;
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

}  // namespace nuv_bench
