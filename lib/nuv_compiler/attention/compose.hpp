#pragma once
// Flash attention composed onto a growing schedule whose query, key and value are A16 row
// shards: the plan's buffers move into memory the schedule leaves free, its tensors are
// renumbered above the schedule's, three pairs of pack phases cut each head's columns out of the
// shards into the plan's buffers, and the plan's own phases follow.

#include <cstdint>
#include <expected>
#include <span>

#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/error.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::attention {

// What one pack phase delivers: the tasks' query buffers, or the blocks' key or value buffers.
enum class AttentionPackKind : std::uint8_t { Query = 0, Key = 1, Value = 2 };

// Plans the attention with query and key blocks the size of the largest query and key shard
// (the configured block sizes are ignored) and appends it: phases P to P + 5 pack the query, key
// and value heads, then the plan's 5 x key_blocks + 1 phases follow. Returns the relocated and
// renumbered plan, whose schedule is left without phases, allocations or peak-SRAM entries.
//
// Lifetimes after the append: the query, key and value buffers are live from the pack phase
// that writes them (P + 1, P + 3, P + 5), the other buffers from the plan's second phase, every
// received copy from its exchange phase; all end with the plan. The source aliases that name each
// head's panels inside the shards are address-only: the shards hold those bytes, so they must
// still be live when the call is made; the caller ends them afterwards.
//
// `key` and `value` list their shards in the same order. The configured tile count must equal
// the schedule's. Every check, the planning, the relocation and the resolution of all three
// packs run before the schedule is touched, and the append is one edit of it, so a refusal
// leaves it unchanged.
std::expected<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, FlashAttentionConfig config);

// Moves every buffer of the plan except the score blocks to the lowest 8-aligned free place in
// [data_base, data_limit) on its tile, clear of everything `parent` keeps live from its current
// phase count on, smallest buffers first; empties the plan's peak-SRAM map. The score blocks stay
// in the interleaved region: Memory "attention score block for tile {} overlaps live data in
// interleaved SRAM" when the parent keeps something live there while the attention runs.
std::expected<void, CompileError> relocate_appended_attention(const Schedule& parent,
                                                              FlashAttentionPlan& plan,
                                                              std::uint32_t data_base,
                                                              std::uint32_t data_limit);

// Adds `base` to every tensor id of the plan; Graph "attention tensor ID overflow".
std::expected<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, TensorId base);

// Appends one exchange and one compute phase that deliver one head's columns of the matching
// source shard to every task (Query) or key/value block (Key, Value). Each head's panel run gets
// a source alias numbered from `next_tensor`; a shard on another tile travels to 0x50000 there.
// One phase can stage only one panel per tile: Graph "attention {} pack stages two panels on
// tile {}" otherwise. All placements are resolved first, so a refusal adds nothing.
std::expected<void, CompileError> append_attention_pack_phase(
    Schedule& schedule, TensorId& next_tensor, std::span<const rowwise::RowShardPlacement> source,
    const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace nuv_compiler::attention
