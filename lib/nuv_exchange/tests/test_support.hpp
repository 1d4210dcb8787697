#pragma once
// Shared helpers of the exchange encoding tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>

#include "nuv_exchange/error.hpp"

namespace nuv_exchange::testing {

// Asserts that `result` failed with `expected` and that its message reads `message` when given.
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

}  // namespace nuv_exchange::testing
