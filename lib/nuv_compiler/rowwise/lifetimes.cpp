#include "nuv_compiler/rowwise/lifetimes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

namespace nuv_compiler::rowwise {

namespace {

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

bool is_open_home(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_until == kOpenEnd;
}

// Sorts and merges ranges; touching ranges merge as well as overlapping ones.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges);
  std::vector<ByteRange> out;
  for (const ByteRange& range : ranges) {
    if (!out.empty() && range.first <= out.back().second) {
      out.back().second = std::max(out.back().second, range.second);
    } else {
      out.push_back(range);
    }
  }
  return out;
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
  std::map<std::uint16_t, std::vector<ByteRange>> ranges_by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    if (!named.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    if (!allocation.kind.is_home()) continue;
    with_home.insert(allocation.tensor);
    if (allocation.live_until != kOpenEnd) continue;
    with_open_home.insert(allocation.tensor);
    ranges_by_tile[allocation.tile].emplace_back(allocation.address, allocation.end_saturating());
  }
  // Report the smallest failing id so that the error does not depend on hashing.
  std::vector<TensorId> sorted(named.begin(), named.end());
  std::ranges::sort(sorted);
  for (TensorId tensor : sorted) {
    if (!found.contains(tensor)) {
      return std::unexpected(
          CompileError::graph(fmt::format("cannot end unknown tensor {}", tensor)));
    }
  }
  for (TensorId tensor : sorted) {
    if (with_home.contains(tensor) && !with_open_home.contains(tensor)) {
      return std::unexpected(
          CompileError::graph(fmt::format("tensor {} has already ended", tensor)));
    }
  }
  for (auto& [tile, ranges] : ranges_by_tile) ranges = merged(std::move(ranges));

  for (Allocation& allocation : schedule.allocations) {
    if (!is_open_home(allocation)) continue;
    const auto tile_ranges = ranges_by_tile.find(allocation.tile);
    if (tile_ranges == ranges_by_tile.end()) continue;
    const std::uint32_t end = allocation.end_saturating();
    // The merged ranges are disjoint and sorted: only the last one starting at or below the
    // address can contain the allocation.
    const auto& ranges = tile_ranges->second;
    auto next = std::ranges::upper_bound(ranges, allocation.address, {}, &ByteRange::first);
    if (next == ranges.begin()) continue;
    const ByteRange& range = *std::prev(next);
    if (end > range.second) continue;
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
  std::vector<TensorId> sorted(named.begin(), named.end());
  std::ranges::sort(sorted);
  for (TensorId tensor : sorted) {
    if (!found.contains(tensor)) {
      return std::unexpected(
          CompileError::graph(fmt::format("cannot retain unknown tensor {}", tensor)));
    }
  }
  return {};
}

}  // namespace nuv_compiler::rowwise
