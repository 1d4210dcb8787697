#pragma once
// Shared helpers of the exchange encoding tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>

#include "nuv_exchange/error.hpp"
#include "nuv_exchange/instructions.hpp"

namespace nuv_exchange::testing {

// Asserts that `result` failed with exactly `expected`.
template <class T>
::testing::AssertionResult fails_with(const std::expected<T, ExchangeError>& result,
                                      const ExchangeError& expected) {
  if (result) return ::testing::AssertionFailure() << "succeeded, expected " << expected.debug();
  if (!(result.error() == expected)) {
    return ::testing::AssertionFailure()
           << "failed with " << result.error().debug() << ", expected " << expected.debug();
  }
  return ::testing::AssertionSuccess();
}

// Row words in the notation of the row tables: entry and return words, and sends and events with
// zero addresses and flags. The send words are spelled out here rather than taken from the
// encoders they check.
inline constexpr std::uint32_t E = kEntryWord;
inline constexpr std::uint32_t R = kReturnWord;
constexpr std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction) {
  return 0x78000000u | count_minus_one << 21 | direction;
}
constexpr std::uint32_t soff(std::uint32_t count_minus_one, std::uint32_t direction) {
  return send_off(count_minus_one, direction, 0);
}
constexpr std::uint32_t pic(std::uint32_t delay) {
  return delay_pic(delay, 0, 0);
}
constexpr std::uint32_t xpic(std::uint32_t delay, std::uint32_t mux) {
  return delay_xpic(delay, 0, mux);
}

}  // namespace nuv_exchange::testing
