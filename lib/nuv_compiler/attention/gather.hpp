#pragma once
// The outputs of a composed attention gathered back into full-width A16 row shards: for every
// band of query rows, the outputs of all heads come to one tile and each head is unpacked into
// its columns of a new row shard there.

#include <cstdint>
#include <expected>
#include <vector>

#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/error.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::attention {

// Appends one exchange and one compute phase of "attention_unpack_head_f16" commands. The band
// of query rows with the i-th smallest first row lands on tile i as a shard of all heads'
// columns, placed low and 8-aligned in [data_base, data_limit), live from the compute phase to
// the open end, and clear of the head outputs that its tile reads in place and of the staging
// slots its heads arrive in. Each head's output travels (if it lies elsewhere) to 0x50000 +
// head x its size on the destination tile, so a shard may hold at most 0x8000 bytes.
//
// The plan's outputs must already be in the schedule (as the composition leaves them); the
// gather extends their homes over the phase that reads them, refusing with Memory "attention
// output {} on tile {} is overwritten before the gather reads it" when something took their
// bytes after the attention. The plan is read only. The gather is one edit of the schedule: a
// refusal at any band leaves the schedule as it was.
std::expected<std::vector<rowwise::RowShardPlacement>, CompileError>
append_flash_attention_to_a16_row_shards(Schedule& schedule, const FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace nuv_compiler::attention
