#pragma once
// Affine FP16 layer norm over a row-sharded matrix: each input shard is normalised row by row on
// its own tile into a new shard, scaled by gamma and shifted by beta. The two parameter rows are
// resident on the tile of the input shard under the least memory pressure and copied to every
// other input tile for the one compute phase.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::rowwise {

struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;     // a multiple of 8
  std::uint32_t data_limit = 0;    // exclusive; above data_base
  std::uint32_t epsilon_bits = 0;  // the 32-bit float epsilon of the normalisation

  friend bool operator==(const AppendAffineLayerNormConfig&,
                         const AppendAffineLayerNormConfig&) = default;
};

struct AppendedAffineLayerNorm {
  // Gamma (row_start 0) and beta (row_start 1), one row each on the owner tile; beta lies right
  // after gamma, here and in every staged copy. The caller fills them from the host.
  std::vector<RowShardPlacement> affine;
  // One shard per input shard, in input order, on its tile with its rows and columns.
  std::vector<RowShardPlacement> output;

  friend bool operator==(const AppendedAffineLayerNorm&, const AppendedAffineLayerNorm&) = default;
};

// The epsilon as the kernel takes it: epsilon x 2^30 rounded half away from zero in 32-bit float
// arithmetic, saturated to unsigned 32 bits (negative and not-a-number give 0).
std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits);

// The config's window serves as the only resident and the only transient arena.
std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config);

// The parameter rows go to `affine_arenas`, the outputs to the config's window.
std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas);

// Parameter rows high in the policy's resident arenas, outputs low in its transient arenas; the
// config's window is only validated. Appends one exchange and one compute phase of
// "layer_norm_affine_f16" commands.
//
// Refusals: the policy's own error; Graph "appended FP16 affine layer norm has incompatible row
// shards, SRAM, or epsilon" for a bad shard list, window or epsilon (epsilon x 2^30 must round to
// 1..0xFFFFF); Graph "layer-norm parameter rows of {} columns exceed the exchange window" when
// the staged gamma and beta rows (4 x columns bytes) would not fit the exchange window of a
// receiving tile; the search's Memory error when a row or output finds no room. Every refusal
// leaves the schedule unchanged.
std::expected<AppendedAffineLayerNorm, CompileError>
append_affine_layer_norm_f16_with_memory_policy(Schedule& schedule,
                                                std::span<const RowShardPlacement> input,
                                                const AppendAffineLayerNormConfig& config,
                                                const MemoryPolicy& memory);

}  // namespace nuv_compiler::rowwise
