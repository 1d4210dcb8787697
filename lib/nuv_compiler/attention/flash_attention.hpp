#pragma once
// Blockwise (FlashAttention-style) multi-head attention as a stand-alone schedule.
//
// Each query task holds a band of query rows of one head on its own tile and visits the key
// blocks of that head one after another: per key block one exchange brings the task the key and
// value block it lacks, then four compute phases form the score block, apply a block softmax,
// multiply by the values and merge the partial result into an FP32 accumulator. A final phase
// turns every accumulator into FP16 output rows. The attention is not causal.
//
// The plan fills no data: each task's query buffer and each block's key and value buffers must
// hold their FP16 rows before the plan's first phase; the result is left in each task's output
// buffer after its last phase. Tensor ids are local to the plan and dense from 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::attention {

// Where every task keeps its score block: the interleaved region, outside the bump cursor.
inline constexpr std::uint32_t kScoresAddress = kInterleavedBase;

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  // Query rows per sequence; 0 means `sequence_length`, otherwise at least 6.
  std::uint16_t query_sequence_length = 0;
  // Key and value rows per sequence.
  std::uint16_t sequence_length = 0;
  // Model width, all heads side by side.
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  // Query rows per task; 0 chooses the smallest band of at least 6 rows that fits the tiles.
  std::uint16_t query_block_rows = 0;
  // Key rows per key block; 0 chooses the cheapest block size that fits one transfer.
  std::uint16_t key_block_rows = 0;
  std::uint16_t tile_count = 0;
  // The window [data_base, data_limit) for task and block buffers on every tile. It must stay
  // clear of the interleaved region, which belongs to the score blocks.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;

  friend bool operator==(const FlashAttentionConfig&, const FlashAttentionConfig&) = default;
};

// One query task: a band of query rows of one head; all its buffers lie on `tile`.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;    // equal to the task's index in the task list
  TensorId query = 0;        // query_rows x padded_head_dimension FP16
  TensorId accumulator = 0;  // query_rows x (head_dimension x 4 + 8) bytes, FP32
  TensorId scores = 0;       // score_block_bytes(query_rows, ...)
  TensorId weights = 0;      // query_rows x (key_block_columns x 2 + 8) bytes
  TensorId output = 0;       // query_rows x head_dimension FP16
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;  // always kScoresAddress
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  friend bool operator==(const AttentionTaskPlacement&, const AttentionTaskPlacement&) = default;
};

// One key block of one head together with its value block; both buffers lie on `tile`.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor = 0;
  TensorId value_tensor = 0;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  // Bytes of each buffer: key_block_columns x padded_head_dimension x 2, at most 16384.
  std::uint32_t matrix_size = 0;

  friend bool operator==(const AttentionKeyValuePlacement&,
                         const AttentionKeyValuePlacement&) = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // by batch, head, query block
  std::vector<AttentionKeyValuePlacement> key_values;  // by batch, head, key block
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;  // head_dimension rounded up to 16
  std::uint16_t query_block_rows = 0;       // after clipping to the query length
  std::uint16_t key_block_rows = 0;         // after clipping to the sequence length
  std::uint16_t key_block_columns = 0;      // key_block_rows rounded up to 16

  // Number of key blocks per head.
  std::size_t key_blocks() const;

  friend bool operator==(const FlashAttentionPlan&, const FlashAttentionPlan&) = default;
};

// Plans the attention on tiles 0..tile_count: tasks on tiles 0, 1, 2, ... in list order, key and
// value blocks spread over owner tiles, buffers bump-allocated per tile from `data_base`.
std::expected<FlashAttentionPlan, CompileError> plan_flash_attention(
    const FlashAttentionConfig& config);

// Building blocks of the planner, shared with the composition and the output gather.

// The configuration checks: Graph "flash attention requires non-zero dimensions, integral heads,
// and aligned memory".
std::expected<void, CompileError> validate(const FlashAttentionConfig& config);

// Part `index` of `total` items split into `parts` runs, the first `total % parts` runs one item
// longer: (start, count). `parts` must be non-zero.
std::pair<std::uint16_t, std::uint16_t> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                           std::uint16_t index);

// A task's score block holds its scores (query_rows x key_block_columns FP16) and then the
// weighted values that the PV step writes over them (query_rows x padded_head_dimension FP16):
// it is as wide as the wider of the two.
std::uint64_t score_block_bytes(std::uint32_t query_rows, std::uint32_t key_block_columns,
                                std::uint32_t padded_head_dimension);

// storage_rows x padded_dimension x 2.
std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension);
// The storage of a key or value block of `rows` rows: rows rounded up to 16.
std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension);

// The key block size with the least padded key storage (plus 16 rows per block); ties go to the
// larger block. `maximum_rows` must be at least 1.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

// Rounds the cursor up to `alignment` (it keeps that value even when the advance fails), returns
// it and advances the cursor by `size`: Memory "attention allocation overflow" past 32 bits.
std::expected<std::uint32_t, CompileError> allocate(std::uint32_t& cursor, std::uint32_t size,
                                                    std::uint32_t alignment);

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                PhaseIndex live_from, PhaseIndex live_until);

// Returns the counter's value and increments it; Graph "attention tensor ID overflow" when the
// counter has reached the largest id.
std::expected<TensorId, CompileError> fresh_tensor(TensorId& next);

// The ten profiling entries of the softmax, PV and merge commands.
Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label);

// The rows of the kernel variants a plan's query tasks, and its key blocks, call: the smallest
// and the largest (see kernels::row_variants, whose errors these return).
std::expected<kernels::RowVariants, CompileError> query_row_variants(
    std::span<const AttentionTaskPlacement> tasks);
std::expected<kernels::RowVariants, CompileError> key_row_variants(
    std::span<const AttentionKeyValuePlacement> blocks);
// The size word of a task or block of `rows` rows in a plan whose bands or blocks hold at most
// `configured_rows`: "large" when it holds them all, and for the larger of two sizes that both
// fall short of them; else "small". The "small" variant is built for the fewest rows and the
// "large" one for the most, so every word names a variant built for its rows.
std::string_view size_word(std::uint16_t rows, std::uint16_t configured_rows,
                           const kernels::RowVariants& variants);

// Operation names of the block kernels; size words are "small" or "large", the merge role one of
// "initial", "middle", "final", "single".
std::string qk_operation(std::string_view query_size);
std::string softmax_operation(std::string_view query_size, std::string_view key_size);
std::string pv_operation(std::string_view query_size);
std::string merge_operation(std::string_view query_size, std::string_view merge_role);

}  // namespace nuv_compiler::attention
