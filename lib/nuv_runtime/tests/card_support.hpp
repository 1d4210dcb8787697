#pragma once
// Runtime tests on a fresh simulated card, which must have seen no violation by the end of the
// test. A run there with scripted outputs proves plumbing, never numerics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "card/simulated_card.hpp"
#include "nuv_driver/device.hpp"

namespace nuv_runtime::testing {

class CardTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(card.violations(), ::testing::IsEmpty()); }

  // The card's node, opened; the card's log starts afresh.
  nuv_driver::Device open_device() {
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) {
      ADD_FAILURE() << device.error().message();
      std::abort();
    }
    card.clear_log();
    return std::move(*device);
  }

  nuv_card::SimulatedCard card;
};

}  // namespace nuv_runtime::testing
