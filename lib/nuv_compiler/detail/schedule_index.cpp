/*
 * Keeps an index cached in the schedule and answers occupancy and free-space queries from it.
 * `current` is the way in: it extends or rebuilds the cache, passing each new allocation through
 * `absorb`, then prunes the live lists up to the phase count. Entries are positions in the
 * schedule's allocation list, so queries must get the schedule the index was built from. What the
 * live lists can answer depends on `floor_`; queries about earlier phases take a wider walk.
 */
#include "nuv_compiler/detail/schedule_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "platform/large_lists.hpp"

namespace nuv_compiler {

using nuv_platform::reserve_growing;

ScheduleIndex& ScheduleIndex::current(const Schedule& schedule) {
  std::shared_ptr<ScheduleIndex>& cache = schedule.index.index;
  const std::vector<Allocation>& allocations = schedule.allocations;
  // The length test comes before the comparison with `last_`, which keeps that access in range:
  // with 5 absorbed and 4 left, the index is stale without reading entry 4.
  const bool stale = !cache || cache->ever_.size() != schedule.tile_count ||
                     allocations.size() < cache->absorbed_ ||
                     (cache->absorbed_ > 0 && !(allocations[cache->absorbed_ - 1] == cache->last_));
  if (stale) {
    cache = std::make_shared<ScheduleIndex>();
    cache->rebuild(schedule);
  } else {
    cache->reserve(allocations.size());
    for (std::size_t i = cache->absorbed_; i < allocations.size(); ++i) cache->absorb(schedule, i);
  }
  // Phases appended next start at the phase count, so what ends by then cannot be live in them.
  // With 10 phases, an allocation with `live_until` 10 is dropped and one with 11 stays.
  cache->prune(schedule, schedule.phases.size());
  return *cache;
}

void ScheduleIndex::rebuild(const Schedule& schedule) {
  ever_.assign(schedule.tile_count, {});
  live_.assign(schedule.tile_count, {});
  reserve(schedule.allocations.size());
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) absorb(schedule, i);
}

void ScheduleIndex::reserve(std::size_t allocations) {
  reserve_growing(next_of_tensor_, allocations);
  reserve_growing(next_on_tile_, allocations);
}

// Must be called for each position in turn: the push_backs below make entry `i` of both link lists
// belong to allocation `i`.
void ScheduleIndex::absorb(const Schedule& schedule, std::size_t i) {
  const Allocation& a = schedule.allocations[i];
  const auto index = static_cast<std::uint32_t>(i);
  if (!largest_tensor_ || a.tensor > *largest_tensor_) largest_tensor_ = a.tensor;

  next_of_tensor_.push_back(kNone);
  Ends* ends = ends_of(*this, a.tensor);
  if (ends == nullptr) {
    // At index 100 ids up to 1224 go into the list and 1225 into the map. A tensor already in the
    // map stays there, because `ends_of` finds it before this test is reached.
    if (a.tensor <= 2 * std::uint64_t{index} + 1024) {
      if (a.tensor >= dense_tensors_.size()) {
        // The list grows to the id only: filling a doubled list at once would write hundreds of
        // megabytes in one append of a many-layer schedule.
        reserve_growing(dense_tensors_, a.tensor + 1);
        dense_tensors_.resize(a.tensor + 1);
      }
      ends = &dense_tensors_[a.tensor];
    } else {
      ends = &sparse_tensors_[a.tensor];
    }
    ends->first = index;
  } else {
    next_of_tensor_[ends->last] = index;
  }
  ends->last = index;
  next_on_tile_.push_back(kNone);
  // These lists grow to whatever tile appears, even beyond the tile count, unlike `ever_` and
  // `live_`, which are sized once in `rebuild`.
  if (a.tile >= first_on_tile_.size()) {
    first_on_tile_.resize(std::size_t{a.tile} + 1, kNone);
    last_on_tile_.resize(std::size_t{a.tile} + 1, kNone);
  }
  if (first_on_tile_[a.tile] == kNone) {
    first_on_tile_[a.tile] = index;
  } else {
    next_on_tile_[last_on_tile_[a.tile]] = index;
  }
  last_on_tile_[a.tile] = index;

  if (a.tile >= schedule.tile_count) {
    beyond_.push_back(index);
  } else if (a.live_from < a.live_until) {
    occupy(ever_[a.tile], {a.address, a.end_saturating()});
    if (a.live_until > floor_) live_[a.tile].push_back(index);
  }
  absorbed_ = i + 1;
  last_ = a;
}

void ScheduleIndex::lifetime_changed(const Schedule& schedule, std::size_t i) {
  if (i >= absorbed_) return;  // taken in with its new lifetime on the next use
  const Allocation& a = schedule.allocations[i];
  // An allocation that counted towards a tile's bytes and no longer would: sum that tile anew.
  if (const auto bytes = arena_bytes_.find(a.tile);
      bytes != arena_bytes_.end() && bytes->second.last != kNone && i <= bytes->second.last &&
      !(a.live_from < schedule.phases.size() + 1 && a.live_until > 0) &&
      std::ranges::find(bytes->second.waiting, i) == bytes->second.waiting.end()) {
    arena_bytes_.erase(bytes);
  }
  // Without this refresh the next `current` would take the edit for a changed list and rebuild
  // everything.
  if (i + 1 == absorbed_) last_ = a;
  if (a.tile >= schedule.tile_count || a.live_from >= a.live_until) return;
  occupy(ever_[a.tile], {a.address, a.end_saturating()});
  std::vector<std::uint32_t>& live = live_[a.tile];
  const auto index = static_cast<std::uint32_t>(i);
  // A lengthened lifetime can bring back a pruned allocation: with the floor at 10, moving
  // `live_until` from 10 to 12 lists it again. The search prevents a second entry.
  if (a.live_until > floor_ && std::ranges::find(live, index) == live.end()) live.push_back(index);
}

void ScheduleIndex::prune(const Schedule& schedule, PhaseIndex floor) {
  // The floor only rises, since entries already dropped could not be restored for a lower one.
  if (floor <= floor_) return;
  floor_ = floor;
  for (std::vector<std::uint32_t>& live : live_) {
    std::erase_if(live,
                  [&](std::uint32_t i) { return schedule.allocations[i].live_until <= floor; });
  }
}

namespace {

// The part of a merged list inside [base, limit); still merged.
OccupiedList clipped(const OccupiedList& list, std::uint32_t base, std::uint32_t limit) {
  OccupiedList out;
  for (const Interval& interval : list) {
    const std::uint32_t start = std::max(interval.start, base);
    const std::uint32_t end = std::min(interval.end, limit);
    // [100, 200) clipped to base 150 and limit 180 gives [150, 180); an interval wholly outside
    // ends up with start >= end and is dropped.
    if (start < end) out.push_back({start, end});
  }
  return out;
}

}  // namespace

OccupiedList ScheduleIndex::occupied_on(const Schedule& schedule, std::uint16_t tile,
                                        PhaseIndex from, std::uint32_t base,
                                        std::uint32_t limit) const {
  // Every non-empty lifetime reaches phase 0 or later, so the merged `ever_` bytes are the whole
  // answer.
  if (from == 0) return clipped(ever_[tile], base, limit);
  OccupiedList list;
  const auto add = [&](std::uint32_t i) {
    if (auto part = occupied_part(schedule.allocations[i], tile, from, kOpenEnd, base, limit)) {
      list.push_back(*part);
    }
  };
  // Anything live at or after `from` ends past the floor and is therefore in `live_`. Below the
  // floor pruned entries may matter, so the tile's full chain is walked.
  if (from >= floor_) {
    for (const std::uint32_t i : live_[tile]) add(i);
  } else {
    for_each_on_tile(tile, add);
  }
  merge_occupied(list);
  return list;
}

std::expected<std::vector<OccupiedList>, CompileError> ScheduleIndex::occupied(
    const Schedule& schedule, PhaseIndex from, std::uint32_t base, std::uint32_t limit) const {
  if (from != 0 && from < floor_) {
    return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, from, kOpenEnd,
                                      base, limit);
  }
  for (const std::uint32_t i : beyond_) {
    const Allocation& a = schedule.allocations[i];
    // An allocation beyond the tile count is an error only if it occupies bytes of this window in
    // these phases.
    if (occupied_part(a, a.tile, from, kOpenEnd, base, limit)) {
      return std::unexpected(CompileError::graph(
          fmt::format("allocation of tensor {} lies on tile {} beyond the tile count {}", a.tensor,
                      a.tile, schedule.tile_count)));
    }
  }
  std::vector<OccupiedList> lists(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    lists[tile] = occupied_on(schedule, tile, from, base, limit);
  }
  return lists;
}

std::optional<std::span<const std::uint32_t>> ScheduleIndex::maybe_live_on(std::uint16_t tile,
                                                                           PhaseIndex from) const {
  // No value means the index cannot tell, while an empty span means that nothing is live.
  if (from < floor_ || tile >= live_.size()) return std::nullopt;
  return std::span<const std::uint32_t>(live_[tile]);
}

std::uint64_t ScheduleIndex::bytes_in_arenas(const Schedule& schedule, std::uint16_t tile,
                                             PhaseIndex before,
                                             std::span<const MemoryArena> arenas) {
  const auto inside = [&](const Allocation& a) {
    return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
      // Only the start address decides; an allocation that begins inside an arena counts with its
      // full size.
      return arena.base <= a.address && a.address < arena.limit;
    });
  };
  const auto counts = [&](const Allocation& a) { return a.live_from < before && a.live_until > 0; };
  // Sums can only grow. After a call with `before` 8, one with 5 would still include an allocation
  // starting at phase 6, so all tiles start over.
  if (before < arena_bytes_before_ || !std::ranges::equal(arenas, arena_bytes_arenas_)) {
    arena_bytes_.clear();
    arena_bytes_arenas_.assign(arenas.begin(), arenas.end());
  }
  arena_bytes_before_ = before;
  ArenaBytes& bytes = arena_bytes_[tile];
  // Allocations that have come to count since the last call move from `waiting` into the sum, each
  // once.
  std::erase_if(bytes.waiting, [&](std::uint32_t i) {
    const Allocation& a = schedule.allocations[i];
    if (!counts(a)) return false;
    bytes.sum += a.size;
    return true;
  });
  if (tile >= first_on_tile_.size()) return bytes.sum;
  // Resumes after the last allocation visited, so only newer ones are walked.
  std::uint32_t i = bytes.last == kNone ? first_on_tile_[tile] : next_on_tile_[bytes.last];
  for (; i != kNone; i = next_on_tile_[i]) {
    const Allocation& a = schedule.allocations[i];
    bytes.last = i;
    if (!inside(a)) continue;
    if (counts(a)) {
      bytes.sum += a.size;
    } else {
      bytes.waiting.push_back(i);
    }
  }
  return bytes.sum;
}

std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    const Schedule& schedule, std::uint16_t tile, std::uint32_t size, PhaseIndex live_from,
    std::span<const MemoryArena> arenas, std::uint32_t alignment, MemoryPlacement placement) {
  // Must precede the min and max below, which need a non-empty range.
  if (arenas.empty()) {
    return std::unexpected(CompileError::memory("allocation requires an SRAM arena"));
  }
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  // The window spans all arenas, gaps included. The list is a copy, so the region found is not
  // recorded in the index until its allocation is appended to the schedule.
  OccupiedList occupied =
      ScheduleIndex::current(schedule).occupied_on(schedule, tile, live_from, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

}  // namespace nuv_compiler
