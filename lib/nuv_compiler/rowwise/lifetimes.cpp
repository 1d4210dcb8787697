#include "nuv_compiler/rowwise/lifetimes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "nuv_compiler/memory_search.hpp"

namespace nuv_compiler::rowwise {

namespace {

bool is_open_home(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_until == kOpenEnd;
}

// The smallest id of `ids` missing from `present`; the smallest, so that which one an error
// names does not depend on hashing.
std::optional<TensorId> smallest_missing(const std::unordered_set<TensorId>& ids,
                                         const std::unordered_set<TensorId>& present) {
  std::optional<TensorId> missing;
  for (const TensorId id : ids) {
    if (!present.contains(id) && (!missing || id < *missing)) missing = id;
  }
  return missing;
}

}  // namespace

std::expected<void, CompileError> end_tensor_lifetimes(Schedule& schedule,
                                                       std::span<const TensorId> tensors) {
  const PhaseIndex phase = schedule.phases.size();
  const std::unordered_set<TensorId> named(tensors.begin(), tensors.end());

  // Only the bytes that a named tensor still holds are freed: a closed home's bytes may have
  // been handed to another tensor since, which must not end with it.
  std::unordered_set<TensorId> found;
  std::unordered_set<TensorId> with_home;
  std::unordered_set<TensorId> with_open_home;
  std::map<std::uint16_t, OccupiedList> ranges_by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    if (!named.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    if (!allocation.kind.is_home()) continue;
    with_home.insert(allocation.tensor);
    if (allocation.live_until != kOpenEnd) continue;
    with_open_home.insert(allocation.tensor);
    ranges_by_tile[allocation.tile].push_back({allocation.address, allocation.end_saturating()});
  }
  if (const auto unknown = smallest_missing(named, found)) {
    return std::unexpected(
        CompileError::graph(fmt::format("cannot end unknown tensor {}", *unknown)));
  }
  if (const auto ended = smallest_missing(with_home, with_open_home)) {
    return std::unexpected(CompileError::graph(fmt::format("tensor {} has already ended", *ended)));
  }
  // Touching ranges merge as well as overlapping ones.
  for (auto& [tile, ranges] : ranges_by_tile) merge_occupied(ranges);

  for (Allocation& allocation : schedule.allocations) {
    if (!is_open_home(allocation)) continue;
    const auto tile_ranges = ranges_by_tile.find(allocation.tile);
    if (tile_ranges == ranges_by_tile.end()) continue;
    const std::uint32_t end = allocation.end_saturating();
    // The merged ranges are disjoint and sorted: only the last one starting at or below the
    // address can contain the allocation.
    const auto& ranges = tile_ranges->second;
    auto next = std::ranges::upper_bound(ranges, allocation.address, {}, &Interval::start);
    if (next == ranges.begin()) continue;
    if (end > std::prev(next)->end) continue;
    if (allocation.live_from >= phase) {
      return std::unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
    allocation.live_until = phase;
  }
  return {};
}

std::expected<void, CompileError> make_tensors_resident(Schedule& schedule,
                                                        std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> named(tensors.begin(), tensors.end());
  std::unordered_set<TensorId> found;
  for (Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home() || !named.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    allocation.live_from = 0;
    allocation.live_until = kOpenEnd;
  }
  if (const auto unknown = smallest_missing(named, found)) {
    return std::unexpected(
        CompileError::graph(fmt::format("cannot retain unknown tensor {}", *unknown)));
  }
  return {};
}

}  // namespace nuv_compiler::rowwise
