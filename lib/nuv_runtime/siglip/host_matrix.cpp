/*
 * Spreads a row-major float matrix over the tiles as resident FP16 shards, first planning where
 * each shard goes and then packing the bytes in the same shard order. The plan starts from one
 * scan of the schedule, giving each tile's occupied ranges and resident load, and updates both as
 * shards are placed. Allocations go through a schedule edit that is committed only after the host
 * set has accepted the tensor, so a failure in planning or packing leaves neither half behind.
 */
#include "nuv_runtime/siglip/host_matrix.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <utility>

#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

using nuv_compiler::Allocation;
using nuv_compiler::kOpenEnd;
using nuv_compiler::rowwise::RowShardPlacement;

std::expected<std::vector<RowShardPlacement>, RuntimeError> append_host_a16_matrix(
    nuv_compiler::Schedule& schedule, std::string name, std::span<const float> values,
    std::uint16_t rows, std::uint16_t columns, std::uint16_t row_block_dimension,
    std::uint32_t data_base, std::uint32_t data_limit, HostTensorSet& host) {
  // Later steps rely on these checks: a zero row block or zero rows would lead to a division by
  // zero below, and a width that is not a multiple of 16 would make the last panel read beyond its
  // row.
  if (rows == 0 || columns == 0 || columns % 16 != 0 || row_block_dimension == 0 ||
      values.size() != std::size_t{rows} * columns) {
    return std::unexpected(
        RuntimeError::message("host A16 matrix has incompatible dimensions or data"));
  }
  // For 729 rows and a row block of 64 this gives 12 shards: 729 / 12 is 60 with 9 left over, so
  // nine shards have 61 rows and three have 60.
  const std::uint32_t row_grid =
      (std::uint32_t{rows} + row_block_dimension - 1) / row_block_dimension;
  const std::uint32_t base_rows = rows / row_grid;
  const std::uint32_t larger_shards = rows % row_grid;
  // The longest shard bounds every byte count.
  if (auto bytes = nuv_platform::narrow<std::uint32_t>(
          std::uint64_t{columns} * (base_rows + (larger_shards > 0 ? 1 : 0)) * 2);
      !bytes) {
    return std::unexpected(RuntimeError(bytes.error()));
  }
  // Only this local copy is counted up, once per placed shard, so the shards get consecutive ids.
  auto next_tensor = schedule.next_tensor_id();
  if (!next_tensor) return std::unexpected(RuntimeError(next_tensor.error()));

  // One pass over the schedule: per tile, the window's occupied bytes (every allocation with a
  // lifetime overlaps the shards' whole-program one) and the resident bytes. Both then grow with
  // each placed shard, so no shard looks at the allocations again.
  const std::uint16_t tile_count = schedule.tile_count;
  std::vector<nuv_compiler::OccupiedList> occupied(tile_count);
  std::vector<std::uint64_t> pressure(tile_count, 0);
  for (const Allocation& a : schedule.allocations) {
    // The per-tile lists are indexed by tile, so an allocation beyond the tile count has to be
    // skipped.
    if (a.tile >= tile_count) continue;
    if (auto part = nuv_compiler::occupied_part(a, a.tile, 0, kOpenEnd, data_base, data_limit)) {
      occupied[a.tile].push_back(*part);
    }
    // Only homes that live for the whole program count as load. A shorter-lived allocation still
    // takes up room in the occupied list but does not affect the order in which tiles are tried.
    if (a.kind.is_home() && a.live_from == 0 && a.live_until == kOpenEnd) {
      pressure[a.tile] += a.size;
    }
  }
  nuv_compiler::merge_occupied_intervals(occupied);
  // Least pressure first, then the lower tile: the first tile with room takes the shard.
  std::set<std::pair<std::uint64_t, std::uint16_t>> by_pressure;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) by_pressure.emplace(pressure[tile], tile);
  const nuv_compiler::MemoryConstraint highest{.base = data_base,
                                               .limit = data_limit,
                                               .alignment = 8,
                                               .placement = nuv_compiler::MemoryPlacement::High};

  // Each shard is recorded as it is placed, so that the next one sees it; a later refusal takes
  // them all back.
  nuv_compiler::ScheduleEdit edit(schedule);
  std::vector<RowShardPlacement> shards;
  shards.reserve(row_grid);
  std::uint32_t row_start = 0;
  for (std::uint32_t i = 0; i < row_grid; ++i) {
    const std::uint32_t shard_rows = base_rows + (i < larger_shards ? 1 : 0);
    const std::uint32_t bytes = std::uint32_t{columns} * shard_rows * 2;  // checked above
    std::optional<RowShardPlacement> placed;
    // The first test keeps the unsigned subtraction from wrapping when the window is empty or
    // reversed. A shard larger than the whole window skips the search and is refused below.
    if (data_base < data_limit && bytes <= data_limit - data_base) {
      for (auto candidate = by_pressure.begin(); candidate != by_pressure.end(); ++candidate) {
        const auto [load, tile] = *candidate;
        auto address = nuv_compiler::allocate_from_occupied(occupied[tile], bytes, highest);
        if (!address) continue;
        // The set's keys cannot be changed in place, so the tile is taken out and put back with
        // its new load: 1000 bytes plus a shard of 4096 re-enters as 5096. `load` and `tile` are
        // copies and survive the erase, but the iterator does not, so the loop must stop here.
        by_pressure.erase(candidate);
        by_pressure.emplace(load + bytes, tile);
        placed = RowShardPlacement{.tile = tile,
                                   .row_start = static_cast<std::uint16_t>(row_start),
                                   .rows = static_cast<std::uint16_t>(shard_rows),
                                   .columns = columns,
                                   .tensor = (*next_tensor)++,
                                   .address = *address};
        break;
      }
    }
    if (!placed) {
      return std::unexpected(RuntimeError::message(
          fmt::format("no tile can hold {} bytes for host matrix {}", bytes, name)));
    }
    edit.add_allocation(Allocation{.tensor = placed->tensor,
                                   .tile = placed->tile,
                                   .address = placed->address,
                                   .size = bytes,
                                   .live_from = 0,
                                   .live_until = kOpenEnd});
    shards.push_back(*placed);
    row_start += shard_rows;  // below rows, so within 16 bits
  }

  auto binding = row_shard_binding(std::move(name), rows, columns, shards);
  if (!binding) return std::unexpected(binding.error());
  const std::size_t size = std::size_t{rows} * columns * 2;
  auto pushed = host.push_written(
      std::move(*binding), size,
      [&](std::span<std::uint8_t> out) -> std::expected<void, RuntimeError> {
        // Shard after shard, each as 16-column panels of its rows.
        std::uint8_t* at = out.data();
        // This order must match the binding's slices, which were built from the same list. In a
        // first shard of 2 rows and 32 columns, row 1, column 16 follows the 32 values of the
        // first panel and 16 of the second, so it is value 48, at byte 96.
        for (const RowShardPlacement& shard : shards) {
          for (std::size_t panel = 0; panel < columns; panel += 16) {
            for (std::size_t r = shard.row_start; r < shard.row_start + shard.rows; ++r) {
              for (std::size_t c = panel; c < panel + 16; ++c) {
                const std::uint16_t bits = blocked_data::f16_from_f32(values[r * columns + c]);
                std::memcpy(at, &bits, 2);
                at += 2;
              }
            }
          }
        }
        return {};
      });
  if (!pushed) return std::unexpected(pushed.error());
  // Committed last, since the packing and the host set's own check can still refuse.
  edit.commit();
  return shards;
}

}  // namespace nuv_runtime::siglip
