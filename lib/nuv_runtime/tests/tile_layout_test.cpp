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

// ---- The walks exactly as written, over unsorted, unmerged lists ----

using Wide = std::uint64_t;
constexpr Wide kTop = std::numeric_limits<std::uint32_t>::max();

Wide up(Wide value, Wide alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::vector<AddressRange> literal_reserved(std::uint32_t plan_end, bool interleaved,
                                           const std::vector<AddressRange>& tensors,
                                           const std::vector<AddressRange>& additional) {
  std::vector<AddressRange> list{{0x4C000, 0x4C018}, {0x50000, 0x58000}};
  if (interleaved) list.push_back({0x80000, 0x88000});
  list.push_back({0x58000, plan_end});
  list.insert(list.end(), tensors.begin(), tensors.end());
  list.insert(list.end(), additional.begin(), additional.end());
  std::ranges::sort(list);
  return list;
}

std::string literal_data_region(const std::vector<AddressRange>& tensors, std::uint16_t tile,
                                std::uint32_t plan_end, std::uint32_t size, std::uint32_t alignment,
                                const std::vector<AddressRange>& additional) {
  if (size == 0 || std::popcount(alignment) != 1) {
    return "data region size must be nonzero and alignment must be a power of two";
  }
  Wide cursor = up(0x4C000, alignment), free_bytes = 0, largest = 0;
  for (const AddressRange& r : literal_reserved(plan_end, false, tensors, additional)) {
    if (cursor >= r.end || r.start >= 0xE8000) continue;
    const Wide gap = r.start > cursor ? r.start - cursor : 0;
    free_bytes = std::min(free_bytes + gap, kTop);
    largest = std::max(largest, gap);
    if (cursor + size > kTop) return "data region address overflow";
    if (r.start >= cursor + size) return fmt::format("0x{:x}", cursor);
    cursor = up(std::max<Wide>(cursor, r.end), alignment);
  }
  const Wide gap = 0xE8000 > cursor ? 0xE8000 - cursor : 0;
  free_bytes = std::min(free_bytes + gap, kTop);
  largest = std::max(largest, gap);
  if (cursor + size <= 0xE8000) return fmt::format("0x{:x}", cursor);
  return fmt::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
      "{}-byte largest gap",
      size, tile, free_bytes, largest);
}

std::optional<Wide> literal_code(const std::vector<AddressRange>& tensors, std::uint16_t tile,
                                 std::uint32_t plan_end, std::uint32_t required,
                                 const std::vector<AddressRange>& additional,
                                 std::string& failure) {
  struct Widened {
    Wide start, end;
    auto operator<=>(const Widened&) const = default;
  };
  std::vector<Widened> list;
  for (const AddressRange& r : literal_reserved(plan_end, true, tensors, additional)) {
    list.push_back({r.start / 0x4000 * 0x4000, up(r.end, 0x4000)});
  }
  std::ranges::sort(list);
  const Wide size = up(required, 0x4000);
  Wide cursor = 0x50000;
  for (const Widened& r : list) {
    if (cursor >= r.end || r.start >= 0xE8000) continue;
    if (cursor + size > kTop) {
      failure = "executable region address overflow";
      return std::nullopt;
    }
    if (r.start >= cursor + size) return cursor;
    cursor = up(std::max(cursor, r.end), 0x4000);
  }
  if (cursor + size <= 0xE8000) return cursor;
  failure = fmt::format("no tile {} tile-memory interval can hold {} bytes of executable code",
                        tile, size);
  return std::nullopt;
}

std::string literal_bases(const std::vector<AddressRange>& tensors, std::uint16_t tile,
                          std::uint32_t plan_end, std::uint32_t image, std::uint32_t program,
                          std::vector<AddressRange> additional) {
  const bool image_first = image > program;
  std::string failure;
  const auto first =
      literal_code(tensors, tile, plan_end, image_first ? image : program, additional, failure);
  if (!first) return failure;
  const Wide end = *first + (image_first ? image : program);
  if (end > kTop) {
    return image_first ? "linked image address overflow" : "generated program address overflow";
  }
  additional.push_back({static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(end)});
  const auto second =
      literal_code(tensors, tile, plan_end, image_first ? program : image, additional, failure);
  if (!second) return failure;
  return image_first ? fmt::format("image 0x{:x} program 0x{:x}", *first, *second)
                     : fmt::format("image 0x{:x} program 0x{:x}", *second, *first);
}

std::string literal_pack(const std::vector<AddressRange>& tensors, std::uint16_t tile,
                         std::uint32_t plan_end, std::vector<AddressRange> objects,
                         bool allow_interleaved, const std::vector<AddressRange>& additional) {
  struct Gap {
    Wide start, end;
  };
  std::vector<Gap> gaps;
  Wide cursor = 0x4C000;
  for (const AddressRange& r :
       literal_reserved(plan_end, !allow_interleaved, tensors, additional)) {
    if (cursor >= r.end || r.start >= 0xE8000) continue;
    if (up(cursor, 8) < r.start) gaps.push_back({up(cursor, 8), r.start});
    cursor = std::max<Wide>(cursor, r.end);
  }
  if (up(cursor, 8) < 0xE8000) gaps.push_back({up(cursor, 8), 0xE8000});
  std::ranges::stable_sort(objects, std::ranges::greater{},
                           [](const AddressRange& o) { return o.end - o.start; });
  std::map<std::uint32_t, std::uint32_t> relocations;
  std::vector<AddressRange> placed;
  for (const AddressRange& object : objects) {
    const Wide size = object.end - object.start;
    std::optional<std::size_t> best;
    Wide best_slack = 0;
    for (std::size_t g = 0; g < gaps.size(); ++g) {
      const Wide address = up(gaps[g].start, 8);
      if (address + size > gaps[g].end) continue;
      if (!best || gaps[g].end - (address + size) < best_slack) {
        best = g;
        best_slack = gaps[g].end - (address + size);
      }
    }
    if (!best) {
      Wide free_bytes = 0, largest = 0;
      for (const Gap& gap : gaps) {
        free_bytes += gap.end - gap.start;
        largest = std::max(largest, gap.end - gap.start);
      }
      return fmt::format(
          "no tile-memory gap can hold a {}-byte static data object on tile {}: {} free bytes, "
          "{}-byte largest gap",
          size, tile, free_bytes, largest);
    }
    const Wide address = up(gaps[*best].start, 8);
    gaps[*best].start = address + size;
    relocations[object.start] = static_cast<std::uint32_t>(address);
    placed.push_back(
        {static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address + size)});
  }
  std::ranges::sort(placed);
  std::string text;
  for (const auto& [from, to] : relocations) text += fmt::format("0x{:x}->0x{:x} ", from, to);
  for (std::size_t i = 0; i < placed.size();) {
    AddressRange merged = placed[i++];
    while (i < placed.size() && merged.end >= placed[i].start) {
      merged.end = std::max(merged.end, placed[i++].end);
    }
    text += fmt::format("[0x{:x}, 0x{:x}) ", merged.start, merged.end);
  }
  return text;
}

TEST(TileLayout, WalksEqualTheLiteralWalksOverRandomRanges) {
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
    const std::uint32_t plan_end = static_cast<std::uint32_t>(0x58000 + pick(0x3000) * 8);
    const std::uint32_t alignment = std::uint32_t{1} << pick(pick(1) ? 8 : 31);
    const std::uint32_t wanted = size();
    SCOPED_TRACE(fmt::format("trial {}", trial));

    EXPECT_EQ(
        outcome(data_region_base_for_tile(kept, tile, plan_end, wanted, alignment, additional)),
        literal_data_region(tensors, tile, plan_end, wanted, alignment, additional));
    const std::uint32_t image = size();
    const std::uint32_t program = pick(3) == 0 ? image : size();
    EXPECT_EQ(
        outcome(executable_region_bases_for_tile(kept, tile, plan_end, image, program, additional)),
        literal_bases(tensors, tile, plan_end, image, program, additional));
    std::vector<AddressRange> objects;
    for (std::size_t i = pick(12); i > 0; --i) {
      const std::uint32_t start = static_cast<std::uint32_t>(0x60000 + objects.size() * 0x10000);
      objects.push_back(
          {start, static_cast<std::uint32_t>(start + pick(pick(1) ? 0x400 : 0x9000))});
    }
    const bool interleaved = pick(1) == 1;
    EXPECT_EQ(
        outcome(pack_data_objects_for_tile(kept, tile, plan_end, objects, interleaved, additional)),
        literal_pack(tensors, tile, plan_end, objects, interleaved, additional));
  }
}

}  // namespace
}  // namespace nuv_runtime
