#pragma once
// Test support: the value of a driver call that the test needs to go on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "nuv_driver/device.hpp"

namespace nuv_card::testing {

// The result's value; a failure fails the test with the error's text and ends the process, as
// nothing after it could mean anything.
template <class T>
T made(nuv_driver::DriverResult<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
  return std::move(*result);
}

}  // namespace nuv_card::testing
