/*
 * Finds free address ranges in a tile's memory by walking what is already occupied in ascending
 * order. allocation_ranges_by_tile first reduces the schedule to one sorted list per tile; the
 * data, packing and code routines then merge that list with the reserved ranges and move a cursor
 * upward past each obstacle. No state is kept between calls, so a placement counts for a later one
 * only if the caller passes it back as reserved, as executable_region_bases_for_tile does with its
 * first result. Host staging is searched differently, by testing fixed candidate addresses against
 * the schedule's home allocations.
 */
#include "nuv_runtime/packaging/tile_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>
#include <utility>

#include "nuv_exchange/topology.hpp"
#include "platform/checked.hpp"
#include "platform/hashed_slots.hpp"

namespace nuv_runtime {
namespace {

// Walk arithmetic runs in 64 bits: a cursor may pass 2^32 when a range ends near it, and the
// walks then stop with their own overflow message where a 32-bit value would have wrapped.
using Wide = std::uint64_t;
// The walks compare cursor + size with this before narrowing, so an end of exactly 2^32 already
// counts as overflow.
constexpr Wide kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// Works only for a power-of-two alignment and does not check it: callers pass 8, the code granule
// or an alignment they have tested. For example, 0x4C018 aligned to 32 gives 0x4C020.
constexpr Wide wide_align_up(Wide value, Wide alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

RuntimeError error(std::string text) {
  return RuntimeError::message(std::move(text));
}

// Two lists sorted by (start, end), read as one sorted list.
class MergedRanges {
 public:
  // Holds views and copies nothing, so both lists must outlive the walk.
  MergedRanges(std::span<const AddressRange> left, std::span<const AddressRange> right)
      : left_(left), right_(right) {}

  // Returns the smaller of the two front ranges, the left one on a tie, and null once both lists
  // are used up. The pointer refers to the caller's list and stays valid after later calls, since
  // only the views shrink. Duplicates and overlaps between the lists are passed through, so each
  // walk must cope with ranges its cursor has already passed.
  const AddressRange* next() {
    if (left_.empty() && right_.empty()) return nullptr;
    std::span<const AddressRange>& from =
        right_.empty() || (!left_.empty() && left_.front() <= right_.front()) ? left_ : right_;
    const AddressRange* range = &from.front();
    from = from.subspan(1);
    return range;
  }

 private:
  std::span<const AddressRange> left_;
  std::span<const AddressRange> right_;
};

// The fixed ranges every placement routine reserves, then the caller's, sorted. The short list
// is merged with the tile's allocation ranges during the walk.
std::vector<AddressRange> reserved_list(std::uint32_t runtime_end, bool interleaved,
                                        std::span<const AddressRange> additional) {
  std::vector<AddressRange> reserved{{kTileMemoryBase, kReservedEnd},
                                     {kExchangeWindowBase, kExchangeWindowEnd},
                                     {kExchangePlanBase, runtime_end}};
  if (interleaved) {
    reserved.push_back({nuv_exchange::kInterleavedBase, nuv_exchange::kInterleavedLimit});
  }
  reserved.insert(reserved.end(), additional.begin(), additional.end());
  // The caller's ranges may come in any order, but MergedRanges yields an ascending sequence only
  // if both of its inputs are sorted.
  std::ranges::sort(reserved);
  return reserved;
}

// A tile's distinct allocation ranges, in the order first met, found again by their 64-bit key
// (start, end).
class DistinctRanges {
 public:
  void add(AddressRange range) {
    // Start in the upper half and end in the lower half make the key unique for each pair, so
    // comparing keys is an exact comparison of ranges.
    const std::uint64_t key = std::uint64_t{range.start} << 32 | range.end;
    if (key == last_) return;  // allocations of one tile often repeat their neighbour's range
    last_ = key;
    // The product's upper 32 bits serve as the hash because the low key bits, where the end
    // address sits, influence them through the multiplication.
    seen_.find_or_add(
        static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32),
        [&](std::uint64_t kept) { return kept == key; },
        [&] {
          ranges_.push_back(range);
          return key;
        });
  }

  // Moves the ranges out, so the object must be reset before it could gather again.
  AllocationRanges take() { return AllocationRanges::of(std::move(ranges_)); }

 private:
  nuv_platform::HashedSlots<std::uint64_t> seen_;
  std::vector<AddressRange> ranges_;
  // The key of the last range met. Its first value stands for a range that starts past the tile
  // memory, which the ranges leave out anyway.
  std::uint64_t last_ = ~std::uint64_t{0};
};

}  // namespace

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  // Zero has no single bit and is refused here too.
  if (!std::has_single_bit(alignment)) internal_fault("align_up alignment is not a power of two");
  const auto aligned = nuv_platform::checked_align_up(value, alignment);
  if (!aligned) internal_fault("align_up past 32 bits");
  return *aligned;
}

std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  if (!std::has_single_bit(alignment)) {
    internal_fault("align_down alignment is not a power of two");
  }
  // Clears the low bits: 0x4C01C with alignment 16 becomes 0x4C010. The check above matters for
  // zero as well, whose mask would turn every value into 0.
  return value & ~(alignment - 1);
}

std::expected<AddressRange, RuntimeError> allocation_range(
    const nuv_compiler::Allocation& allocation) {
  // The end is exclusive and must itself fit in 32 bits; a wrapped end would lie below the start
  // and hide the allocation from the walks.
  const auto end = nuv_platform::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(error("allocation address overflow"));
  return AddressRange{allocation.address, *end};
}

AllocationRanges AllocationRanges::of(std::vector<AddressRange> ranges) {
  // Dropped before sorting so that the sort handles no range the walks would skip.
  std::erase_if(ranges, [](const AddressRange& range) { return range.start >= kTileMemoryEnd; });
  // The order of (start, end), compared as one 64-bit word: a tile has thousands of ranges, and
  // comparing the fields one by one branches twice as often.
  std::ranges::sort(ranges, {}, [](const AddressRange& range) {
    // This must stay the same order as AddressRange's own comparison, because MergedRanges
    // compares these entries with the reserved ranges through that operator.
    return std::uint64_t{range.start} << 32 | range.end;
  });
  // unique removes only neighbouring repeats, so it depends on the sort just above.
  const auto repeats = std::ranges::unique(ranges);
  ranges.erase(repeats.begin(), repeats.end());
  ranges.shrink_to_fit();
  return AllocationRanges{std::move(ranges)};
}

std::expected<std::vector<AllocationRanges>, RuntimeError> allocation_ranges_by_tile(
    const nuv_compiler::Schedule& schedule) {
  // A deep schedule has millions of allocations but a tile only some hundred distinct ranges:
  // staging buffers and the layers' tensors come back at the same addresses. Each tile's ranges
  // are therefore gathered once each, in a small table of their own, and only those are sorted.
  std::vector<DistinctRanges> distinct(schedule.tile_count);
  for (const nuv_compiler::Allocation& allocation : schedule.allocations) {
    // Must come before the tile is used as an index into the per-tile tables.
    if (allocation.tile >= schedule.tile_count) {
      return std::unexpected(error("allocation tile exceeds schedule tile count"));
    }
    const auto range = allocation_range(allocation);
    if (!range) return std::unexpected(range.error());
    distinct[allocation.tile].add(*range);
  }
  std::vector<AllocationRanges> ranges;
  ranges.reserve(distinct.size());
  for (DistinctRanges& tile : distinct) {
    ranges.push_back(tile.take());
    // Resets each entry as soon as its ranges are moved out, so finished tiles do not hold their
    // gathering state until the loop ends.
    tile = {};
  }
  return ranges;
}

std::expected<std::uint32_t, RuntimeError> data_region_base_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::uint32_t alignment,
    std::span<const AddressRange> additional_reserved) {
  // A zero alignment fails the single-bit test as well, which the mask arithmetic in wide_align_up
  // relies on.
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return std::unexpected(
        error("data region size must be nonzero and alignment must be a power of two"));
  }
  // The interleaved region is not reserved here, so the data may land in it.
  const std::vector<AddressRange> reserved = reserved_list(runtime_end, false, additional_reserved);
  MergedRanges ranges(allocation_ranges.sorted, reserved);
  // The cursor is kept aligned throughout and is the lowest base still possible. With alignment 32
  // and no allocations it starts at 0x4C000, passes the entry stub's end 0x4C018 to 0x4C020, and
  // any size up to 0x3FE0 then fits below the exchange window at 0x50000.
  Wide cursor = wide_align_up(kTileMemoryBase, alignment);
  Wide free_bytes = 0;
  Wide largest_gap = 0;
  // These figures serve only the failure message. Gaps are measured from the aligned cursor, so
  // bytes lost to alignment are not counted as free.
  const auto count_gap = [&](Wide gap) {
    free_bytes = std::min(free_bytes + gap, kMaxAddress);
    largest_gap = std::max(largest_gap, gap);
  };
  while (const AddressRange* range = ranges.next()) {
    // An overlapping range that ends at or below the cursor must be skipped, or its start would be
    // measured against a cursor already past it.
    if (cursor >= range->end || range->start >= kTileMemoryEnd) continue;
    count_gap(range->start > cursor ? range->start - cursor : 0);
    if (cursor + required_size > kMaxAddress) {
      return std::unexpected(error("data region address overflow"));
    }
    // Ends are exclusive, so data that stops exactly where the range starts fits. The overflow
    // test above makes the narrowing lossless.
    if (range->start >= cursor + required_size) return static_cast<std::uint32_t>(cursor);
    cursor = wide_align_up(std::max<Wide>(cursor, range->end), alignment);
  }
  // The space after the last range has no following range to close it, so it is counted and tried
  // separately. The comparison keeps the unsigned subtraction from wrapping when the cursor has
  // passed the window end.
  count_gap(kTileMemoryEnd > cursor ? kTileMemoryEnd - cursor : 0);
  if (cursor + required_size <= kTileMemoryEnd) return static_cast<std::uint32_t>(cursor);
  return std::unexpected(error(
      fmt::format("no tile-memory interval can hold {} bytes of static data on tile {}: {} free "
                  "bytes, {}-byte largest gap",
                  required_size, tile, free_bytes, largest_gap)));
}

std::expected<PackedDataObjects, RuntimeError> pack_data_objects_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
  // The relocations are keyed by old start: two objects with one start could not both be found
  // again.
  std::vector<std::uint32_t> starts;
  starts.reserve(objects.size());
  for (const AddressRange& object : objects) {
    // Sizes are computed later as end minus start in unsigned arithmetic, so a reversed object
    // would appear almost 4 GiB large.
    if (object.end < object.start) {
      return std::unexpected(
          error(fmt::format("static data object 0x{:x}..0x{:x} on tile {} ends before it starts",
                            object.start, object.end, tile)));
    }
    starts.push_back(object.start);
  }
  std::ranges::sort(starts);
  if (const auto shared = std::ranges::adjacent_find(starts); shared != starts.end()) {
    return std::unexpected(
        error(fmt::format("static data objects on tile {} share start 0x{:x}", tile, *shared)));
  }

  struct Gap {
    Wide start;
    Wide end;
  };
  // Free intervals in ascending order, disjoint and nonempty. Packing consumes them from the
  // front, and their order decides ties between equally good gaps.
  std::vector<Gap> gaps;
  {
    const std::vector<AddressRange> reserved =
        reserved_list(runtime_end, !allow_interleaved, additional_reserved);
    MergedRanges ranges(allocation_ranges.sorted, reserved);
    Wide cursor = kTileMemoryBase;
    while (const AddressRange* range = ranges.next()) {
      if (cursor >= range->end || range->start >= kTileMemoryEnd) continue;
      // Only the gap's start is aligned; the cursor keeps the exact end of the occupied bytes. A
      // range ending at 0x60003 opens a gap at 0x60008, and the gap is dropped if the next range
      // starts at or before that address.
      const Wide gap_start = wide_align_up(cursor, 8);
      if (gap_start < range->start) gaps.push_back({gap_start, range->start});
      cursor = std::max<Wide>(cursor, range->end);
    }
    const Wide gap_start = wide_align_up(cursor, 8);
    if (gap_start < kTileMemoryEnd) gaps.push_back({gap_start, kTileMemoryEnd});
  }

  std::vector<const AddressRange*> order;
  order.reserve(objects.size());
  for (const AddressRange& object : objects) order.push_back(&object);
  // Sorts pointers, leaving the caller's objects in place. Stability keeps objects of equal size
  // in the caller's order, so the same input gives the same layout.
  std::ranges::stable_sort(order, std::ranges::greater{},
                           [](const AddressRange* object) { return object->end - object->start; });

  PackedDataObjects packed;
  std::vector<AddressRange> placed;
  placed.reserve(objects.size());
  for (const AddressRange* object : order) {
    const Wide size = object->end - object->start;
    Gap* best = nullptr;
    Wide best_slack = 0;
    for (Gap& gap : gaps) {
      // Aligned again for each object, because an earlier placement may have left the gap's start
      // at an odd address.
      const Wide address = wide_align_up(gap.start, 8);
      if (address + size > gap.end) continue;
      const Wide slack = gap.end - (address + size);
      // The strict comparison keeps the first, and so the lowest, of equally tight gaps. A
      // 0x30-byte object offered aligned gaps of 0x100 and 0x40 bytes leaves slack 0xD0 or 0x10
      // and takes the second.
      if (best == nullptr || slack < best_slack) {
        best = &gap;
        best_slack = slack;
      }
    }
    if (best == nullptr) {
      // Counts what is left after the objects already placed, not the tile's original free space.
      Wide free_bytes = 0;
      Wide largest_gap = 0;
      for (const Gap& gap : gaps) {
        free_bytes += gap.end - gap.start;
        largest_gap = std::max(largest_gap, gap.end - gap.start);
      }
      return std::unexpected(error(
          fmt::format("no tile-memory gap can hold a {}-byte static data object on tile {}: {} "
                      "free bytes, {}-byte largest gap",
                      size, tile, free_bytes, largest_gap)));
    }
    const Wide address = wide_align_up(best->start, 8);
    // The object sits at the front of the gap, so the remainder is still one interval. A 13-byte
    // object at 0x60000 moves the start to 0x6000D, and the next object there goes to 0x60010.
    best->start = address + size;
    // Inside a gap, so below the window end.
    packed.relocations[object->start] = static_cast<std::uint32_t>(address);
    placed.push_back(
        {static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address + size)});
  }

  // Objects were placed in order of size, while merging needs them in order of address.
  std::ranges::sort(placed);
  for (const AddressRange& range : placed) {
    // Touching ranges are joined too, but alignment padding keeps neighbours apart:
    // 0x60000..0x6000D and 0x60010..0x60020 stay two ranges.
    if (!packed.merged.empty() && packed.merged.back().end >= range.start) {
      packed.merged.back().end = std::max(packed.merged.back().end, range.end);
    } else {
      packed.merged.push_back(range);
    }
  }
  return packed;
}

std::expected<std::uint32_t, RuntimeError> executable_region_base_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::span<const AddressRange> additional_reserved) {
  const std::vector<AddressRange> reserved = reserved_list(runtime_end, true, additional_reserved);
  MergedRanges ranges(allocation_ranges.sorted, reserved);
  // Cursor and size are both whole granules from here on, so each base tried is a granule base and
  // the code's last granule is entirely its own.
  const Wide size = wide_align_up(required_size, kCodeGranule);
  Wide cursor = wide_align_up(kReservedEnd, kCodeGranule);
  // Widening may reorder ranges that start in one granule: each such group is walked by its
  // widened ends.
  std::vector<Wide> ends;
  const AddressRange* next = ranges.next();
  while (next != nullptr) {
    // Rounding starts down and ends up makes a partly used granule count as fully occupied. Raw
    // starts ascend, so the rounded starts do as well, and ranges with equal rounded starts arrive
    // one after another.
    const Wide start = next->start & ~Wide{kCodeGranule - 1};
    ends.clear();
    while (next != nullptr && (next->start & ~Wide{kCodeGranule - 1}) == start) {
      ends.push_back(wide_align_up(next->end, kCodeGranule));
      next = ranges.next();
    }
    std::ranges::sort(ends);
    for (const Wide end : ends) {
      if (cursor >= end || start >= kTileMemoryEnd) continue;
      if (cursor + size > kMaxAddress) {
        return std::unexpected(error("executable region address overflow"));
      }
      // Can succeed only while the cursor is still below this group's start; once one end is
      // taken, the cursor lies beyond it.
      if (start >= cursor + size) return static_cast<std::uint32_t>(cursor);
      cursor = std::max(cursor, end);  // both on granules
    }
  }
  if (cursor + size <= kTileMemoryEnd) return static_cast<std::uint32_t>(cursor);
  return std::unexpected(error(fmt::format(
      "no tile {} tile-memory interval can hold {} bytes of executable code", tile, size)));
}

std::expected<ExecutableBases, RuntimeError> executable_region_bases_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t image_size, std::uint32_t program_size,
    std::span<const AddressRange> additional_reserved) {
  const bool image_first = image_size > program_size;
  const std::uint32_t first_size = image_first ? image_size : program_size;
  const std::uint32_t second_size = image_first ? program_size : image_size;
  const auto first = executable_region_base_for_tile(allocation_ranges, tile, runtime_end,
                                                     first_size, additional_reserved);
  if (!first) return std::unexpected(first.error());
  // Checks the unrounded size, while the search itself rounded it up to granules.
  const auto first_end = nuv_platform::checked_add(*first, first_size);
  if (!first_end) {
    return std::unexpected(error(image_first ? "linked image address overflow"
                                             : "generated program address overflow"));
  }
  std::vector<AddressRange> reserved(additional_reserved.begin(), additional_reserved.end());
  // Without this entry the second search would find the same free space again. The exact end is
  // enough, since the search widens every reserved range to whole granules and so keeps image and
  // program in separate ones.
  reserved.push_back({*first, *first_end});
  const auto second =
      executable_region_base_for_tile(allocation_ranges, tile, runtime_end, second_size, reserved);
  if (!second) return std::unexpected(second.error());
  // Maps placement order back to roles: first is the image's base only when the image was the
  // larger.
  return image_first ? ExecutableBases{*first, *second} : ExecutableBases{*second, *first};
}

std::expected<std::uint32_t, RuntimeError> allocate_low_runtime_range(
    const nuv_compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles, std::span<const AddressRange> reserved) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  std::vector<bool> requested(topology.tile_count(), false);
  for (std::size_t logical = 0; logical < topology.tile_count(); ++logical) {
    // The caller names physical tiles but allocations carry logical ones, so the request is turned
    // into a table by logical index.
    requested[logical] = physical_tiles.contains(topology.logical_to_physical[logical]);
  }
  // Only what can overlap a candidate that ends at or below the limit matters: ranges that
  // start below the limit and end above the first candidate.
  const auto may_block = [](std::uint32_t start, std::uint32_t end) {
    return start < kHostStagingLimit && end > kHostStagingBase;
  };
  bool unmapped_tile = false;
  std::vector<AddressRange> blockers;
  for (const nuv_compiler::Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home()) continue;
    if (allocation.tile >= requested.size()) {
      // Only recorded here: every candidate below is then passed over, and the search ends in its
      // general failure message.
      unmapped_tile = true;
      continue;
    }
    if (!requested[allocation.tile]) continue;
    const std::uint32_t end = allocation.end_saturating();
    if (may_block(allocation.address, end)) blockers.push_back({allocation.address, end});
  }
  for (const AddressRange& range : reserved) {
    if (may_block(range.start, range.end)) blockers.push_back(range);
  }
  std::ranges::sort(blockers);

  // The same address must be free on all requested tiles, so their blockers are pooled in one list
  // and the first candidate clear of them all wins.
  for (std::uint32_t candidate = kHostStagingBase; candidate < kHostStagingLimit; candidate += 32) {
    const auto end = nuv_platform::checked_add(candidate, size);
    if (!end) return std::unexpected(error("low runtime allocation overflow"));
    // A candidate whose end passes the limit is skipped rather than reported, so a size that is
    // merely too large reaches the final message, while one that leaves 32 bits fails just above.
    if (*end > kHostStagingLimit || unmapped_tile) continue;
    const bool clear = std::ranges::none_of(blockers, [&](const AddressRange& blocker) {
      return ranges_overlap(candidate, *end, blocker.start, blocker.end);
    });
    if (clear) return candidate;
  }
  return std::unexpected(error("no exchange-window range is available for host runtime data"));
}

}  // namespace nuv_runtime
