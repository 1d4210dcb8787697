/*
 * Checks how a memory policy turns a low base, an upper limit and two region orders into two arena
 * lists, and how it refuses bad input. One group of tests builds policies through the factory and
 * probes its bounds and order rules at their edges. Another fills a policy by hand and calls its
 * validation directly, and the last covers the helpers that name, parse and size a region.
 * Refusals are compared by full message text, so rewording a message breaks these tests.
 */
#include "nuv_compiler/memory_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace nuv_compiler {
namespace {

using ::testing::ElementsAre;
using R = Nuv21MemoryRegion;

const std::vector<R> kResidentOrder{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
const std::vector<R> kTransientOrder{R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};

// The expectation records a failure without leaving the function, so the return still has to
// handle a policy that was unexpectedly built: reading error() from a result that holds a value
// would be undefined.
std::string policy_error(std::uint32_t low_base, std::uint32_t limit,
                         const std::vector<R>& resident, const std::vector<R>& transient) {
  auto policy = MemoryPolicy::nuv21(low_base, limit, resident, transient);
  EXPECT_FALSE(policy.has_value());
  return policy ? std::string() : policy.error().message();
}

TEST(MemoryPolicy, Nuv21MapsEachRegionOrderToArenas) {
  auto policy = MemoryPolicy::nuv21(0x68000, 0xE8000, kResidentOrder, kTransientOrder);
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  // The arenas meet at 0x80000 and 0x88000, and the list keeps the order of the regions passed in,
  // which is not address order here.
  EXPECT_THAT(policy->resident,
              ElementsAre(MemoryArena{0x88000, 0xE8000}, MemoryArena{0x68000, 0x80000},
                          MemoryArena{0x80000, 0x88000}));
  EXPECT_THAT(policy->transient,
              ElementsAre(MemoryArena{0x68000, 0x80000}, MemoryArena{0x80000, 0x88000},
                          MemoryArena{0x88000, 0xE8000}));
  EXPECT_TRUE(policy->resident_headroom.empty());
  // An index past the end of the headroom list reads as zero instead of failing.
  EXPECT_EQ(policy->headroom(5), 0u);
  EXPECT_EQ(policy->resident[0].debug(), "MemoryArena { base: 557056, limit: 950272 }");
}

TEST(MemoryPolicy, Nuv21BoundsAreCheckedAtTheirEdges) {
  const std::string bounds = "SRAM allocation failed: invalid allocatable NUV21 SRAM bounds";
  // A low base of 0x80000 would leave the low arena empty, while 0x7FFFF below still leaves one
  // byte.
  EXPECT_EQ(policy_error(0x80000, 0xE8000, kResidentOrder, kTransientOrder), bounds);
  auto one_byte = MemoryPolicy::nuv21(0x7FFFF, 0xE8000, {R::OrdinaryLow}, {R::OrdinaryLow});
  ASSERT_TRUE(one_byte.has_value());
  EXPECT_THAT(one_byte->resident, ElementsAre(MemoryArena{0x7FFFF, 0x80000}));

  // The limit has to lie above 0x88000, or the high arena is empty, and 0xE8000 is the last value
  // accepted.
  EXPECT_EQ(policy_error(0x68000, 0x88000, kResidentOrder, kTransientOrder), bounds);
  EXPECT_EQ(policy_error(0x68000, 0xE8001, kResidentOrder, kTransientOrder), bounds);
  for (const std::uint32_t limit : {0x88001u, 0xA0000u, 0xE8000u}) {
    EXPECT_TRUE(MemoryPolicy::nuv21(0x68000, limit, kResidentOrder, kTransientOrder).has_value());
  }
}

TEST(MemoryPolicy, RegionOrdersMustBeNonEmptyAndDistinct) {
  const std::string bounds = "SRAM allocation failed: invalid allocatable NUV21 SRAM bounds";
  EXPECT_EQ(policy_error(0x68000, 0xE8000, {}, kTransientOrder), bounds);
  EXPECT_EQ(policy_error(0x68000, 0xE8000, kResidentOrder, {R::Interleaved, R::Interleaved}),
            bounds);
  // A single region is enough, whatever the other list holds.
  auto single = MemoryPolicy::nuv21(0x68000, 0xE8000, {R::OrdinaryHigh}, kTransientOrder);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->resident.size(), 1u);
  EXPECT_EQ(single->transient.size(), 3u);

  EXPECT_FALSE(unique_nuv21_regions(std::vector<R>{}));
  EXPECT_FALSE(
      unique_nuv21_regions(std::vector<R>{R::OrdinaryLow, R::OrdinaryHigh, R::OrdinaryLow}));
  EXPECT_TRUE(unique_nuv21_regions(kResidentOrder));
}

TEST(MemoryPolicy, ValidateRefusesEmptyListsAndEmptyArenas) {
  const std::string invalid = "SRAM allocation failed: invalid tile-memory policy";
  MemoryPolicy policy{.resident = {{0x88000, 0xE8000}}, .transient = {}};
  ASSERT_FALSE(policy.validate().has_value());
  EXPECT_EQ(policy.validate().error().message(), invalid);
  // One arena whose base equals its limit is enough to refuse the whole policy, even beside a
  // usable one.
  policy.transient = {{0x68000, 0x80000}, {0x80000, 0x80000}};
  ASSERT_FALSE(policy.validate().has_value());
  EXPECT_EQ(policy.validate().error().message(), invalid);
  policy.transient.pop_back();
  policy.resident_headroom = {1u << 31};  // headroom is not checked
  EXPECT_TRUE(policy.validate().has_value());
  EXPECT_EQ(policy.headroom(0), 1u << 31);
}

TEST(Nuv21MemoryRegion, NamesRoundTrip) {
  for (const R region : {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh}) {
    EXPECT_EQ(parse_nuv21_region(nuv21_region_name(region)), region);
  }
  EXPECT_EQ(nuv21_region_name(R::OrdinaryHigh), "ordinary-high");
  // Parsing is case-sensitive and reports an unknown name as an empty optional.
  EXPECT_EQ(parse_nuv21_region("Ordinary-High"), std::nullopt);
  EXPECT_EQ(nuv21_region_arena(R::OrdinaryHigh, 0x68000, 0xC0000), (MemoryArena{0x88000, 0xC0000}));
}

}  // namespace
}  // namespace nuv_compiler
