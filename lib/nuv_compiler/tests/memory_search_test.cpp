/*
 * Checks the search for free SRAM at three levels: merging occupied intervals, finding a gap for a
 * size, alignment and phase range, and looking allocations up by tensor and tile. The find
 * functions work from a list of allocations with lifetimes and leave it untouched, whereas the
 * allocate functions work on an interval list that they extend on success, so successive calls see
 * the earlier results. Address intervals are half-open throughout. Expected addresses are worked
 * out by hand from small layouts, and failures are compared by message, including the byte counts
 * they report.
 */
#include "nuv_compiler/memory_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace nuv_compiler {
namespace {

using ::testing::ElementsAre;
using P = MemoryPlacement;

// By default a block sits on tile 0 and is live from phase 0 with no end, so a test that names
// just an address and size gets a block that occupies the range in any search on that tile.
Allocation block(std::uint32_t address, std::uint32_t size, PhaseIndex from = 0,
                 PhaseIndex until = kOpenEnd, std::uint16_t tile = 0) {
  return Allocation{.tensor = 1,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = from,
                    .live_until = until};
}

// Searches tile 0 over phases [0, 10) unless told otherwise. The constraint's values are, in
// order, window base, window limit, alignment and placement.
std::expected<std::uint32_t, CompileError> find(const std::vector<Allocation>& allocations,
                                                std::uint32_t size, MemoryConstraint constraint,
                                                PhaseIndex from = 0, PhaseIndex until = 10) {
  return find_free_region(allocations, 0, size, from, until, constraint);
}

TEST(OccupiedIntervals, TouchingIntervalsMergeAndSeparatedOnesStayApart) {
  // The input is deliberately out of address order, so the merge has to sort before it compares
  // neighbours. The end 0x200 equals the next start, which counts as touching.
  OccupiedList touching{{0x200, 0x300}, {0x100, 0x200}};
  merge_occupied(touching);
  EXPECT_THAT(touching, ElementsAre(Interval{0x100, 0x300}));
  // A single free byte at 0x200 is enough to keep the two intervals apart.
  OccupiedList apart{{0x201, 0x300}, {0x100, 0x200}};
  merge_occupied(apart);
  EXPECT_THAT(apart, ElementsAre(Interval{0x100, 0x200}, Interval{0x201, 0x300}));
  // The second interval ends inside the first, so merging must keep the larger end, 0x400. Taking
  // the later interval's end would shrink the result to 0x200 and lose the contact with the third.
  OccupiedList nested{{0x100, 0x400}, {0x180, 0x200}, {0x400, 0x500}};
  merge_occupied(nested);
  EXPECT_THAT(nested, ElementsAre(Interval{0x100, 0x500}));
}

TEST(FindFreeRegion, PicksTheLowestOrHighestAlignedGap) {
  const std::vector<Allocation> one{block(0x100, 0x100)};
  EXPECT_EQ(find(one, 0x100, {0, 0x1000, 0x100, P::Low}), 0u);
  EXPECT_EQ(find(one, 0x100, {0, 0x1000, 0x100, P::High}), 0xF00u);
  const std::vector<Allocation> two{block(0x100, 0x100), block(0, 0x100)};
  EXPECT_EQ(find(two, 0x100, {0, 0x1000, 0x100, P::Low}), 0x200u);

  // Low rounds the base 0x10 up to the next multiple of 0x40. High starts from 0x1000 - 0x20 =
  // 0xFE0 and rounds down to 0xFC0.
  EXPECT_EQ(find({}, 0x20, {0x10, 0x1000, 0x40, P::Low}), 0x40u);
  EXPECT_EQ(find({}, 0x20, {0x10, 0x1000, 0x40, P::High}), 0xFC0u);

  // High takes the highest gap that fits even when a lower one is larger.
  const std::vector<Allocation> gaps{block(0x100, 0xD00), block(0xF00, 0x80)};
  // The free gaps are [0, 0x100), [0xE00, 0xF00) and [0xF80, 0x1000). A 0x40-byte request fits the
  // topmost one, at 0x1000 - 0x40, while 0x100 bytes have to drop to the middle one and fill it
  // exactly.
  EXPECT_EQ(find(gaps, 0x40, {0, 0x1000, 0x10, P::High}), 0xFC0u);
  EXPECT_EQ(find(gaps, 0x40, {0, 0x1000, 0x10, P::Low}), 0u);
  EXPECT_EQ(find(gaps, 0x100, {0, 0x1000, 0x10, P::High}), 0xE00u);
  // One byte more than the largest gap fails. The live total is 0xD00 + 0x80 = 3456 bytes.
  EXPECT_EQ(find(gaps, 0x101, {0, 0x1000, 0x10, P::High}).error().message(),
            "SRAM allocation failed: no 257-byte region for tile 0 in 0x0..0x1000: 3456 live "
            "bytes, 256-byte largest gap");
}

TEST(FindFreeRegion, OnlyAllocationsLiveInTheRangeOccupy) {
  const std::vector<Allocation> allocations{
      block(0x000, 0x100, 0, 4),            // ends where the search starts
      block(0x100, 0x100, 8, 9),            // starts where the search ends
      block(0x200, 0x100, 5, 5),            // address-only
      block(0x300, 0x100, 0, kOpenEnd, 1),  // another tile
      block(0x400, 0x100, 7, 8),
  };
  // For phases [4, 8) just the block at 0x400 counts, so 0x400 bytes fit exactly below it. The
  // next request is larger than that gap and has to start behind the block, at 0x500.
  EXPECT_EQ(find(allocations, 0x400, {0, 0x1000, 0x100, P::Low}, 4, 8), 0u);
  EXPECT_EQ(find(allocations, 0x500, {0, 0x1000, 0x100, P::Low}, 4, 8), 0x500u);
}

TEST(FindFreeRegion, AllocationsAreClippedToTheWindow) {
  const std::vector<Allocation> allocations{block(0xF00, 0x200), block(0x0, 0x180)};
  // Inside [0x100, 0x1000) only [0x100, 0x180) and [0xF00, 0x1000) are occupied.
  EXPECT_EQ(find(allocations, 0x80, {0x100, 0x1000, 0x80, P::Low}), 0x180u);
  // The block at 0xF00 runs past the window, but its start still bounds the gap, so the highest
  // fit is 0xF00 - 0x80.
  EXPECT_EQ(find(allocations, 0x80, {0x100, 0x1000, 0x80, P::High}), 0xE80u);
  // A range reaching past the 32-bit end saturates.
  const std::vector<Allocation> top{block(0xFFFF'FF00u, 0x200)};
  // 0xFFFFFF00 + 0x200 does not fit in 32 bits. A wrapped end would be 0x100, below the start, and
  // the block would no longer cover the top of the window.
  EXPECT_EQ(find(top, 0x100, {0xFFFF'F000u, 0xFFFF'FFFFu, 0x100, P::High}), 0xFFFF'FE00u);
}

TEST(FindFreeRegion, RefusesInvalidConstraintsAndReportsTheLargestGap) {
  const std::string invalid = "SRAM allocation failed: invalid allocation constraint";
  // The refused inputs are, in turn, a zero size, an empty phase range, an alignment that is no
  // power of two, an empty window and a size larger than the window. The last is reported as an
  // invalid constraint, not as a lack of free space.
  EXPECT_EQ(find({}, 0, {0, 0x1000, 1, P::Low}).error().message(), invalid);
  EXPECT_EQ(find({}, 0x10, {0, 0x1000, 1, P::Low}, 5, 5).error().message(), invalid);
  EXPECT_EQ(find({}, 0x10, {0, 0x1000, 3, P::Low}).error().message(), invalid);
  EXPECT_EQ(find({}, 0x10, {0x1000, 0x1000, 1, P::Low}).error().message(), invalid);
  EXPECT_EQ(find({}, 0x20, {0x1000, 0x1010, 1, P::Low}).error().message(), invalid);

  const std::vector<Allocation> allocations{block(0x88000, 0x1000), block(0x89800, 0x800)};
  // The sole gap is [0x89000, 0x89800), 2048 bytes, and the two blocks hold 0x1000 + 0x800 = 6144.
  const auto full = find_free_region(allocations, 0, 0x1000, 0, 1, {0x88000, 0x8A000, 8, P::Low});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(),
            "SRAM allocation failed: no 4096-byte region for tile 0 in 0x88000..0x8a000: 6144 live "
            "bytes, 2048-byte largest gap");
}

TEST(AllocateFromOccupied, InsertsInStartOrderWithoutMerging) {
  OccupiedList occupied{{0x100, 0x200}, {0x800, 0x900}};
  // Each success adds its interval to the list, which is why the same request returns 0x200 the
  // second time. The new intervals stay separate from the neighbours they touch.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x100, {0, 0x1000, 0x100, P::Low}), 0u);
  EXPECT_EQ(allocate_from_occupied(occupied, 0x100, {0, 0x1000, 0x100, P::Low}), 0x200u);
  EXPECT_EQ(allocate_from_occupied(occupied, 0x100, {0, 0x1000, 0x100, P::High}), 0xF00u);
  EXPECT_THAT(occupied,
              ElementsAre(Interval{0, 0x100}, Interval{0x100, 0x200}, Interval{0x200, 0x300},
                          Interval{0x800, 0x900}, Interval{0xF00, 0x1000}));
  // The widest gap left is [0x900, 0xF00), 0x600 bytes, so 0x800 cannot be placed.
  const auto none = allocate_from_occupied(occupied, 0x800, {0, 0x1000, 0x100, P::Low});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "SRAM allocation failed: no 2048-byte region in SRAM arena");
  EXPECT_EQ(occupied.size(), 5u);  // a failure changes nothing
}

TEST(AllocateFromOccupiedArenas, TriesArenasInOrderOfPreference) {
  const std::vector<MemoryArena> arenas{{0x88000, 0xE8000}, {0x68000, 0x80000}};
  OccupiedList occupied{{0x80000, 0x88000}, {0x88000, 0xE8000}};
  // The first arena is full, so the search moves on to the second. High applies inside the chosen
  // arena: the block ends at that arena's limit, 0x80000.
  const auto address = allocate_from_occupied_arenas(occupied, 0x100, arenas, 32, P::High);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, 0x80000u - 0x100);
  EXPECT_THAT(occupied, ElementsAre(Interval{0x7FF00, 0x80000}, Interval{0x80000, 0x88000},
                                    Interval{0x88000, 0xE8000}));

  // 0x18000 bytes is the full size of the second arena, so the 0x100 bytes taken above are enough
  // to make this fail.
  const auto too_big = allocate_from_occupied_arenas(occupied, 0x18000, arenas, 32, P::Low);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "SRAM allocation failed: no arena can hold a 98304-byte SRAM allocation");
  const std::string invalid = "SRAM allocation failed: invalid SRAM arena allocation";
  // Bad arguments get their own message, distinct from a lack of space: zero size, no arenas, an
  // alignment of 24, and an arena whose base equals its limit.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0, arenas, 32, P::Low).error().message(),
            invalid);
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 8, {}, 32, P::Low).error().message(), invalid);
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 8, arenas, 24, P::Low).error().message(),
            invalid);
  const std::vector<MemoryArena> empty_arena{{0x88000, 0x88000}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 8, empty_arena, 32, P::Low).error().message(),
            invalid);
}

TEST(FindFreeRegionInArenas, SpansTheArenasAndIgnoresMemoryBetweenThem) {
  const std::vector<MemoryArena> arenas{{0x88000, 0xE8000}, {0x68000, 0x80000}};
  // The high arena is full; the interleaved region between the arenas is in the window but
  // neither arena uses it.
  const std::vector<Allocation> allocations{block(0x88000, 0x60000), block(0x7F000, 0x9000)};
  // Unlike the search above on an interval list, this one reads allocations with lifetimes and
  // returns an address without recording it, so both calls start from the same layout.
  const auto low = find_free_region_in_arenas(allocations, 0, 0x1000, 0, 1, arenas, 32, P::Low);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(*low, 0x68000u);
  const auto high = find_free_region_in_arenas(allocations, 0, 0x1000, 0, 1, arenas, 32, P::High);
  ASSERT_TRUE(high.has_value());
  // The second block starts at 0x7F000 and reaches across the arena's end, so the highest
  // 0x1000-byte fit ends at 0x7F000.
  EXPECT_EQ(*high, 0x7E000u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 8, 0, 1, {}, 32, P::Low).error().message(),
            "SRAM allocation failed: allocation requires an SRAM arena");
}

TEST(OccupiedIntervalsByTile, BuildsOneMergedListPerTileAndRefusesTilesBeyondTheCount) {
  const std::vector<Allocation> allocations{
      block(0x88000, 0x100, 0, kOpenEnd, 1), block(0x88100, 0x100, 0, kOpenEnd, 1),
      block(0x90000, 0x100, 0, 1, 0), block(0x90000, 0x100, 2, 3, 0)};
  // For phases [0, 2) the tile 0 block live from phase 2 is left out. On tile 1 the two touching
  // blocks become one interval, unlike after an allocation.
  auto lists = occupied_intervals_by_tile(allocations, 2, 0, 2, 0x88000, 0xE8000);
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_THAT((*lists)[0], ElementsAre(Interval{0x90000, 0x90100}));
  EXPECT_THAT((*lists)[1], ElementsAre(Interval{0x88000, 0x88200}));

  // A tile beyond the count is refused, not indexed, when it occupies the window.
  const std::vector<Allocation> stray{block(0x88000, 0x100, 0, kOpenEnd, 7)};
  const auto refused = occupied_intervals_by_tile(stray, 2, 0, kOpenEnd, 0x88000, 0xE8000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid graph: allocation of tensor 1 lies on tile 7 beyond the tile count 2");
  // The same stray block is accepted when the window misses it, so the tile check applies to
  // blocks that reach the window, not to the whole list.
  EXPECT_TRUE(occupied_intervals_by_tile(stray, 2, 0, kOpenEnd, 0x50000, 0x58000).has_value());
}

TEST(AlignU32, RoundsUpWithoutWrapping) {
  EXPECT_EQ(align_u32(0, 32), 0u);
  EXPECT_EQ(align_u32(33, 32), 64u);
  EXPECT_EQ(align_u32(0xFFFF'FFE0u, 32), 0xFFFF'FFE0u);
  // Rounding up would give 2^32, which does not fit, so the result is empty instead of wrapping to
  // 0. A zero alignment gives an empty result too.
  EXPECT_EQ(align_u32(0xFFFF'FFE1u, 32), std::nullopt);
  EXPECT_EQ(align_u32(5, 0), std::nullopt);
}

TEST(AllocationIndex, ResolvesHomesAndTheStagedCopyAComputePhaseReads) {
  const std::vector<Allocation> allocations{
      {.tensor = 3,
       .tile = 2,
       .address = 0x50000,
       .size = 64,
       .live_from = 4,
       .live_until = 6,
       .kind = AllocationKind::exchange_staging(4)},
      {.tensor = 3, .tile = 2, .address = 0x90000, .size = 64, .live_from = 9, .live_until = 9},
      {.tensor = 3, .tile = 2, .address = 0x91000, .size = 64},
      {.tensor = 3, .tile = 5, .address = 0x92000, .size = 64},
      {.tensor = 4,
       .tile = 2,
       .address = 0x50040,
       .size = 64,
       .live_from = 4,
       .live_until = 5,
       .kind = AllocationKind::exchange_staging(4)},
  };
  // The index hands out pointers into this vector, as the address comparison below shows, so the
  // vector must outlive the index and must not reallocate.
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.at(3, 2).size(), 3u);
  EXPECT_EQ(index.at(3, 2)[1], &allocations[1]);
  EXPECT_TRUE(index.at(9, 2).empty());
  // The first home gives the address, whatever its lifetime.
  EXPECT_EQ(index.home_address(3, 2), 0x90000u);
  EXPECT_EQ(index.home_address(3, 5), 0x92000u);
  // Phase 4, in which the staged copy begins, still reads the home. Phases 5 and 6 read the copy,
  // so the end phase is included here, and phase 7 falls back to the home.
  EXPECT_EQ(index.compute_input_address(3, 2, 4), 0x90000u);
  EXPECT_EQ(index.compute_input_address(3, 2, 5), 0x50000u);
  EXPECT_EQ(index.compute_input_address(3, 2, 6), 0x50000u);
  EXPECT_EQ(index.compute_input_address(3, 2, 7), 0x90000u);
  // Tensor 4 has nothing but a staged copy, which is over by phase 7, so there is no home to fall
  // back on and the lookup fails.
  const auto missing = index.compute_input_address(4, 2, 7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "SRAM allocation failed: missing home allocation for tensor 4 on tile 2");
}

TEST(AllocationIndex, GroupsEachTileInScheduleOrderWhateverOrderTheTilesComeIn) {
  // Tensor 3's allocations alternate between tiles 5 and 2; tensor 4's come tile after tile.
  const std::vector<Allocation> allocations{
      {.tensor = 3, .tile = 5, .address = 0x90000, .size = 64},
      {.tensor = 3, .tile = 2, .address = 0x91000, .size = 64},
      {.tensor = 4, .tile = 1, .address = 0x92000, .size = 64},
      {.tensor = 3, .tile = 5, .address = 0x93000, .size = 64},
      {.tensor = 3, .tile = 2, .address = 0x94000, .size = 64},
      {.tensor = 4, .tile = 7, .address = 0x95000, .size = 64},
      {.tensor = 3, .tile = 0, .address = 0x96000, .size = 64},
  };
  const AllocationIndex index(allocations);
  using Found = std::vector<const Allocation*>;
  // Copies the returned range into a vector so that whole groups compare by pointer, which checks
  // both the membership and the order.
  const auto found = [&](TensorId tensor, std::uint16_t tile) {
    const auto at = index.at(tensor, tile);
    return Found(at.begin(), at.end());
  };
  EXPECT_EQ(found(3, 0), (Found{&allocations[6]}));
  EXPECT_EQ(found(3, 2), (Found{&allocations[1], &allocations[4]}));
  EXPECT_EQ(found(3, 5), (Found{&allocations[0], &allocations[3]}));
  EXPECT_EQ(found(4, 1), (Found{&allocations[2]}));
  EXPECT_EQ(found(4, 7), (Found{&allocations[5]}));
  // Tile 1 holds tensor 4 but not tensor 3, and tile 5 the reverse. A lookup must not slip into
  // another tensor's group.
  EXPECT_TRUE(found(3, 1).empty());
  EXPECT_TRUE(found(4, 5).empty());
  EXPECT_EQ(index.home_address(3, 2), 0x91000u);
}

}  // namespace
}  // namespace nuv_compiler
