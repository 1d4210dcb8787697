/*
 * Checks the K350 logical-to-physical tile numbering, the range checks around it and the text of
 * exchange errors. The numbering is tested by sample values and then as a whole table, while the
 * bounds tests compare the returned error as well as the failure.
 */
#include "nuv_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nuv_exchange {
namespace {

TEST(Topology, K350SampleValues) {
  // The samples sit where the numbering turns: logical 44 is row 22 of block 0, and 46 starts
  // block 1, which runs its rows backwards, so it gets 22 * 64 + 1 = 1409.
  const std::pair<std::uint16_t, std::uint16_t> samples[] = {
      {0, 0},     {1, 2},     {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {48, 1345}, {91, 3}, {92, 4}, {93, 6},    {1470, 61}, {1471, 63}};
  const Topology topology = Topology::k350();
  for (auto [logical, physical] : samples) {
    EXPECT_EQ(k350_logical_to_physical(logical), physical) << logical;
    EXPECT_EQ(topology.physical(logical), physical) << logical;
  }
}

TEST(Topology, K350TableIsAPermutationOfThePhysicalIds) {
  const Topology topology = Topology::k350();
  ASSERT_EQ(topology.tile_count(), 1472u);
  // This is a copy, since the unsorted table is read again below. Once sorted, a duplicate or a
  // gap would leave some entry different from its index.
  auto ids = topology.logical_to_physical;
  std::sort(ids.begin(), ids.end());
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(ids[i], i);
  // Bits 11..15 stay clear and rows stay within 0..22.
  for (std::uint16_t id : topology.logical_to_physical) EXPECT_LE(id >> 6, 22);
}

TEST(Topology, OutOfRangeTileIsAnError) {
  const Topology topology = Topology::k350();
  auto result = topology.physical(1472);
  // Reading error() from a successful result is undefined, so the test must stop here if the
  // lookup succeeds.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeError::tile(1472));
  EXPECT_EQ(result.error().message(), "logical tile 1472 is out of range");
  EXPECT_EQ(result.error().debug(), "Tile(1472)");
  // A default-constructed topology has an empty table, so even tile 0 is out of range.
  EXPECT_FALSE(Topology{}.physical(0).has_value());
}

TEST(Topology, CountBounds) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  for (std::uint32_t bad : {0u, 4149u, 0xFFFFFFFFu}) {
    auto result = validate_count(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::count(bad));
  }
  // The loop above has already established that 4149 and 0 fail, so error() can be read directly.
  EXPECT_EQ(validate_count(4149).error().message(), "exchange count 4149 is outside 1..=4148");
  EXPECT_EQ(validate_count(0).error().message(), "exchange count 0 is outside 1..=4148");
}

// The two forms print an address differently: 0x5000A is hexadecimal in the message and decimal
// 327690 in the debug form.
TEST(ExchangeErrorText, EveryVariantMessageAndDebugForm) {
  struct Case {
    ExchangeError error;
    std::string_view message;
    std::string_view debug;
  };
  const Case cases[] = {
      {ExchangeError::tile(7), "logical tile 7 is out of range", "Tile(7)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x5000A), "tile address 0x5000a is not encodable", "Address(327690)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace nuv_exchange
