/*
 * Adds one bias row to a blocked FP16 output by appending an exchange and a compute phase to a
 * schedule. Each block column gets a single bias buffer, homed on the tile of that column's first
 * output block. Blocks of the column on other tiles receive a staged copy in the exchange, and
 * then every block adds its bias in place. The bias values are not filled in here, so the caller
 * uses the returned placements, ordered by block column, to find where they belong.
 */
#include "nuv_compiler/bias.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"

namespace nuv_compiler {

// The one-element span points at a local, which is enough because the placements are returned by
// value.
std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base,
    std::uint32_t data_limit) {
  const MemoryArena window{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&window, 1));
}

std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas) {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  // The minimum of an empty range is undefined. Without arenas both bounds stay 0, and the
  // base-below-limit check then refuses the call.
  if (!arenas.empty()) {
    // These outer bounds serve only the check below, while the search gets the arenas themselves:
    // [0x1000, 0x2000) and [0x4000, 0x5000) give 0x1000 and 0x5000.
    data_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
    data_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  }
  if (output.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(output, [](const BlockPlacement& b) { return b.columns != 64; })) {
    return std::unexpected(
        CompileError::graph("C16 bias add requires 64-column output blocks and aligned SRAM"));
  }
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(
          fmt::format("C16 output block on tile {} is beyond the schedule's {} tiles", block.tile,
                      schedule.tile_count)));
    }
  }
  // The owner of each column: its first output block.
  const std::uint16_t last_column =
      std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;
  std::vector<const BlockPlacement*> owners(std::size_t{last_column} + 1, nullptr);
  for (const BlockPlacement& block : output) {
    // The first block in list order wins, so reordering the output can move a bias to another
    // tile.
    if (owners[block.block_column] == nullptr) owners[block.block_column] = &block;
  }
  // Blocks in columns 0 and 2 alone leave slot 1 null, which the placement loop would dereference.
  if (std::ranges::find(owners, nullptr) != owners.end()) {
    return std::unexpected(CompileError::graph("C16 output has a missing column block"));
  }
  auto first_tensor = append_support::reserve_tensor_ids(schedule, owners.size());
  if (!first_tensor) return std::unexpected(first_tensor.error());

  // Read before anything is appended, so that it is the index the new exchange will take.
  const PhaseIndex exchange_phase = schedule.phases.size();
  // Every error return below leaves before the commit, so a refusal keeps the schedule as it was.
  ScheduleEdit edit(schedule);

  std::vector<BlockPlacement> biases;
  for (const BlockPlacement* owner : owners) {
    const std::uint32_t size = std::uint32_t{owner->columns} * 2;
    auto address =
        find_free_region_in_arenas(schedule, owner->tile, size, 0, arenas, 8, MemoryPlacement::Low);
    if (!address) return std::unexpected(address.error());
    // Owners are walked in column order, so the count so far is the column number: column c gets
    // the first id plus c.
    const BlockPlacement bias{.tensor = *first_tensor + biases.size(),
                              .tile = owner->tile,
                              .address = *address,
                              .block_row = owner->block_row,
                              .block_column = owner->block_column,
                              .row_start = 0,
                              .rows = 1,
                              .column_start = owner->column_start,
                              .columns = owner->columns};
    // Added at once so that the next bias block on this tile sees it.
    edit.add_allocation(Allocation{
        .tensor = bias.tensor, .tile = bias.tile, .address = bias.address, .size = size});
    biases.push_back(bias);
  }

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  append_support::StagingCursors cursors(schedule.tile_count);
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    // With column 0 on tiles 3 and 5, in that order, the bias lives on tile 3 and 128 bytes travel
    // to tile 5.
    if (bias.tile != block.tile) {
      auto staged = cursors.place(block.tile, bytes, "C16 bias staging address overflow",
                                  "C16 bias staging exhausts tile {} exchange window");
      if (!staged) return std::unexpected(staged.error());
      transfers.push_back({bias.tile, block.tile, bias.tensor, bytes});
      edit.add_allocation(append_support::staging_allocation(bias.tensor, block.tile, *staged,
                                                             bytes, exchange_phase));
    }
    // The block's tensor is both output and first input, so the sum overwrites the block and needs
    // no new buffer.
    commands.push_back(append_support::make_command({
        .tile = block.tile,
        .output = block.tensor,
        .inputs = {block.tensor, bias.tensor},
        .arguments = append_support::spread_over_workers(block.rows),
        .operation = kernels::kAddBiasF16C16,
        .shape = {block.rows, block.columns},
        .role = "blocked-bias",
        .alignment = 8,
        .metadata = {{"label", "blocked bias add"},
                     {"row_start", std::to_string(block.row_start)},
                     {"column_start", std::to_string(block.column_start)}},
    }));
  }
  // The exchange must precede the compute phase, whose commands read the staged copies.
  edit.add_exchange(std::move(transfers));
  edit.add_compute(std::move(commands));
  edit.commit();
  return biases;
}

}  // namespace nuv_compiler
