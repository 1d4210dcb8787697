/*
 * Finds free address ranges in a tile's SRAM and looks up where a tensor's allocations sit. A
 * search clips the allocations live in the asked phases to an address window, merges them into
 * intervals sorted by start, and takes the first gap, from the low or the high end, that holds the
 * aligned size. Callers may instead carry a list of occupied intervals from one placement to the
 * next, and each placement then adds its own interval. AllocationIndex picks one of two layouts
 * when built, by how dense the tensor ids are; a non-empty offsets_ marks the dense one.
 */
#include "nuv_compiler/memory_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/large_lists.hpp"

namespace nuv_compiler {

namespace {

// Sizes a list of tens of millions of entries, filled once in scattered order: on large pages,
// asked for before the first write, so that it faults per large page instead of per page.
template <class T>
void size_on_large_pages(std::vector<T>& list, std::size_t size, const T& value) {
  // reserve gets the buffer without writing to it, and assign then fits the capacity and keeps
  // that buffer; an assign before the advice would touch its pages first.
  list.reserve(size);
  nuv_platform::advise_large_pages(list.data(), size * sizeof(T));
  list.assign(size, value);
}

bool is_power_of_two(std::uint32_t value) {
  return std::has_single_bit(value);
}

// The highest multiple of `alignment` (a power of two) at or below `cursor - size`.
std::optional<std::uint32_t> high_candidate(std::uint32_t cursor, std::uint32_t size,
                                            std::uint32_t alignment) {
  // Without this test the subtraction would wrap to a huge address. Cursor 0x88000, size 0x30 and
  // alignment 0x20 give 0x87fd0, rounded down to 0x87fc0.
  if (size > cursor) return std::nullopt;
  return (cursor - size) & ~(alignment - 1);
}

std::optional<std::uint32_t> low_candidate(std::uint32_t cursor, std::uint32_t size,
                                           std::uint32_t alignment, std::uint32_t gap_end) {
  const auto candidate = align_u32(cursor, alignment);
  // The sum is taken in 64 bits, since an aligned address near the top of the range plus the size
  // could wrap and seem to fit.
  if (!candidate || std::uint64_t{*candidate} + size > gap_end) return std::nullopt;
  return candidate;
}

// The gap choice inside one window over a list sorted by start (not necessarily merged).
std::optional<std::uint32_t> choose_gap(std::span<const Interval> occupied, std::uint32_t size,
                                        const MemoryConstraint& c) {
  if (c.placement == MemoryPlacement::Low) {
    std::uint32_t cursor = c.base;
    for (const Interval& interval : occupied) {
      if (interval.start > cursor) {
        if (auto fit = low_candidate(cursor, size, c.alignment, interval.start)) return fit;
      }
      // The maximum keeps the cursor in place when an interval ends inside an earlier one: after
      // [0, 100), [10, 20) must not pull it back to 20.
      cursor = std::max(cursor, interval.end);
    }
    return low_candidate(cursor, size, c.alignment, c.limit);
  }
  std::uint32_t cursor = c.limit;
  for (auto it = occupied.rbegin(); it != occupied.rend(); ++it) {
    if (it->end < cursor) {
      const auto candidate = high_candidate(cursor, size, c.alignment);
      // Rounding down can push the candidate into the interval below. In the window [0, 100) with
      // [40, 60) taken, 40 bytes aligned to 8 start at 60, round to 56 and fail here; the search
      // goes on from 40 and ends at 0.
      if (candidate && *candidate >= it->end) return candidate;
    }
    cursor = std::min(cursor, it->start);
  }
  const auto candidate = high_candidate(cursor, size, c.alignment);
  if (candidate && *candidate >= c.base) return candidate;
  return std::nullopt;
}

// Keeps the list sorted by start, which choose_gap needs, but does not merge neighbours that
// touch.
void insert_sorted(OccupiedList& occupied, Interval interval) {
  const auto position = std::ranges::find_if(
      occupied, [&](const Interval& existing) { return existing.start >= interval.start; });
  occupied.insert(position, interval);
}

OccupiedList collect(std::span<const Allocation> allocations, std::uint16_t tile,
                     PhaseIndex live_from, PhaseIndex live_until, std::uint32_t base,
                     std::uint32_t limit) {
  OccupiedList list;
  for (const Allocation& allocation : allocations) {
    if (auto part = occupied_part(allocation, tile, live_from, live_until, base, limit)) {
      list.push_back(*part);
    }
  }
  merge_occupied(list);
  return list;
}

}  // namespace

std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  return nuv_platform::checked_align_up(value, alignment);
}

std::optional<Interval> occupied_part(const Allocation& allocation, std::uint16_t tile,
                                      PhaseIndex live_from, PhaseIndex live_until,
                                      std::uint32_t base, std::uint32_t limit) {
  if (allocation.tile != tile || !allocation.overlaps_lifetime(live_from, live_until)) {
    return std::nullopt;
  }
  // Only the part inside the window counts: [0x7f000, 0x81000) seen through [0x80000, 0x88000)
  // becomes [0x80000, 0x81000), and an allocation wholly outside ends up with start >= end.
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t end = std::min(allocation.end_saturating(), limit);
  if (start >= end) return std::nullopt;
  return Interval{start, end};
}

void merge_occupied(OccupiedList& list) {
  std::ranges::sort(list, [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Merges in place: merged counts the intervals written and never passes the one being read, so
  // nothing unread is overwritten. Touching intervals join as well: [0, 8), [8, 16), [20, 24)
  // becomes [0, 16), [20, 24).
  std::size_t merged = 0;
  for (const Interval& interval : list) {
    if (merged > 0 && interval.start <= list[merged - 1].end) {
      list[merged - 1].end = std::max(list[merged - 1].end, interval.end);
    } else {
      list[merged++] = interval;
    }
  }
  list.resize(merged);
}

// Needs a list already sorted and merged, because the binary search by end is valid only when ends
// rise together with starts.
void occupy(OccupiedList& list, Interval interval) {
  if (interval.start >= interval.end) return;
  // The first interval that ends at or after the start touches or follows the new one.
  auto first = std::ranges::lower_bound(list, interval.start, {}, &Interval::end);
  auto last = first;
  while (last != list.end() && last->start <= interval.end) ++last;
  if (first == last) {
    list.insert(first, interval);
    return;
  }
  // Intervals from first up to last collapse into first. Adding [4, 7) to [0, 4), [6, 8), [12, 16)
  // touches the first two and gives [0, 8), [12, 16). The last touched interval has the greatest
  // end of those touched.
  first->start = std::min(first->start, interval.start);
  first->end = std::max(std::prev(last)->end, interval.end);
  list.erase(std::next(first), last);
}

void occupy(OccupiedList& list, Interval interval, std::uint32_t base, std::uint32_t limit) {
  // An interval outside the window comes out of the clipping with start >= end, and the other
  // overload drops it.
  occupy(list, {std::max(interval.start, base), std::min(interval.end, limit)});
}

void merge_occupied_intervals(std::vector<OccupiedList>& lists) {
  for (OccupiedList& list : lists) merge_occupied(list);
}

std::expected<std::vector<OccupiedList>, CompileError> occupied_intervals_by_tile(
    std::span<const Allocation> allocations, std::uint16_t tile_count, PhaseIndex live_from,
    PhaseIndex live_until, std::uint32_t base, std::uint32_t limit) {
  std::vector<OccupiedList> lists(tile_count);
  for (const Allocation& allocation : allocations) {
    // Passing the allocation's own tile makes the tile test pass, so only lifetime and window
    // filter here. The tile count is checked afterwards: an allocation that is filtered out raises
    // no error, whatever its tile.
    auto part = occupied_part(allocation, allocation.tile, live_from, live_until, base, limit);
    if (!part) continue;
    if (allocation.tile >= tile_count) {
      return std::unexpected(CompileError::graph(
          fmt::format("allocation of tensor {} lies on tile {} beyond the tile count {}",
                      allocation.tensor, allocation.tile, tile_count)));
    }
    lists[allocation.tile].push_back(*part);
  }
  merge_occupied_intervals(lists);
  return lists;
}

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            PhaseIndex live_from,
                                                            PhaseIndex live_until,
                                                            const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  if (size == 0 || live_from >= live_until || !is_power_of_two(constraint.alignment) ||
      base >= limit || size > limit - base) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const OccupiedList occupied = collect(allocations, tile, live_from, live_until, base, limit);
  if (auto address = choose_gap(occupied, size, constraint)) return *address;

  // The merged list lies inside the window, so its lengths add up to the occupied bytes.
  std::uint64_t live_bytes = 0;
  std::uint32_t largest_gap = 0;
  std::uint32_t cursor = base;
  for (const Interval& interval : occupied) {
    live_bytes += interval.end - interval.start;
    largest_gap = std::max(largest_gap, interval.start - cursor);
    cursor = interval.end;
  }
  // Gaps are measured without regard to alignment, so the message may report one as large as the
  // request: [8, 72) has 64 bytes but holds no 64-byte block aligned to 64.
  largest_gap = std::max(largest_gap, limit - cursor);
  return std::unexpected(CompileError::memory(fmt::format(
      "no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", size,
      tile, base, limit, live_bytes, largest_gap)));
}

std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    PhaseIndex live_from, PhaseIndex live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement) {
  if (arenas.empty()) {
    return std::unexpected(CompileError::memory("allocation requires an SRAM arena"));
  }
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  OccupiedList occupied = collect(allocations, tile, live_from, live_until, base, limit);
  // Size, alignment and arena bounds are checked in this call. The interval it inserts goes into
  // the local list and is dropped with it, so the address is not reserved until the caller records
  // an allocation.
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

// Does not check its arguments: the size must be non-zero, the alignment a power of two, and the
// list sorted and inside the constraint's window. A failed search leaves the list unchanged.
std::expected<std::uint32_t, CompileError> allocate_from_occupied(
    OccupiedList& occupied, std::uint32_t size, const MemoryConstraint& constraint) {
  const auto address = choose_gap(occupied, size, constraint);
  if (!address) {
    return std::unexpected(
        CompileError::memory(fmt::format("no {}-byte region in SRAM arena", size)));
  }
  insert_sorted(occupied, Interval{*address, *address + size});
  return *address;
}

// Tries the arenas in the given order and takes the first that fits, even if a later one has a
// closer fit. The arenas are validated before the first try, so one bad arena fails the call even
// when an earlier one has room.
std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    OccupiedList& occupied, std::uint32_t size, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement) {
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) ||
      std::ranges::any_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; })) {
    return std::unexpected(CompileError::memory("invalid SRAM arena allocation"));
  }
  OccupiedList clipped;
  for (const MemoryArena& arena : arenas) {
    clipped.clear();
    for (const Interval& interval : occupied) {
      const std::uint32_t start = std::max(interval.start, arena.base);
      const std::uint32_t end = std::min(interval.end, arena.limit);
      if (start < end) clipped.push_back({start, end});
    }
    const MemoryConstraint window{arena.base, arena.limit, alignment, placement};
    if (auto address = allocate_from_occupied(clipped, size, window)) {
      // The call above recorded the block only in the clipped copy; the caller's list needs it
      // too, or the next placement could return the same bytes.
      insert_sorted(occupied, Interval{*address, *address + size});
      return *address;
    }
  }
  return std::unexpected(
      CompileError::memory(fmt::format("no arena can hold a {}-byte SRAM allocation", size)));
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  TensorId largest = 0;
  for (const Allocation& a : allocations) largest = std::max(largest, a.tensor);
  // The limit keeps offsets_ in proportion to the list: 1000 allocations allow ids up to 5024. An
  // empty list also lands here, with one empty group for tensor 0.
  if (largest <= 4 * allocations.size() + 1024) {
    // Tensor ids are dense, as planners number them: bucket by tensor (a counting sort keeps
    // schedule order), then order each bucket by tile, keeping schedule order within a tile.
    size_on_large_pages(offsets_, std::size_t{largest} + 2, std::uint32_t{0});
    // Counts go one place up, so the running sum turns them into group starts. Tensors 0, 0, 2
    // give counts 0, 2, 0, 1 and offsets 0, 2, 2, 3: tensor 1 is empty and tensor 2 owns entry 2.
    for (const Allocation& a : allocations) ++offsets_[a.tensor + 1];
    for (std::size_t t = 1; t < offsets_.size(); ++t) offsets_[t] += offsets_[t - 1];
    size_on_large_pages(grouped_, allocations.size(), static_cast<const Allocation*>(nullptr));
    // The tiles are taken while the allocations are read in order: sorting by them, and the
    // lookups, then never reach into the allocations, scattered over the list.
    size_on_large_pages(tiles_, allocations.size(), std::uint16_t{0});
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (const Allocation& a : allocations) {
      const std::uint32_t at = fill[a.tensor]++;
      grouped_[at] = &a;
      tiles_[at] = a.tile;
    }
    // Most tensors are placed tile after tile already.
    std::vector<std::pair<std::uint16_t, const Allocation*>> bucket;
    for (std::size_t t = 0; t + 1 < offsets_.size(); ++t) {
      const auto tiles = std::span(tiles_).subspan(offsets_[t], offsets_[t + 1] - offsets_[t]);
      if (std::ranges::is_sorted(tiles)) continue;
      const auto group = std::span(grouped_).subspan(offsets_[t], tiles.size());
      bucket.clear();
      for (std::size_t i = 0; i < tiles.size(); ++i) bucket.emplace_back(tiles[i], group[i]);
      std::ranges::stable_sort(bucket, {}, &std::pair<std::uint16_t, const Allocation*>::first);
      // Both lists are rewritten together, as tiles_[i] must remain the tile of grouped_[i] for
      // at().
      for (std::size_t i = 0; i < tiles.size(); ++i) std::tie(tiles[i], group[i]) = bucket[i];
    }
    return;
  }
  // Count per location, then lay the groups out contiguously in schedule order.
  std::vector<std::uint32_t> slot(allocations.size());
  by_location_.reserve(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    auto [entry, inserted] = by_location_.try_emplace(Key{a.tensor, a.tile}, Range{0, 0});
    // Before the increment the count is this allocation's rank within its location, which keeps
    // schedule order in the group.
    slot[i] = entry->second.count++;
  }
  std::uint32_t next = 0;
  for (auto& [key, range] : by_location_) {
    range.first = next;
    next += range.count;
  }
  grouped_.resize(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    const Range& range = by_location_.find(Key{a.tensor, a.tile})->second;
    grouped_[range.first + slot[i]] = &a;
  }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  if (!offsets_.empty()) {
    if (tensor >= offsets_.size() - 1) return {};
    const auto tiles = std::span<const std::uint16_t>(tiles_).subspan(
        offsets_[tensor], offsets_[tensor + 1] - offsets_[tensor]);
    // Works because the constructor left each group's tiles in ascending order; a tile that is
    // absent gives an empty slice.
    const auto [first, last] = std::ranges::equal_range(tiles, tile);
    return std::span<const Allocation* const>(grouped_).subspan(
        offsets_[tensor] + static_cast<std::size_t>(first - tiles.begin()),
        static_cast<std::size_t>(last - first));
  }
  const auto found = by_location_.find(Key{tensor, tile});
  if (found == by_location_.end()) return {};
  return std::span<const Allocation* const>(grouped_).subspan(found->second.first,
                                                              found->second.count);
}

namespace {

const Allocation* first_home(std::span<const Allocation* const> allocations) {
  const auto home =
      std::ranges::find_if(allocations, [](const Allocation* a) { return a->kind.is_home(); });
  return home == allocations.end() ? nullptr : *home;
}

CompileError missing_home(TensorId tensor, std::uint16_t tile) {
  return CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile));
}

}  // namespace

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  if (const Allocation* home = first_home(at(tensor, tile))) return home->address;
  return std::unexpected(missing_home(tensor, tile));
}

// This is only a hint, but the lookup itself reads the offsets and tiles. To gain from it in the
// dense layout, call prefetch_group first, then prefetch_tiles, then this, with time between the
// calls for the lines to arrive.
void AllocationIndex::prefetch(TensorId tensor, std::uint16_t tile) const {
  if (const auto allocations = at(tensor, tile); !allocations.empty()) {
    __builtin_prefetch(allocations.front());
  }
}

void AllocationIndex::prefetch_group(TensorId tensor) const {
  if (!offsets_.empty() && tensor < offsets_.size() - 1) __builtin_prefetch(&offsets_[tensor]);
}

void AllocationIndex::prefetch_tiles(TensorId tensor) const {
  if (offsets_.empty() || tensor >= offsets_.size() - 1) return;
  const std::uint32_t first = offsets_[tensor];
  const std::uint32_t last = offsets_[tensor + 1];
  if (first == last) return;
  // The search starts in the middle of the group's tiles; a group of one tile is all in one line.
  __builtin_prefetch(&tiles_[first + (last - first) / 2]);
  __builtin_prefetch(&grouped_[first]);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, PhaseIndex compute_phase) const {
  const auto allocations = at(tensor, tile);
  // Staged copies are tried before the home, which may come earlier in the group.
  for (const Allocation* allocation : allocations) {
    if (allocation->staged_for_compute(compute_phase)) return allocation->address;
  }
  if (const Allocation* home = first_home(allocations)) return home->address;
  return std::unexpected(missing_home(tensor, tile));
}

}  // namespace nuv_compiler
