#pragma once
// Two small row-wise appenders of the encoder: GeLU of a multiply's C16 output blocks written as
// A16 blocks on the same tiles (ready to be the next multiply's left operand), and the in-place
// residual add of one row-sharded matrix into another.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::rowwise {

// One compute phase (no exchange) of "gelu_f16_c16_to_a16" commands. Each output block keeps its
// source's tile and coordinates and gets a fresh tensor, low and 8-aligned in
// [data_base, data_limit) on that tile, live from this phase to the open end.
//
// Graph "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM" for an empty list, a
// misaligned or empty window or a block not 64 columns wide; the search's Memory error when an
// output finds no room. Every refusal leaves the schedule unchanged.
std::expected<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

// destination += source, shard by shard, in place: one exchange phase that stages each remote
// source shard at 0x50000 of its destination's tile, and one compute phase of "add_f16"
// commands. Shards are paired by row range. Returns a copy of `destination`.
//
// Graph refusals: "row-sharded add requires matching non-empty inputs", "row-sharded add source
// is missing", "row-sharded add inputs have incompatible columns", "row-sharded add source
// exceeds the exchange window" (a remote source above 0x8000 bytes), "row-sharded add source of
// {} bytes exceeds one exchange transfer" (above 16592 bytes), and "row-sharded add stages
// two sources on tile {}" (they would share the staging bytes); Memory "row-sharded add size
// overflow" for a shard whose bytes leave 32 bits. Every refusal leaves the schedule unchanged.
std::expected<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace nuv_compiler::rowwise
