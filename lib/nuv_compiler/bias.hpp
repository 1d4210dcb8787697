#pragma once
// The per-column FP16 bias add after a blocked multiply: one bias row per output block column,
// resident on the tile of the column's first output block, sent to every other tile that holds
// a block of that column, and added in place to every output block.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

// Appends one exchange and one compute phase of "add_bias_f16_c16" commands and returns the bias
// blocks, one per block column 0, 1, ... in that order: rows 1, row_start 0, and the tile and
// coordinates of the column's first output block. Each has a fresh tensor with a Home allocation
// of columns x 2 bytes, 8-aligned and low in the window, live for the whole program; the caller
// fills it from the host. The output blocks keep their tensors and addresses.
//
// Graph "C16 bias add requires 64-column output blocks and aligned SRAM" and "C16 output has a
// missing column block" leave the schedule unchanged, as does every later failure: no room for a
// bias block (the search's Memory error) or an exhausted staging window ("C16 bias staging
// exhausts tile {} exchange window").
std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base,
    std::uint32_t data_limit);

// The same with the bias blocks placed in the first of `arenas` that has room.
std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas);

}  // namespace nuv_compiler
