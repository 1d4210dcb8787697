/*
 * Groups a schedule's allocations by tensor and tile, then answers address queries from the
 * groups. The constructor gives each location a number, sizes its range by counting, and writes
 * pointers into one flat list; at() turns a location into a slice of that list, and the other
 * queries scan this slice. The pointers lead into the caller's storage, so moving or regrowing
 * that storage breaks the index.
 */
#include "nuv_compiler/lowering_index.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_compiler {

LoweringIndex::LoweringIndex(std::span<const Allocation> allocations) {
  // Number the locations in order of first appearance, count their allocations, then place each
  // allocation at its location's cursor: schedule order is kept within a location without a sort.
  std::vector<std::uint32_t> location_of(allocations.size());
  ids_.reserve(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Location location{allocations[i].tensor, allocations[i].tile};
    const auto [entry, inserted] =
        ids_.try_emplace(location, static_cast<std::uint32_t>(ranges_.size()));
    if (inserted) ranges_.push_back(Range{});
    location_of[i] = entry->second;
    ++ranges_[entry->second].end;
  }
  // Until here end holds a count; now it becomes the write cursor, which the fill below moves on
  // to the true end. Counts 2 and 1 give cursors 0 and 2, and ends 2 and 3 after the fill.
  std::uint32_t start = 0;
  for (Range& range : ranges_) {
    const std::uint32_t count = range.end;
    range.begin = start;
    range.end = start;
    start += count;
  }
  ordered_.resize(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    ordered_[ranges_[location_of[i]].end++] = &allocations[i];
  }
}

std::span<const Allocation* const> LoweringIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto found = ids_.find(Location{tensor, tile});
  if (found == ids_.end()) return {};
  const Range& range = ranges_[found->second];
  return std::span<const Allocation* const>(ordered_).subspan(range.begin, range.end - range.begin);
}

bool LoweringIndex::has_home(TensorId tensor, std::uint16_t tile) const {
  return std::ranges::any_of(
      at(tensor, tile), [](const Allocation* allocation) { return allocation->kind.is_home(); });
}

std::expected<std::uint32_t, CompileError> LoweringIndex::home_address(TensorId tensor,
                                                                       std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) return allocation->address;
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

std::expected<std::uint32_t, CompileError> LoweringIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, PhaseIndex phase) const {
  const auto candidates = at(tensor, tile);
  // Two passes are needed: the home may come before the staged copy in schedule order, and a
  // single pass would then return it too early.
  for (const Allocation* allocation : candidates) {
    if (allocation->staged_for_compute(phase)) return allocation->address;
  }
  for (const Allocation* allocation : candidates) {
    if (allocation->kind.is_home()) return allocation->address;
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

}  // namespace nuv_compiler
