#pragma once
// Appending a blocked matrix multiply to a schedule that already holds other tensors.
//
// A multiply planned by itself places its blocks from the start of its data window on tiles
// counted from 0. Before it is appended it is rotated over the tiles so that its weight blocks
// land where the parent leaves the most room, and every block moves to free SRAM of the parent:
// weights to the policy's resident arenas (placed high, never over any parent allocation), left
// and output blocks to its transient arenas (placed low, over parent memory only once it is
// dead). Then its tensors are renumbered above the parent's and one exchange and one copy phase
// fill its left blocks from FP16 A16 input: full-width row shards, or blocks already cut like
// the left blocks.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

// Where an appended multiply's blocks ended up, with their final tensor ids. `right`: the weight
// blocks, resident for the whole program (the caller fills them from the host). `output`: the C16
// output blocks, live from the multiply's first compute phase to the open end.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  friend bool operator==(const AppendedBlockedGemm&, const AppendedBlockedGemm&) = default;
};

// Plans the multiply, rotates it and moves its blocks into the parent's free SRAM under the
// policy. The plan stays self-contained (tensors from 0, phases from 0); the parent is not
// changed.
//
// The accumulator and the expanded weight block sit at fixed addresses in the interleaved region;
// a parent allocation still live when the multiply starts that overlaps them is a Memory error,
// as is a block that fits no arena of its class ("cannot place {}-byte {} GEMM tensor {} on tile
// {}: {}"). A configured tile count other than the parent's is refused first.
std::expected<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// The rotation r that minimises (largest projected load, sum of squared loads, r), where the
// load of tile t is the parent's bytes in the arenas, its headroom and the child's resident bytes
// that r moves onto t. 0 for a parent without tiles.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> resident,
                                                      std::uint32_t element_bytes,
                                                      std::span<const MemoryArena> arenas,
                                                      std::span<const std::uint32_t> headroom);

// Moves every tile number x of the plan to (x + rotation) mod its tile count: placements,
// allocations, transfers, commands and peak-SRAM keys.
std::expected<void, CompileError> rotate_gemm_plan_tiles(BlockedGemmPlan& plan,
                                                         std::uint16_t rotation);

// The left operand comes as A16 row shards of the full inner width; each left block is cut out
// of the shard with its rows. The plain form uses the config's window for everything; the arena
// form puts weights in `arenas` and the rest in the config's window.
std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config);
std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, std::span<const MemoryArena> arenas);
std::expected<AppendedBlockedGemm, CompileError>
append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory);

// The left operand comes as A16 blocks with the left blocks' row and column ranges.
std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);
std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);
std::expected<AppendedBlockedGemm, CompileError>
append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(Schedule& schedule,
                                                           std::span<const BlockPlacement> input,
                                                           const BlockedGemmConfig& config,
                                                           const MemoryPolicy& memory);

}  // namespace nuv_compiler
