/*
 * Checks that the writers which copy bytes to a device address accept a range that ends exactly at
 * its buffer's end and refuse one that leaves it, by comparing error texts and the bytes written.
 */
#include "nuv_runtime/packaging/region_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host_test_support.hpp"

namespace nuv_runtime {
namespace {

using testing::fails_with;

TEST(RegionBytes, WritersStayInsideTheirBuffers) {
  std::vector<std::uint8_t> region(16);
  const std::vector<std::uint8_t> four{1, 2, 3, 4};
  EXPECT_TRUE(fails_with(write_region_bytes(region, 0x60000, 0x5FFFC, four),
                         "static data address precedes its region"));
  // The four bytes would end at 0x60011, one past the region's end at 0x60010.
  EXPECT_TRUE(fails_with(write_region_bytes(region, 0x60000, 0x6000D, four),
                         "static plan exceeds reserved plan region"));
  // Adding four to this address passes the 32-bit limit.
  EXPECT_TRUE(
      fails_with(write_region_bytes(region, 0, 0xFFFFFFFE, four), "static plan range overflow"));
  ASSERT_TRUE(write_region_bytes(region, 0x60000, 0x6000C, four).has_value());
  EXPECT_EQ(std::vector(region.begin() + 12, region.end()), four);

  std::vector<HostRegion> regions{{0x60000, std::vector<std::uint8_t>(8)},
                                  {0x60010, std::vector<std::uint8_t>(8)}};
  // Starts inside the first region but ends at 0x6000A, past its end at 0x60008; the gap between
  // regions cannot be written.
  EXPECT_TRUE(fails_with(write_sparse_region_bytes(regions, 0x60006, four),
                         "static data object is outside its packed regions"));
  EXPECT_TRUE(fails_with(write_sparse_region_bytes(regions, 0x6001C, std::vector<std::uint8_t>(8)),
                         "static data object is outside its packed regions"));
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60014, four).has_value());
  EXPECT_EQ(regions[1].bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));

  std::vector<std::uint8_t> plan_region(8);
  EXPECT_TRUE(fails_with(write_plan_bytes(plan_region, 0x57FFC, four),
                         "static data address precedes its region"));
  ASSERT_TRUE(write_plan_bytes(plan_region, 0x58004, four).has_value());
  // Words are stored with the low byte first.
  EXPECT_EQ(words_to_bytes(std::vector<std::uint32_t>{0x04030201}), four);
}

}  // namespace
}  // namespace nuv_runtime
