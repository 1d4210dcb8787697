#pragma once
// Where tensors live and where new data can go on a tile.
//
// The allocation index answers, during lowering, where a tensor lives on a tile: its home, or
// the staged copy that a compute phase reads. The free-region search answers, during planning,
// where new data fits: it gathers the byte ranges occupied during a range of phases, merges
// them and picks the lowest or the highest aligned gap, in one window or in arenas tried in
// order of preference.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // the lowest address that fits
  High = 1,  // the highest address that fits
};

// The search window [base, limit), the alignment of the result and the end to prefer.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;
  friend bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

// The occupied byte range [start, end).
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// One tile's occupied ranges, sorted by start; after merging disjoint and separated by at least
// one free byte.
using OccupiedList = std::vector<Interval>;

// The smallest multiple of `alignment` (non-zero) at or above `value`; none past 32 bits.
std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// The part of `allocation` that occupies [base, limit) on `tile` during the phases
// [live_from, live_until): none when it lies elsewhere, is not live then (an empty lifetime
// never is) or misses the window.
std::optional<Interval> occupied_part(const Allocation& allocation, std::uint16_t tile,
                                      PhaseIndex live_from, PhaseIndex live_until,
                                      std::uint32_t base, std::uint32_t limit);

// Sorts a list by (start, end) and merges overlapping or touching intervals.
void merge_occupied(OccupiedList& list);
// Adds an interval to a merged list, merging it with those it overlaps or touches; an empty
// interval adds nothing. With a window, only its part inside [base, limit) is added.
void occupy(OccupiedList& list, Interval interval);
void occupy(OccupiedList& list, Interval interval, std::uint32_t base, std::uint32_t limit);
// The same for every list.
void merge_occupied_intervals(std::vector<OccupiedList>& lists);

// One merged list per logical tile 0..tile_count for the window and phase range. Graph error
// when an allocation that occupies the window lies on a tile at or beyond `tile_count`.
std::expected<std::vector<OccupiedList>, CompileError> occupied_intervals_by_tile(
    std::span<const Allocation> allocations, std::uint16_t tile_count, PhaseIndex live_from,
    PhaseIndex live_until, std::uint32_t base, std::uint32_t limit);

// A free, aligned range of `size` bytes on `tile` for the phases [live_from, live_until).
std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            PhaseIndex live_from,
                                                            PhaseIndex live_until,
                                                            const MemoryConstraint& constraint);

// The same over arenas tried in order; the search window spans all of them.
std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    PhaseIndex live_from, PhaseIndex live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

// Picks a range in the constraint's window and inserts it into `occupied` (kept sorted by start,
// not re-merged). `occupied` must be sorted by start and lie inside the window; the alignment
// must be a power of two. A failure leaves the list unchanged.
std::expected<std::uint32_t, CompileError> allocate_from_occupied(
    OccupiedList& occupied, std::uint32_t size, const MemoryConstraint& constraint);

// Tries each arena in order with `allocate_from_occupied` and inserts the result into the full
// list.
std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    OccupiedList& occupied, std::uint32_t size, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

// Groups a schedule's allocations by (tensor, tile), in schedule order within a group. Borrows
// the allocation list, which must outlive the index and stay unchanged.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  // The allocations of (tensor, tile) in schedule order; empty when there are none.
  std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  // The address of the first Home allocation of (tensor, tile), whatever its lifetime; Memory
  // "missing home allocation for tensor {} on tile {}" when there is none.
  std::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                          std::uint16_t tile) const;

  // Where a compute phase reads the tensor: the first staging allocation of (tensor, tile) with
  // live_from < compute_phase <= live_until, else the home.
  std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor,
                                                                   std::uint16_t tile,
                                                                   PhaseIndex compute_phase) const;

  // Asks the memory for the first allocation of (tensor, tile), ahead of a lookup that reads it:
  // the allocations of a deep schedule are scattered over a gigabyte.
  void prefetch(TensorId tensor, std::uint16_t tile) const;
  // A lookup reads three scattered places one after the other: the tensor's group, the group's
  // tiles and then the allocation. Asked for in that order, a few lookups apart (prefetch_group,
  // then prefetch_tiles, then prefetch), each step only reads what the one before asked for,
  // instead of waiting for memory three times.
  void prefetch_group(TensorId tensor) const;
  void prefetch_tiles(TensorId tensor) const;

 private:
  struct Key {
    TensorId tensor;
    std::uint16_t tile;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<TensorId>{}(key.tensor * 0x9E3779B97F4A7C15ull ^ key.tile);
    }
  };
  struct Range {
    std::uint32_t first;
    std::uint32_t count;
  };

  std::vector<const Allocation*> grouped_;  // grouped by key, schedule order inside a group
  // With dense ids, the tile of each entry of grouped_: a tensor's bucket is searched by tile
  // without reaching into the scattered allocations.
  std::vector<std::uint16_t> tiles_;
  // Dense tensor ids: the group of tensor t (all its tiles, ascending) starts at offsets_[t].
  // Otherwise each key's group in by_location_.
  std::vector<std::uint32_t> offsets_;
  std::unordered_map<Key, Range, KeyHash> by_location_;
};

}  // namespace nuv_compiler
