#pragma once
// What the appenders look up in a growing schedule, kept current as it grows instead of found
// again by a walk over every allocation ever made: the next tensor id, each tensor's allocations,
// each tile's allocations, the bytes each tile has ever had occupied, and the allocations each
// tile may still hold live. A schedule of 27 encoder layers holds tens of millions of
// allocations; with the index an append costs what it adds, not what came before.
//
// The index lives in the schedule (Schedule::index) and is brought up to date on each use:
// allocations appended since are taken in, and a list that shrank or whose last indexed
// allocation changed is indexed anew. The appenders' lifetime edits go through a ScheduleEdit,
// which reports them (`lifetime_changed`); code that edits earlier allocations in place by hand
// must call Schedule::forget_index.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

class ScheduleIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The index of `schedule`, up to date.
  static ScheduleIndex& current(const Schedule& schedule);

  // The lifetime of allocation `i` changed in place.
  void lifetime_changed(const Schedule& schedule, std::size_t i);

  std::optional<TensorId> largest_tensor() const { return largest_tensor_; }

  // Whether the index has taken in no allocation from `allocations` on and was brought up to
  // date at no phase count above `phases`: then it still holds for a schedule cut back to those
  // counts (see ScheduleEdit).
  bool within(std::size_t allocations, PhaseIndex phases) const {
    return absorbed_ <= allocations && floor_ <= phases;
  }

  // The allocations of a tensor and of a tile, in list order.
  template <class Visit>
  void for_each_of_tensor(TensorId tensor, Visit&& visit) const {
    const Ends* ends = ends_of(*this, tensor);
    if (ends == nullptr) return;
    for (std::uint32_t i = ends->first; i != kNone; i = next_of_tensor_[i]) visit(i);
  }
  template <class Visit>
  void for_each_on_tile(std::uint16_t tile, Visit&& visit) const {
    if (tile >= first_on_tile_.size()) return;
    for (std::uint32_t i = first_on_tile_[tile]; i != kNone; i = next_on_tile_[i]) visit(i);
  }

  // What occupied_intervals_by_tile gives over the schedule's allocations for the phases
  // [from, open end), with its error for an allocation beyond the tile count.
  std::expected<std::vector<OccupiedList>, CompileError> occupied(const Schedule& schedule,
                                                                  PhaseIndex from,
                                                                  std::uint32_t base,
                                                                  std::uint32_t limit) const;
  // The same for one tile below the tile count.
  OccupiedList occupied_on(const Schedule& schedule, std::uint16_t tile, PhaseIndex from,
                           std::uint32_t base, std::uint32_t limit) const;

  // The allocations of a tile that may be live in some phase at or after `from` (a superset, in
  // no particular order), or none when the index no longer knows: the caller then walks the
  // tile's allocations.
  std::optional<std::span<const std::uint32_t>> maybe_live_on(std::uint16_t tile,
                                                              PhaseIndex from) const;
  // Visits each allocation of a tile that may be live in some phase at or after `from`: those
  // maybe_live_on gives, or else every allocation of the tile. In no particular order.
  template <class Visit>
  void for_each_maybe_live_on(std::uint16_t tile, PhaseIndex from, Visit&& visit) const {
    if (const auto live = maybe_live_on(tile, from)) {
      for (const std::uint32_t i : *live) visit(i);
    } else {
      for_each_on_tile(tile, visit);
    }
  }

  // The summed sizes of the tile's allocations that start before `before`, end after program
  // start and begin inside one of the arenas. Kept per tile from one call to the next, so that a
  // tile's older allocations are not summed again: a call with other arenas or an earlier
  // `before` starts over.
  std::uint64_t bytes_in_arenas(const Schedule& schedule, std::uint16_t tile, PhaseIndex before,
                                std::span<const MemoryArena> arenas);

 private:
  void rebuild(const Schedule& schedule);
  // Room for the per-allocation lists to cover `allocations` allocations.
  void reserve(std::size_t allocations);
  void absorb(const Schedule& schedule, std::size_t i);
  void prune(const Schedule& schedule, PhaseIndex floor);

  std::size_t absorbed_ = 0;
  Allocation last_ = {};
  std::optional<TensorId> largest_tensor_;
  // Each tensor's first and last allocation. Planners number tensors densely, so an id not far
  // above the allocation count is kept in a list by id; any other in a map.
  struct Ends {
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
  };
  // The ends of a tensor, or null; const as `self` is.
  template <class Self>
  static auto ends_of(Self& self, TensorId tensor) -> decltype(&self.dense_tensors_[0]) {
    if (tensor < self.dense_tensors_.size() && self.dense_tensors_[tensor].first != kNone) {
      return &self.dense_tensors_[tensor];
    }
    const auto found = self.sparse_tensors_.find(tensor);
    return found == self.sparse_tensors_.end() ? nullptr : &found->second;
  }
  std::vector<Ends> dense_tensors_;
  std::unordered_map<TensorId, Ends> sparse_tensors_;
  std::vector<std::uint32_t> next_of_tensor_;
  std::vector<std::uint32_t> first_on_tile_, last_on_tile_, next_on_tile_;
  // Per tile below the tile count: the merged bytes of every allocation with a non-empty
  // lifetime (lifetimes never become empty again), and the allocations whose lifetime reaches
  // past `floor_`.
  std::vector<OccupiedList> ever_;
  std::vector<std::vector<std::uint32_t>> live_;
  PhaseIndex floor_ = 0;
  // Allocations on tiles at or beyond the tile count, in list order.
  std::vector<std::uint32_t> beyond_;

  // bytes_in_arenas per tile: the sum over the tile's allocations up to `last` (kNone before
  // any), and those of them inside the arenas that did not count yet.
  struct ArenaBytes {
    std::uint32_t last = kNone;
    std::uint64_t sum = 0;
    std::vector<std::uint32_t> waiting;
  };
  std::vector<MemoryArena> arena_bytes_arenas_;
  PhaseIndex arena_bytes_before_ = 0;
  std::unordered_map<std::uint16_t, ArenaBytes> arena_bytes_;
};

// find_free_region_in_arenas over the schedule's allocations, for the phases from `live_from` to
// the open end, on a tile below the tile count.
std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    const Schedule& schedule, std::uint16_t tile, std::uint32_t size, PhaseIndex live_from,
    std::span<const MemoryArena> arenas, std::uint32_t alignment, MemoryPlacement placement);

}  // namespace nuv_compiler
