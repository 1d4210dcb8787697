/*
 * Appends two element-wise FP16 steps to a schedule: a GeLU that writes new blocks beside its
 * sources, and a row-sharded add that overwrites its destination. Both functions take the current
 * phase count as the index of the phase they are about to add, check and place each shard in one
 * loop, and collect the commands on the side. The phases are added after that loop and committed
 * last, so a refusal halfway through returns before anything is committed.
 */
#include "nuv_compiler/rowwise/gelu_add.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler::rowwise {

// Places the outputs greedily in source order, so when space is tight the order of `source`
// decides which block gets which gap.
std::expected<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
  if (source.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(source, [](const BlockPlacement& b) { return b.columns != 64; })) {
    return std::unexpected(
        CompileError::graph("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM"));
  }
  // One id per source block; the loop hands them out in source order, so output i gets
  // first_tensor + i.
  auto first_tensor = append_support::reserve_tensor_ids(schedule, source.size());
  if (!first_tensor) return std::unexpected(first_tensor.error());
  // The index the compute phase will have once it is added: with 5 phases present (0 to 4) it is
  // 5. It has to be read before the edit adds that phase.
  const PhaseIndex phase = schedule.phases.size();
  auto occupied = ScheduleIndex::current(schedule).occupied(schedule, phase, data_base, data_limit);
  if (!occupied) return std::unexpected(occupied.error());

  const MemoryConstraint constraint{data_base, data_limit, 8, MemoryPlacement::Low};
  ScheduleEdit edit(schedule);
  std::vector<KernelCommand> commands;
  std::vector<BlockPlacement> output;
  TensorId next_tensor = *first_tensor;
  for (const BlockPlacement& block : source) {
    // This must come before the tile is used to index the occupied lists.
    if (block.tile >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(
          fmt::format("GeLU source block on tile {} is beyond the schedule's {} tiles", block.tile,
                      schedule.tile_count)));
    }
    // Two bytes per FP16 value: 10 rows of 64 columns take 1280 bytes.
    const std::uint32_t bytes = std::uint32_t{block.columns} * block.rows * 2;
    // The chosen range is also inserted into the tile's list, which keeps later blocks on the same
    // tile off it. In an empty window at 0x60000, two 10-row blocks land at 0x60000 and 0x60500.
    auto address = allocate_from_occupied((*occupied)[block.tile], bytes, constraint);
    if (!address) return std::unexpected(address.error());
    BlockPlacement result = block;
    result.tensor = next_tensor++;
    result.address = *address;
    edit.add_allocation(Allocation{.tensor = result.tensor,
                                   .tile = block.tile,
                                   .address = *address,
                                   .size = bytes,
                                   .live_from = phase,
                                   .live_until = kOpenEnd});
    commands.push_back(append_support::make_command({
        .tile = block.tile,
        .output = result.tensor,
        .inputs = {block.tensor, block.tensor},
        .arguments = append_support::spread_over_workers(block.rows),
        .operation = kernels::kGeluF16C16ToA16,
        .shape = {block.rows, block.columns},
        .role = "blocked-gelu",
        .alignment = 8,
        .metadata = {{"label", "blocked GeLU"},
                     {"row_start", std::to_string(block.row_start)},
                     {"column_start", std::to_string(block.column_start)}},
    }));
    output.push_back(result);
  }
  // All blocks share one compute phase, the one that the allocations above name as live_from.
  edit.add_compute(std::move(commands));
  edit.commit();
  return output;
}

// Allocates nothing for the result: each command writes to the destination shard's own tensor, and
// only remote sources need extra memory, in the staging window.
std::expected<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  if (destination.empty() || destination.size() != source.size()) {
    return std::unexpected(
        CompileError::graph("row-sharded add requires matching non-empty inputs"));
  }
  const PhaseIndex exchange_phase = schedule.phases.size();
  ScheduleEdit edit(schedule);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::unordered_set<std::uint16_t> staging_tiles;
  for (const RowShardPlacement& shard : destination) {
    // The two lists may be in different orders, so equal sizes alone do not pair them; the first
    // source with the same row range is taken.
    const auto found = std::ranges::find_if(source, [&](const RowShardPlacement& s) {
      return s.row_start == shard.row_start && s.rows == shard.rows;
    });
    if (found == source.end()) {
      return std::unexpected(CompileError::graph("row-sharded add source is missing"));
    }
    // An even column count makes every shard a multiple of 4 bytes, which the division into units
    // below relies on. 3 rows of 6 columns are 36 bytes or 9 units; with 5 columns, 30 bytes would
    // round down to 7 units and drop the last value.
    if (found->columns != shard.columns || shard.columns % 2 != 0) {
      return std::unexpected(
          CompileError::graph("row-sharded add inputs have incompatible columns"));
    }
    if (shard.tile >= schedule.tile_count || found->tile >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(
          fmt::format("row-sharded add shard on tile {} is beyond the schedule's {} tiles",
                      std::max(shard.tile, found->tile), schedule.tile_count)));
    }
    // Computed in 64 bits because the product can leave 32: 50000 rows of 50000 columns would need
    // 5,000,000,000 bytes.
    const auto shard_bytes =
        nuv_platform::narrow_opt<std::uint32_t>(std::uint64_t{shard.rows} * shard.columns * 2);
    if (!shard_bytes) return std::unexpected(CompileError::memory("row-sharded add size overflow"));
    const std::uint32_t bytes = *shard_bytes;
    // A source already on the destination's tile is read where it lies, so the size limits below
    // apply to remote sources only.
    if (found->tile != shard.tile) {
      if (bytes > kStagingLimit - kStagingBase) {
        return std::unexpected(
            CompileError::graph("row-sharded add source exceeds the exchange window"));
      }
      // Tighter than the window check: 20000 bytes fit the window but not one transfer. With 64
      // columns (128 bytes a row), 129 rows pass and 130 do not.
      if (bytes > kMaxTransferBytes) {
        return std::unexpected(CompileError::graph(fmt::format(
            "row-sharded add source of {} bytes exceeds one exchange transfer", bytes)));
      }
      // Every remote source lands at the start of the window: one per tile and phase.
      if (!staging_tiles.insert(shard.tile).second) {
        return std::unexpected(CompileError::graph(
            fmt::format("row-sharded add stages two sources on tile {}", shard.tile)));
      }
      // The staged copy keeps the source's tensor id, so the command below names the same input
      // whether the source is local or remote.
      transfers.push_back({found->tile, shard.tile, found->tensor, bytes});
      edit.add_allocation(append_support::staging_allocation(found->tensor, shard.tile,
                                                             kStagingBase, bytes, exchange_phase));
    }
    // One unit is 4 bytes, that is two FP16 values, and the workers share the shard in these
    // units.
    const std::uint32_t units = bytes / 4;
    commands.push_back(append_support::make_command({
        .tile = shard.tile,
        .output = shard.tensor,
        .inputs = {shard.tensor, found->tensor},
        .arguments = append_support::spread_over_workers(units),
        .operation = kernels::kAddF16,
        .shape = {shard.rows, shard.columns},
        .role = "row-sharded-residual",
        .alignment = 4,
        .metadata = {{"label", "row-sharded residual add"},
                     {"row_start", std::to_string(shard.row_start)},
                     {"rows", std::to_string(shard.rows)},
                     {"columns", std::to_string(shard.columns)}},
    }));
  }
  // The exchange goes in first because the compute phase reads the copies it delivers.
  edit.add_exchange(std::move(transfers));
  edit.add_compute(std::move(commands));
  edit.commit();
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace nuv_compiler::rowwise
