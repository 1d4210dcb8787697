#include "nuv_compiler/rowwise/lifetimes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"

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
  ScheduleIndex& index = ScheduleIndex::current(schedule);

  // Only the bytes that a named tensor still holds are freed: a closed home's bytes may have
  // been handed to another tensor since, which must not end with it.
  std::unordered_set<TensorId> found;
  std::unordered_set<TensorId> with_home;
  std::unordered_set<TensorId> with_open_home;
  std::map<std::uint16_t, OccupiedList> ranges_by_tile;
  for (const TensorId tensor : named) {
    index.for_each_of_tensor(tensor, [&](std::uint32_t i) {
      const Allocation& allocation = schedule.allocations[i];
      found.insert(allocation.tensor);
      if (!allocation.kind.is_home()) return;
      with_home.insert(allocation.tensor);
      if (allocation.live_until != kOpenEnd) return;
      with_open_home.insert(allocation.tensor);
      ranges_by_tile[allocation.tile].push_back({allocation.address, allocation.end_saturating()});
    });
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

  // Every open home inside the merged bytes of its tile; only the allocations of those tiles
  // that are still live can be open.
  std::vector<std::uint32_t> ending;
  for (const auto& [tile, ranges] : ranges_by_tile) {
    const auto visit = [&](std::uint32_t i) {
      const Allocation& allocation = schedule.allocations[i];
      if (!is_open_home(allocation)) return;
      // The merged ranges are disjoint and sorted: only the last one starting at or below the
      // address can contain the allocation.
      auto next = std::ranges::upper_bound(ranges, allocation.address, {}, &Interval::start);
      if (next == ranges.begin() || allocation.end_saturating() > std::prev(next)->end) return;
      ending.push_back(i);
    };
    index.for_each_maybe_live_on(tile, phase, visit);
  }
  std::ranges::sort(ending);
  const auto [repeated, end] = std::ranges::unique(ending);
  ending.erase(repeated, end);
  // Checked before anything changes, so that a refusal leaves the schedule as it was.
  for (const std::uint32_t i : ending) {
    if (schedule.allocations[i].live_from >= phase) {
      return std::unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
  }
  ScheduleEdit edit(schedule);
  for (const std::uint32_t i : ending) {
    edit.set_lifetime(i, schedule.allocations[i].live_from, phase);
  }
  edit.commit();
  return {};
}

std::expected<void, CompileError> make_tensors_resident(Schedule& schedule,
                                                        std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> named(tensors.begin(), tensors.end());
  ScheduleIndex& index = ScheduleIndex::current(schedule);
  std::unordered_set<TensorId> found;
  std::vector<std::uint32_t> homes;
  for (const TensorId tensor : named) {
    index.for_each_of_tensor(tensor, [&](std::uint32_t i) {
      if (!schedule.allocations[i].kind.is_home()) return;
      found.insert(tensor);
      homes.push_back(i);
    });
  }
  if (const auto unknown = smallest_missing(named, found)) {
    return std::unexpected(
        CompileError::graph(fmt::format("cannot retain unknown tensor {}", *unknown)));
  }
  ScheduleEdit edit(schedule);
  for (const std::uint32_t i : homes) edit.set_lifetime(i, 0, kOpenEnd);
  edit.commit();
  return {};
}

}  // namespace nuv_compiler::rowwise
