#pragma once
// Driver tests run against a fresh simulated card, which must have seen no violation by the
// end of the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "card/simulated_card.hpp"
#include "card/testing/driver_results.hpp"
#include "nuv_driver/buffers.hpp"
#include "nuv_driver/device.hpp"

namespace nuv_driver::testing {

class CardTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(card.violations(), ::testing::IsEmpty()); }

  // The card's node, opened, and pinned memory on the card; the card's log starts afresh.
  Device open_device() { return made(Device::open("/dev/nuv0", card.system_calls())); }
  HostBuffer pinned_buffer(std::size_t size) {
    return made(HostBuffer::create(size, card.system_calls()));
  }

  nuv_card::SimulatedCard card;

 private:
  template <class T>
  T made(DriverResult<T> result) {
    T value = nuv_card::testing::made(std::move(result));
    card.clear_log();
    return value;
  }
};

// What a result shows the user: its error's text, or "ok".
template <class T>
std::string outcome(const DriverResult<T>& result) {
  return result ? "ok" : result.error().message();
}

}  // namespace nuv_driver::testing
