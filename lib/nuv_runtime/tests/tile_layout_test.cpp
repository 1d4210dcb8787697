#include "nuv_runtime/packaging/tile_layout.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/random.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::AllocationKind;
using nuv_compiler::Schedule;

Allocation home_between(std::uint16_t tile, std::uint32_t start, std::uint32_t end) {
  return Allocation{1, tile, start, end - start, 0, nuv_compiler::kOpenEnd, AllocationKind::home()};
}

AllocationRanges tile_ranges(std::vector<AddressRange> ranges) {
  return AllocationRanges::of(std::move(ranges));
}

// The value as text, or the error's message: one comparable outcome.
template <class T>
std::string outcome(const std::expected<T, RuntimeError>& result) {
  if (!result) return result.error().message();
  if constexpr (std::is_same_v<T, ExecutableBases>) {
    return fmt::format("image 0x{:x} program 0x{:x}", result->image_base, result->program_base);
  } else if constexpr (std::is_same_v<T, PackedDataObjects>) {
    std::string text;
    for (const auto& [from, to] : result->relocations)
      text += fmt::format("0x{:x}->0x{:x} ", from, to);
    for (const AddressRange& range : result->merged) {
      text += fmt::format("[0x{:x}, 0x{:x}) ", range.start, range.end);
    }
    return text;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return fmt::format("0x{:x}", *result);
  } else {
    return "succeeded";
  }
}

const AllocationRanges kNoTensors{};

TEST(TileLayout, DataRegionRefusesAnEmptyRequestOrABadAlignment) {
  for (const auto& [size, alignment] : {std::pair{0u, 4u}, {4u, 3u}, {4u, 0u}}) {
    EXPECT_EQ(
        outcome(data_region_base_for_tile(kNoTensors, 0, kExchangePlanBase, size, alignment, {})),
        "data region size must be nonzero and alignment must be a power of two")
        << size << " " << alignment;
  }
}

TEST(TileLayout, EmptyTileTakesTheFirstFreeBytesAndTheFirstCodeGranule) {
  EXPECT_EQ(outcome(data_region_base_for_tile(kNoTensors, 0, kExchangePlanBase, 4, 4, {})),
            "0x4c018");
  EXPECT_EQ(outcome(executable_region_base_for_tile(kNoTensors, 0, kExchangePlanBase, 1, {})),
            "0x58000");
  // Equal sizes: the program goes first and takes the lower granule.
  EXPECT_EQ(outcome(executable_region_bases_for_tile(kNoTensors, 0, kExchangePlanBase, 0x5000,
                                                     0x5000, {})),
            "image 0x60000 program 0x58000");
  EXPECT_EQ(outcome(executable_region_bases_for_tile(kNoTensors, 0, kExchangePlanBase, 0x5001,
                                                     0x5000, {})),
            "image 0x58000 program 0x60000");
}

TEST(TileLayout, ExactFitBeforeAReservedRangeIsTaken) {
  // [0x4C018, 0x4C020) is free; 8 bytes end exactly where the tensor starts.
  const AllocationRanges ranges = tile_ranges({{0x4C020, 0x50000}});
  EXPECT_EQ(outcome(data_region_base_for_tile(ranges, 3, kExchangePlanBase, 8, 8, {})), "0x4c018");
  EXPECT_EQ(outcome(data_region_base_for_tile(ranges, 3, kExchangePlanBase, 9, 8, {})), "0x58000");
  // Code granules: a tensor ending inside a granule blocks all of it.
  const AllocationRanges code = tile_ranges({{0x58000, 0x5C001}});
  EXPECT_EQ(outcome(executable_region_base_for_tile(code, 3, kExchangePlanBase, 0x4000, {})),
            "0x60000");
}

TEST(TileLayout, FullTileNamesTheTileAndTheGranuleRoundedSize) {
  const AllocationRanges full = tile_ranges({{0x4C000, 0xE8000}});
  EXPECT_EQ(outcome(executable_region_base_for_tile(full, 9, kExchangePlanBase, 1, {})),
            "no tile 9 tile-memory interval can hold 16384 bytes of executable code");
  EXPECT_EQ(outcome(data_region_base_for_tile(full, 9, kExchangePlanBase, 4, 4, {})),
            "no tile-memory interval can hold 4 bytes of static data on tile 9: 0 free bytes, "
            "0-byte largest gap");
}

TEST(TileLayout, PackingPrefersLeastSlackThenTheLowerGap) {
  const AllocationRanges tensors =
      tile_ranges({{0x4C058, 0x50000}, {0x58040, 0x80000}, {0x88000, 0xE8000}});
  EXPECT_EQ(
      outcome(pack_data_objects_for_tile(tensors, 7, kExchangePlanBase,
                                         std::vector<AddressRange>{{0x1000, 0x1040}}, false, {})),
      "0x1000->0x4c018 [0x4c018, 0x4c058) ");
  const std::vector<AddressRange> large{{0x2000, 0x2064}};
  EXPECT_EQ(outcome(pack_data_objects_for_tile(tensors, 7, kExchangePlanBase, large, false, {})),
            "no tile-memory gap can hold a 100-byte static data object on tile 7: 128 free bytes, "
            "64-byte largest gap");
  EXPECT_EQ(outcome(pack_data_objects_for_tile(tensors, 7, kExchangePlanBase, large, true, {})),
            "0x2000->0x80000 [0x80000, 0x80064) ");
}

TEST(TileLayout, PackingPlacesLargestFirstOnEightByteBoundariesAndMergesTouchingObjects) {
  // Gaps [0x4C018, 0x4C0C0) and [0x5E000, 0x80000), [0x88000, 0xE8000). The 0x6C-byte object
  // leaves the small gap starting at 0x4C084; the 0x40-byte one no longer fits behind it on an
  // 8-byte boundary; the 0x30- and 0x8-byte ones do, the last one exactly.
  const AllocationRanges tensors = tile_ranges({{0x4C0C0, 0x50000}});
  const std::vector<AddressRange> objects{
      {0x100, 0x16C}, {0x200, 0x240}, {0x300, 0x330}, {0x400, 0x408}};
  EXPECT_EQ(outcome(pack_data_objects_for_tile(tensors, 0, 0x5E000, objects, false, {})),
            "0x100->0x4c018 0x200->0x5e000 0x300->0x4c088 0x400->0x4c0b8 "
            "[0x4c018, 0x4c084) [0x4c088, 0x4c0c0) [0x5e000, 0x5e040) ");
}

TEST(TileLayout, PackingRefusesObjectsThatShareAStart) {
  const std::vector<AddressRange> objects{
      {0x5A000, 0x5A010}, {0x5A040, 0x5A048}, {0x5A000, 0x5A008}};
  EXPECT_EQ(
      outcome(pack_data_objects_for_tile(kNoTensors, 4, kExchangePlanBase, objects, false, {})),
      "static data objects on tile 4 share start 0x5a000");
}

TEST(TileLayout, RangesEndingNearTheTopOfTheAddressSpaceStopWithTheOverflowMessage) {
  // The walk passes the first top range and meets the second with a cursor near 2^32.
  const AllocationRanges top =
      tile_ranges({{0x4C000, 0xE0800}, {0xE0000, 0xFFFF0000}, {0xE1000, 0xFFFFFFFF}});
  EXPECT_EQ(outcome(data_region_base_for_tile(top, 2, kExchangePlanBase, 0x20000, 4, {})),
            "data region address overflow");
  EXPECT_EQ(outcome(executable_region_base_for_tile(top, 2, kExchangePlanBase, 0x20000, {})),
            "executable region address overflow");
  EXPECT_EQ(outcome(executable_region_bases_for_tile(kNoTensors, 2, kExchangePlanBase, 0x4000,
                                                     0xFFFFFFFF, {})),
            "executable region address overflow");
}

TEST(TileLayout, AllocationRangesAreCheckedInScheduleOrder) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home_between(1, 0x90000, 0x90100), home_between(0, 0x88000, 0x88040),
                          home_between(1, 0x90000, 0x90100), home_between(1, 0x4C100, 0x4C200)};
  const auto ranges = allocation_ranges_by_tile(schedule);
  ASSERT_TRUE(ranges) << ranges.error().message();
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].sorted, (std::vector<AddressRange>{{0x88000, 0x88040}}));
  EXPECT_EQ((*ranges)[1].sorted,
            (std::vector<AddressRange>{{0x4C100, 0x4C200}, {0x90000, 0x90100}}));

  schedule.allocations.push_back(home_between(2, 0x88000, 0x88040));
  schedule.allocations.push_back(Allocation{1, 0, 0xFFFFFFF0, 0x20});
  EXPECT_EQ(outcome(allocation_ranges_by_tile(schedule)),
            "allocation tile exceeds schedule tile count");
  std::swap(schedule.allocations[4], schedule.allocations[5]);
  EXPECT_EQ(outcome(allocation_ranges_by_tile(schedule)), "allocation address overflow");
}

TEST(TileLayout, AllocationRangesOfManyRepeatsAreEachTilesDistinctRangesSorted) {
  // Thousands of allocations on a few hundred ranges per tile, as a deep schedule has them:
  // neighbours repeat, ranges come back after others, some start at 0 or at the window end, and
  // one range is a prefix of another.
  nuv_platform::Rng rng(0x3A11);
  const auto pick = [&](std::uint64_t bound) { return rng.uniform_inclusive(bound); };
  Schedule schedule;
  schedule.tile_count = 3;
  std::vector<std::vector<AddressRange>> pools(schedule.tile_count);
  for (std::vector<AddressRange>& pool : pools) {
    pool = {{0, 0},
            {0, 0x10},
            {kTileMemoryEnd, kTileMemoryEnd + 0x40},
            {0x4C100, 0x4C200},
            {0x4C100, 0x4C180}};
    while (pool.size() < 400) {
      const auto start = static_cast<std::uint32_t>(pick(0xF0000));
      pool.push_back({start, start + static_cast<std::uint32_t>(pick(0x8000))});
    }
  }
  std::vector<std::vector<AddressRange>> expected(schedule.tile_count);
  for (int i = 0; i < 20000; ++i) {
    const auto tile = static_cast<std::uint16_t>(pick(schedule.tile_count - 1));
    const std::vector<AddressRange>& pool = pools[tile];
    const AddressRange range = pick(3) == 0 && !expected[tile].empty()
                                   ? expected[tile].back()
                                   : pool[pick(pool.size() - 1)];
    expected[tile].push_back(range);
    schedule.allocations.push_back(home_between(tile, range.start, range.end));
  }
  const auto ranges = allocation_ranges_by_tile(schedule);
  ASSERT_TRUE(ranges) << ranges.error().message();
  ASSERT_EQ(ranges->size(), expected.size());
  for (std::size_t tile = 0; tile < expected.size(); ++tile) {
    EXPECT_EQ((*ranges)[tile].sorted, AllocationRanges::of(expected[tile]).sorted) << tile;
  }
}

TEST(TileLayout, StagingAddressAvoidsHomeTensorsOfTheRequestedTilesOnly) {
  Schedule schedule;
  schedule.tile_count = 1472;
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 64, {1}, {})), "0x50180");
  // Logical tile 90 is physical tile 1; logical tile 1 is physical tile 2.
  schedule.allocations.push_back(home_between(90, 0x50180, 0x50200));
  schedule.allocations.push_back(
      Allocation{2, 1, 0x50180, 0x1000, 0, 4, AllocationKind::exchange_staging(3)});
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 64, {1}, {})), "0x50200");
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 64, {2}, {})), "0x50180");
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 64, {2},
                                               std::vector<AddressRange>{{0x50100, 0x501A0}})),
            "0x501a0");
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 0x3E80, {2}, {})), "0x50180");
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 0x3E81, {2}, {})),
            "no exchange-window range is available for host runtime data");
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 0xFFFFFF00, {2}, {})),
            "low runtime allocation overflow");
  // A tensor on a tile the card does not have blocks every candidate.
  schedule.allocations.push_back(home_between(1472, 0x90000, 0x90100));
  EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, 64, {2}, {})),
            "no exchange-window range is available for host runtime data");
}

// ---- Properties of every placement over random ranges ----

using Wide = std::uint64_t;
struct Stretch {
  Wide start = 0;
  Wide end = 0;
};

Wide round_up(Wide value, Wide alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// What a tile holds before anything is placed: the bootloader's bytes and the entry stub, the
// exchange window, the plan region, and for code and ordinary objects the interleaved region.
std::vector<AddressRange> reserved_ranges(std::uint32_t plan_end, bool interleaved,
                                          const std::vector<AddressRange>& tensors,
                                          const std::vector<AddressRange>& additional) {
  std::vector<AddressRange> list{{kTileMemoryBase, kReservedEnd},
                                 {kExchangeWindowBase, kExchangeWindowEnd},
                                 {kExchangePlanBase, plan_end}};
  if (interleaved)
    list.push_back({nuv_exchange::kInterleavedBase, nuv_exchange::kInterleavedLimit});
  list.insert(list.end(), tensors.begin(), tensors.end());
  list.insert(list.end(), additional.begin(), additional.end());
  return list;
}

// The free stretches of [from, window end) outside every taken range, each taken range first
// widened to whole `granule`s, lowest first.
std::vector<Stretch> free_stretches(const std::vector<AddressRange>& taken, Wide from,
                                    Wide granule) {
  std::vector<Stretch> widened;
  for (const AddressRange& r : taken) {
    if (r.end > r.start) widened.push_back({r.start / granule * granule, round_up(r.end, granule)});
  }
  std::ranges::sort(widened, {}, &Stretch::start);
  std::vector<Stretch> free;
  Wide cursor = from;
  for (const Stretch& r : widened) {
    if (r.start > cursor) free.push_back({cursor, std::min<Wide>(r.start, kTileMemoryEnd)});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < kTileMemoryEnd) free.push_back({cursor, kTileMemoryEnd});
  std::erase_if(free, [](const Stretch& s) { return s.start >= s.end; });
  return free;
}

// The lowest `alignment`-aligned address where `size` bytes lie inside one free stretch.
std::optional<Wide> lowest_fit(const std::vector<Stretch>& free, Wide size, Wide alignment) {
  for (const Stretch& s : free) {
    const Wide address = round_up(s.start, alignment);
    if (address + size <= s.end) return address;
  }
  return std::nullopt;
}

bool clear_of(Wide start, Wide end, const std::vector<AddressRange>& taken) {
  return std::ranges::none_of(
      taken, [&](const AddressRange& r) { return r.start < end && start < r.end; });
}

constexpr Wide kGranule = kCodeGranule;

// A failure names the tile it is about, or is one of the address overflows.
bool names_tile_or_overflow(const RuntimeError& error, std::uint16_t tile) {
  const std::string text = error.message();
  return text.contains(fmt::format("tile {} ", tile)) ||
         text.contains(fmt::format("tile {}:", tile)) || text.ends_with("address overflow");
}

TEST(TileLayout, PlacementsAreTheLowestFreeFitOverRandomRanges) {
  nuv_platform::Rng rng(0x7105);
  const auto pick = [&](std::uint64_t bound) { return rng.uniform_inclusive(bound); };
  // Addresses mostly inside the window, some on granule edges, a few beyond it or near 2^32;
  // ends often near 2^32, where a cursor that passes one range meets the next with an overflow.
  const auto address = [&]() -> std::uint32_t {
    switch (pick(7)) {
      case 0:
        return static_cast<std::uint32_t>(0x4C000 + pick(0x9C) * 0x1000);
      case 1:
        return static_cast<std::uint32_t>(0xFFFFF000 + pick(0xFFF));
      case 2:
        return static_cast<std::uint32_t>(0xE8000 + pick(0x100000));
      default:
        return static_cast<std::uint32_t>(0x4C000 + pick(0x9C000));
    }
  };
  const auto range_from = [&](std::uint32_t start) {
    const std::uint32_t top = static_cast<std::uint32_t>(0xFFF00000 + pick(0xFFFFF));
    if (pick(2) == 0 && top >= start) return AddressRange{start, top};
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - start;
    return AddressRange{start, start + static_cast<std::uint32_t>(pick(std::min(room, 0x20000u)))};
  };
  const auto size = [&]() -> std::uint32_t {
    switch (pick(5)) {
      case 0:
        return static_cast<std::uint32_t>(0xFFFF0000 + pick(0xFFFF));
      case 1:
        return static_cast<std::uint32_t>(pick(0x200000));
      default:
        return static_cast<std::uint32_t>(1 + pick(0x8000));
    }
  };

  for (int trial = 0; trial < 1000; ++trial) {
    const std::uint16_t tile = static_cast<std::uint16_t>(pick(1471));
    Schedule schedule;
    schedule.tile_count = static_cast<std::uint16_t>(tile + 1);
    std::vector<AddressRange> tensors;
    const std::size_t count = pick(40);
    for (std::size_t i = 0; i < count; ++i) {
      // Repeats and overlaps are common in real schedules: staging buffers share addresses;
      // ranges starting in one granule may widen to one start and change order.
      AddressRange r = range_from(address());
      if (!tensors.empty() && pick(3) == 0) r = tensors[pick(tensors.size() - 1)];
      if (!tensors.empty() && pick(3) == 0) {
        r = range_from((tensors.back().start & ~0x3FFFu) +
                       static_cast<std::uint32_t>(pick(0x3FFF)));
      }
      tensors.push_back(r);
      schedule.allocations.push_back(home_between(tile, r.start, r.end));
    }
    const auto by_tile = allocation_ranges_by_tile(schedule);
    ASSERT_TRUE(by_tile) << by_tile.error().message();
    const AllocationRanges& kept = by_tile->back();
    std::vector<AddressRange> additional;
    for (std::size_t i = pick(3); i > 0; --i) additional.push_back(range_from(address()));
    const std::uint32_t plan_end = static_cast<std::uint32_t>(kExchangePlanBase + pick(0x3000) * 8);
    const std::uint32_t alignment = std::uint32_t{1} << pick(pick(1) ? 8 : 31);
    const std::uint32_t wanted = size();
    SCOPED_TRACE(fmt::format("trial {}", trial));

    // Data: the lowest aligned run of free bytes in the window, or a failure when none exists.
    const auto data =
        data_region_base_for_tile(kept, tile, plan_end, wanted, alignment, additional);
    const auto data_free =
        free_stretches(reserved_ranges(plan_end, false, tensors, additional), kTileMemoryBase, 1);
    const auto data_fit = wanted == 0 ? std::nullopt : lowest_fit(data_free, wanted, alignment);
    ASSERT_EQ(data.has_value(), data_fit.has_value()) << outcome(data);
    if (data) {
      EXPECT_EQ(*data, *data_fit);
      EXPECT_EQ(*data % alignment, 0u);
      EXPECT_TRUE(clear_of(*data, Wide{*data} + wanted,
                           reserved_ranges(plan_end, false, tensors, additional)));
    } else if (wanted != 0) {
      EXPECT_TRUE(names_tile_or_overflow(data.error(), tile)) << data.error().message();
    }

    // Code: whole granules from the exchange window up, never sharing a granule with anything
    // reserved or with each other; the larger (the program on a tie) takes the lowest run.
    const std::uint32_t image = size();
    const std::uint32_t program = pick(3) == 0 ? image : size();
    const auto bases =
        executable_region_bases_for_tile(kept, tile, plan_end, image, program, additional);
    const auto code_taken = reserved_ranges(plan_end, true, tensors, additional);
    const bool image_first = image > program;
    const Wide first_size = round_up(image_first ? image : program, kGranule);
    const auto first_fit =
        lowest_fit(free_stretches(code_taken, kExchangeWindowBase, kGranule), first_size, kGranule);
    if (bases) {
      ASSERT_TRUE(first_fit.has_value());
      const Wide first = image_first ? bases->image_base : bases->program_base;
      const Wide second = image_first ? bases->program_base : bases->image_base;
      const Wide second_size = round_up(image_first ? program : image, kGranule);
      EXPECT_EQ(first, *first_fit);
      for (const auto& [base, bytes] : {std::pair{first, first_size}, {second, second_size}}) {
        EXPECT_EQ(base % kGranule, 0u);
        EXPECT_GE(base, kExchangeWindowBase);
        EXPECT_LE(base + bytes, kTileMemoryEnd);
        for (const AddressRange& r : code_taken) {
          if (r.end == r.start) continue;
          EXPECT_FALSE(r.start / kGranule * kGranule < base + bytes &&
                       base < round_up(r.end, kGranule))
              << fmt::format("code 0x{:x} shares a granule with [0x{:x}, 0x{:x})", base, r.start,
                             r.end);
        }
      }
      EXPECT_TRUE(first + first_size <= second || second + second_size <= first);
    } else {
      EXPECT_TRUE(names_tile_or_overflow(bases.error(), tile)) << bases.error().message();
    }

    // Objects: each moved whole to an 8-aligned free place, none overlapping another or
    // anything reserved; the merged list is exactly the union of the placed objects.
    std::vector<AddressRange> objects;
    for (std::size_t i = pick(12); i > 0; --i) {
      const std::uint32_t start = static_cast<std::uint32_t>(0x60000 + objects.size() * 0x10000);
      objects.push_back(
          {start, static_cast<std::uint32_t>(start + pick(pick(1) ? 0x400 : 0x9000))});
    }
    const bool interleaved = pick(1) == 1;
    const auto packed =
        pack_data_objects_for_tile(kept, tile, plan_end, objects, interleaved, additional);
    if (!packed) {
      EXPECT_TRUE(names_tile_or_overflow(packed.error(), tile)) << packed.error().message();
      continue;
    }
    const auto object_taken = reserved_ranges(plan_end, !interleaved, tensors, additional);
    ASSERT_EQ(packed->relocations.size(), objects.size());
    std::vector<AddressRange> placed;
    for (const AddressRange& object : objects) {
      const std::uint32_t to = packed->relocations.at(object.start);
      const AddressRange moved{to, to + (object.end - object.start)};
      EXPECT_EQ(to % 8, 0u);
      EXPECT_GE(moved.start, kTileMemoryBase);
      EXPECT_LE(moved.end, kTileMemoryEnd);
      EXPECT_TRUE(clear_of(moved.start, moved.end, object_taken));
      EXPECT_TRUE(clear_of(moved.start, moved.end, placed));
      placed.push_back(moved);  // an empty object still has its place in the merged list
    }
    std::vector<Stretch> union_of_placed;
    std::ranges::sort(placed);
    for (const AddressRange& r : placed) {
      if (!union_of_placed.empty() && union_of_placed.back().end >= r.start) {
        union_of_placed.back().end = std::max<Wide>(union_of_placed.back().end, r.end);
      } else {
        union_of_placed.push_back({r.start, r.end});
      }
    }
    ASSERT_EQ(packed->merged.size(), union_of_placed.size());
    for (std::size_t i = 0; i < union_of_placed.size(); ++i) {
      EXPECT_EQ(packed->merged[i].start, union_of_placed[i].start);
      EXPECT_EQ(packed->merged[i].end, union_of_placed[i].end);
    }
  }
}

}  // namespace
}  // namespace nuv_runtime
