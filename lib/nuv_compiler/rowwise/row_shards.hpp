#pragma once
// Full-width row shards of FP16 matrices in A16 order, the record every row-wise planner
// exchanges, and the transition that gathers a multiply's C16 output blocks into them.
//
// An A16 shard of R rows and C columns holds R x C x 2 bytes: 16-column panels in column order,
// each R x 16 values row by row, so the 64 columns [c0, c0 + 64) occupy the contiguous bytes
// [c0 x R x 2, (c0 + 64) x R x 2) from the shard's address.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::rowwise {

// Rows [row_start, row_start + rows) of an FP16 matrix, all `columns`, on one tile in A16 order.
// `tensor` has one Home allocation on `tile` at `address`.
struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  TensorId tensor = 0;
  std::uint32_t address = 0;

  friend bool operator==(const RowShardPlacement&, const RowShardPlacement&) = default;
};

struct RowShardTransitionConfig {
  std::uint16_t columns = 0;     // the full matrix width; non-zero, a multiple of 16
  std::uint32_t data_base = 0;   // window of the shards; a multiple of 8
  std::uint32_t data_limit = 0;  // exclusive; above data_base

  friend bool operator==(const RowShardTransitionConfig&,
                         const RowShardTransitionConfig&) = default;
};

// Gathers each band of C16 blocks (one `block_row`) onto one tile and rewrites it there as one
// A16 row shard: the shard of the i-th band, in ascending block-row order, lies on tile i, low
// and 8-aligned in [data_base, data_limit), live from the first pass's compute phase to the open
// end. Blocks travel in passes that keep each shard's incoming data within the exchange window;
// every pass appends one exchange and one compute phase of "relayout_f16_c16_to_a16" commands.
// The source blocks' allocations are left alone: the caller ends them after the last pass.
//
// A block that must travel to its shard's tile must fit one exchange transfer (129 rows); a
// larger one is refused. Every check and every shard's placement come before anything is added,
// so a refusal (a Graph error, or the search's Memory error for a shard that finds no room)
// leaves the schedule unchanged.
std::expected<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> source,
    const RowShardTransitionConfig& config);

}  // namespace nuv_compiler::rowwise
