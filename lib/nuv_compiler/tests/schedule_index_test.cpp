#include "nuv_compiler/detail/schedule_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace nuv_compiler {
namespace {

// What ScheduleIndex::bytes_in_arenas must give: the sum over every allocation of the tile.
std::uint64_t summed(const Schedule& schedule, std::uint16_t tile, PhaseIndex before,
                     std::span<const MemoryArena> arenas) {
  std::uint64_t sum = 0;
  for (const Allocation& a : schedule.allocations) {
    const bool inside = std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
      return arena.base <= a.address && a.address < arena.limit;
    });
    if (a.tile == tile && inside && a.live_from < before && a.live_until > 0) sum += a.size;
  }
  return sum;
}

// The kept sums follow the schedule as it grows, as lifetimes change in place and as the asked
// arenas or phase change.
TEST(ScheduleIndex, BytesInArenasFollowGrowthAndLifetimeEdits) {
  Schedule schedule{.tile_count = 2};
  const std::vector<MemoryArena> high = {{0x90000, 0xA0000}};
  const std::vector<MemoryArena> both = {{0x80000, 0x88000}, {0x90000, 0xA0000}};
  const auto add = [&](std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       PhaseIndex from, PhaseIndex until) {
    schedule.allocations.push_back({.tensor = schedule.allocations.size() + 1,
                                    .tile = tile,
                                    .address = address,
                                    .size = size,
                                    .live_from = from,
                                    .live_until = until});
  };
  const auto expect_sums = [&](std::span<const MemoryArena> arenas, const char* step) {
    const PhaseIndex before = schedule.phases.size() + 1;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      EXPECT_EQ(ScheduleIndex::current(schedule).bytes_in_arenas(schedule, tile, before, arenas),
                summed(schedule, tile, before, arenas))
          << step << ", tile " << tile;
    }
  };

  add(0, 0x90000, 0x100, 0, kOpenEnd);
  add(0, 0x80000, 0x200, 0, kOpenEnd);  // outside `high`
  add(1, 0x90000, 0x40, 0, 0);          // ends at program start: never counts
  add(0, 0x98000, 0x80, 3, 4);          // starts after the asked phase: counts once it comes
  expect_sums(high, "first");

  schedule.push_compute({});
  schedule.push_compute({});
  add(1, 0x9F000, 0x10, 1, 2);
  expect_sums(high, "grown");
  schedule.push_compute({});
  expect_sums(high, "late start reached");

  // Lifetime edits through the index: one stops counting, one starts.
  schedule.allocations[0].live_until = 0;
  ScheduleIndex::current(schedule).lifetime_changed(schedule, 0);
  schedule.allocations[2].live_until = kOpenEnd;
  ScheduleIndex::current(schedule).lifetime_changed(schedule, 2);
  expect_sums(high, "lifetimes edited");

  expect_sums(both, "other arenas");
  const auto earlier =
      ScheduleIndex::current(schedule).bytes_in_arenas(schedule, 0, 1, std::span(both));
  EXPECT_EQ(earlier, summed(schedule, 0, 1, both));
  expect_sums(both, "after an earlier phase");
}

}  // namespace
}  // namespace nuv_compiler
