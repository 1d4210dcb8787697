/*
 * Turns C16 blocks into A16 row shards in three stages: it groups the blocks by block row and
 * checks each band, places every shard, then emits exchange and compute passes that copy blocks in
 * and rewrite them. Bands, sorted by block row, tie the stages together, since a band's index is
 * also its shard's tile. Whatever can be refused is refused before the first pass is emitted, and
 * the edit is committed only at the end.
 */
#include "nuv_compiler/rowwise/row_shards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler::rowwise {

namespace {

using append_support::make_command;

CompileError incomplete_shards() {
  return CompileError::graph("C16 source blocks do not form complete aligned row shards");
}

// One band of blocks (one block row), sorted by column, and the shard they become.
struct Band {
  std::vector<BlockPlacement> blocks;
  std::uint32_t bytes = 0;
  // Filled in only once the address search has succeeded; check_band sets just the order of the
  // blocks and the byte count.
  RowShardPlacement shard;
};

// Sorts a band by column and checks that it tiles [0, columns) with 64-column blocks of one row
// range, each at the block column of its position.
std::expected<void, CompileError> check_band(Band& band, std::uint16_t block_row,
                                             std::uint16_t columns) {
  std::ranges::stable_sort(band.blocks, {}, &BlockPlacement::column_start);
  const BlockPlacement& first = band.blocks.front();
  std::uint16_t covered = 0;
  for (std::size_t position = 0; position < band.blocks.size(); ++position) {
    const BlockPlacement& block = band.blocks[position];
    // With blocks sorted, comparing each start with the columns covered so far catches gaps,
    // overlaps and duplicates alike: starts 0, 64, 128 pass, while 0, 0 fails at the second block,
    // where 64 is expected. Equal row counts also give all blocks of a band the same byte size,
    // which the staging slots rely on.
    if (block.row_start != first.row_start || block.rows != first.rows || block.rows == 0 ||
        block.columns != 64 || block.column_start != covered) {
      return std::unexpected(incomplete_shards());
    }
    // The staging slot of a block follows from its block column: one that disagrees with the
    // block's place would land on another block's slot.
    if (block.block_column != position) {
      return std::unexpected(CompileError::graph(
          fmt::format("C16 source block at column {} of block row {} has block column {}",
                      block.column_start, block_row, block.block_column)));
    }
    // The sum is 16 bits wide, so a 1024th block would take it from 65472 to 65536 and is refused
    // rather than wrapping to 0.
    const auto next = nuv_platform::checked_add<std::uint16_t>(covered, block.columns);
    if (!next) return std::unexpected(CompileError::graph("row-shard column overflow"));
    covered = *next;
  }
  // Coverage grows in steps of 64, so a width of 80 passes the caller's test for multiples of 16
  // but is refused here, whether one block (64) or two (128) are given.
  if (covered != columns) {
    return std::unexpected(CompileError::graph(
        fmt::format("C16 row shard covers {} columns, expected {}", covered, columns)));
  }
  // Computed in 64 bits because two 16-bit factors doubled can pass 32 bits: 40000 rows of 64000
  // columns need 5120000000 bytes.
  const std::uint64_t bytes = std::uint64_t{first.rows} * columns * 2;
  const auto narrow = nuv_platform::narrow_opt<std::uint32_t>(bytes);
  if (!narrow) return std::unexpected(CompileError::memory("row-shard size overflow"));
  band.bytes = *narrow;
  return {};
}

}  // namespace

std::expected<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> source,
    const RowShardTransitionConfig& config) {
  if (source.empty() || config.columns == 0 || config.columns % 16 != 0 ||
      config.data_base % 8 != 0 || config.data_base >= config.data_limit) {
    return std::unexpected(CompileError::graph(
        "C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM"));
  }

  // The ordered map fixes which tile each band gets: block rows 2, 5 and 9 become bands 0, 1 and
  // 2, on tiles 0, 1 and 2.
  std::map<std::uint16_t, Band> by_row;
  for (const BlockPlacement& block : source) {
    if (block.tile >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(
          fmt::format("C16 source block on tile {} is beyond the schedule's {} tiles", block.tile,
                      schedule.tile_count)));
    }
    by_row[block.block_row].blocks.push_back(block);
  }
  // Shard i lies on tile i: more bands than tiles have nowhere to go.
  if (by_row.size() > schedule.tile_count) {
    return std::unexpected(
        CompileError::graph(fmt::format("{} row shards do not fit on the schedule's {} tiles",
                                        by_row.size(), schedule.tile_count)));
  }
  std::vector<Band> bands;
  bands.reserve(by_row.size());
  std::uint16_t maximum_rows = 0;
  for (auto& [block_row, band] : by_row) {
    if (auto checked = check_band(band, block_row, config.columns); !checked) {
      return std::unexpected(checked.error());
    }
    maximum_rows = std::max(maximum_rows, band.blocks.front().rows);
    bands.push_back(std::move(band));
  }
  // Sized for the tallest band, so that one pass length suits every band; check_band has refused
  // zero rows, so the division below cannot be by zero.
  const std::uint32_t maximum_block_bytes = std::uint32_t{maximum_rows} * 64 * 2;
  const std::size_t blocks_per_pass = (kStagingLimit - kStagingBase) / maximum_block_bytes;
  if (blocks_per_pass == 0) {
    return std::unexpected(CompileError::graph("one row-shard block exceeds the exchange window"));
  }
  // A block that travels must fit one exchange transfer.
  for (std::size_t i = 0; i < bands.size(); ++i) {
    for (const BlockPlacement& block : bands[i].blocks) {
      const std::uint32_t block_bytes = std::uint32_t{block.rows} * block.columns * 2;
      if (block.tile != i && block_bytes > kMaxTransferBytes) {
        return std::unexpected(CompileError::graph(
            fmt::format("{}-byte C16 block on tile {} exceeds one exchange transfer", block_bytes,
                        block.tile)));
      }
    }
  }
  // Every band that passed check_band has columns / 64 blocks, so the first one speaks for all.
  const std::size_t block_count = bands.front().blocks.size();
  const std::size_t alias_count = source.size();
  // One id per shard and one per block alias: two bands of four blocks take ten ids, the shards
  // the first two and the aliases the other eight.
  auto first_tensor = append_support::reserve_tensor_ids(schedule, bands.size() + alias_count);
  if (!first_tensor) return std::unexpected(first_tensor.error());
  TensorId next_tensor = *first_tensor;

  // Each pass adds an exchange and then a compute phase, so the first shard bytes are written one
  // phase after the next free index.
  const PhaseIndex first_compute_phase = schedule.phases.size() + 1;
  auto occupied = ScheduleIndex::current(schedule).occupied(schedule, first_compute_phase,
                                                            config.data_base, config.data_limit);
  if (!occupied) return std::unexpected(occupied.error());
  const MemoryConstraint constraint{config.data_base, config.data_limit, 8, MemoryPlacement::Low};
  std::vector<RowShardPlacement> shards;
  ScheduleEdit edit(schedule);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(i);  // below the tile count, checked above
    Band& band = bands[i];
    auto address = allocate_from_occupied((*occupied)[tile], band.bytes, constraint);
    // Returning here drops the edit uncommitted, even if earlier shards have already been added to
    // it.
    if (!address) return std::unexpected(address.error());
    const BlockPlacement& first = band.blocks.front();
    band.shard = {tile, first.row_start, first.rows, config.columns, next_tensor++, *address};
    // The whole shard is held from the first pass on, although later passes fill part of it, so
    // nothing else may be placed in the stretches still unwritten.
    edit.add_allocation(Allocation{.tensor = band.shard.tensor,
                                   .tile = tile,
                                   .address = *address,
                                   .size = band.bytes,
                                   .live_from = first_compute_phase,
                                   .live_until = kOpenEnd});
    shards.push_back(band.shard);
  }

  // With eight blocks per band and three per pass, the passes take positions 0 to 2, 3 to 5, and 6
  // to 7.
  for (std::size_t first_block = 0; first_block < block_count; first_block += blocks_per_pass) {
    // Read afresh in each pass, because the phases added by the previous pass move the index on by
    // two.
    const PhaseIndex exchange_phase = schedule.phases.size();
    const PhaseIndex compute_phase = exchange_phase + 1;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    const std::size_t last_block = std::min(block_count, first_block + blocks_per_pass);
    for (const Band& band : bands) {
      const RowShardPlacement& shard = band.shard;
      for (std::size_t position = first_block; position < last_block; ++position) {
        const BlockPlacement& block = band.blocks[position];
        const std::uint32_t block_bytes = std::uint32_t{block.rows} * block.columns * 2;
        // A block already on the shard's tile is read from its own place and needs neither
        // transfer nor slot.
        if (block.tile != shard.tile) {
          transfers.push_back({block.tile, shard.tile, block.tensor, block_bytes});
          // Slots restart at the window base in each pass: in a pass starting at position 3, a
          // 10-row block (1280 bytes) at position 4 lands 1280 bytes above the base.
          const std::uint32_t slot =
              kStagingBase + block_bytes * static_cast<std::uint32_t>(position - first_block);
          edit.add_allocation(append_support::staging_allocation(block.tensor, shard.tile, slot,
                                                                 block_bytes, exchange_phase));
        }
        // The block's stretch of the shard gets its own tensor so the kernel has an output
        // address; the shard's allocation holds the bytes.
        const TensorId alias = next_tensor++;
        // Equal start and end make this address-only, so it does not compete with the shard whose
        // bytes it names. For 10 rows, the block at column 128 starts 128 x 10 x 2 = 2560 bytes
        // into the shard.
        edit.add_allocation(Allocation{
            .tensor = alias,
            .tile = shard.tile,
            .address = shard.address + std::uint32_t{block.column_start} * block.rows * 2,
            .size = block_bytes,
            .live_from = compute_phase,
            .live_until = compute_phase});
        commands.push_back(make_command({
            .tile = shard.tile,
            .output = alias,
            .inputs = {block.tensor, block.tensor},
            .arguments = {block.rows},
            .operation = kernels::kRelayoutF16C16ToA16,
            .shape = {block.rows, block.columns},
            .role = "blocked-to-row-sharded",
            .alignment = 8,
            .metadata = {{"label", "gather blocked activation"},
                         {"row_start", std::to_string(block.row_start)},
                         {"column_start", std::to_string(block.column_start)}},
        }));
      }
    }
    // Added even when no block travels, since compute_phase counts on an exchange phase just
    // before it.
    edit.add_exchange(std::move(transfers));
    edit.add_compute(std::move(commands));
  }
  edit.commit();
  return shards;
}

}  // namespace nuv_compiler::rowwise
