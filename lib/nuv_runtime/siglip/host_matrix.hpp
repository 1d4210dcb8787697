#pragma once
// An activation that comes from the host rather than from an earlier phase (the pooling head's
// repeated probe, or a reference activation standing in for the encoder output): FP16 row shards
// in A16 order, each resident on one tile for the whole program, recorded in the schedule and
// added as one host tensor, so that later planners use them like a row-wise step's output. No
// phase is appended: the bytes reach the tiles with the host input.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::siglip {

// `values` holds rows x columns floats, row-major. The rows are split into ceil(rows /
// row_block_dimension) balanced shards (the first rows mod shards one row longer). Each shard
// goes, in row order, to the tile with the least resident bytes (home allocations live from
// phase 0 for ever; ties to the lower tile) among those with room for it in [data_base,
// data_limit) beside everything the schedule holds, at the highest 8-aligned address that fits,
// and gets a fresh tensor with a resident home allocation there. The host tensor `name` [rows,
// columns] has one slice per shard.
//
// Refused with "host A16 matrix has incompatible dimensions or data" (a zero size, columns not a
// multiple of 16, a zero row block or a value count other than rows x columns), a shard of more
// than 32-bit bytes (the integer-conversion error), "no tile can hold {} bytes for host matrix {}"
// when a shard finds no room, and the host push's errors. Any refusal leaves the schedule and the
// host tensor set as they were: the shards placed before it are taken back.
std::expected<std::vector<nuv_compiler::rowwise::RowShardPlacement>, RuntimeError>
append_host_a16_matrix(nuv_compiler::Schedule& schedule, std::string name,
                       std::span<const float> values, std::uint16_t rows, std::uint16_t columns,
                       std::uint16_t row_block_dimension, std::uint32_t data_base,
                       std::uint32_t data_limit, HostTensorSet& host);

}  // namespace nuv_runtime::siglip
