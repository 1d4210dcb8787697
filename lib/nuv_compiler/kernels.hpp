#pragma once
// Operation names of the device kernels that the planners' commands call. A kernel's entry
// symbol is kKernelSymbolPrefix followed by the operation name; packaging keeps these symbols
// when it links a tile image.
//
// Effects the planners rely on (and nothing more; arithmetic, rounding and element orders
// inside blocks are the kernels' own business):
// - GEMM ("gemm_{f16|f32}_{init|accumulate}_{small|large}_rows"): inputs [left, right], output
//   the accumulator. init: the accumulator becomes left block x right block; accumulate: the
//   product is added to it.
// - "expand_f8_f143_to_f16": inputs [weights, weights], arguments [element count, scale as an
//   8-bit two's-complement pattern]: the 8-bit 1-4-3 weight block becomes FP16, scaled by
//   2^scale.
// - "copy_u64": inputs [source, source], arguments [units, units / 6, units % 6]: `units`
//   8-byte units are copied from the input to the output.
// - "add_bias_f16_c16": inputs [block, bias]: the one-row bias is added to every row of the
//   C16 block, in place.
// - "relayout_f16_c16_to_a16": the C16 block is written as its 64-column stretch of an A16 row
//   shard. "gelu_f16_c16_to_a16": the GeLU of the C16 block is written as an A16 block.
// - "add_f16": the source rows are added to the destination rows, in place.
// - "layer_norm_affine_f16": each row is normalised with the epsilon argument, scaled by gamma
//   and shifted by beta.
// - attention packs cut one head's columns from a panel run into the plan's buffer; the block
//   kernels compute scores, softmax, weighted values, the merge into the FP32 accumulator and
//   the FP16 output; "attention_unpack_head_f16" writes one head's output rows into its columns
//   of an A16 row shard.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nuv_compiler/error.hpp"

namespace nuv_compiler::kernels {

inline constexpr std::string_view kKernelSymbolPrefix = "nuv_stack_";

// Commands run with this many workers; a count n spread over them is passed as
// [n, n / kWorkerCount, n % kWorkerCount].
inline constexpr std::uint8_t kWorkerCount = 6;

inline constexpr std::string_view kCopyU64 = "copy_u64";
inline constexpr std::string_view kExpandF8F143ToF16 = "expand_f8_f143_to_f16";
inline constexpr std::string_view kAddBiasF16C16 = "add_bias_f16_c16";
inline constexpr std::string_view kRelayoutF16C16ToA16 = "relayout_f16_c16_to_a16";
inline constexpr std::string_view kGeluF16C16ToA16 = "gelu_f16_c16_to_a16";
inline constexpr std::string_view kAddF16 = "add_f16";
inline constexpr std::string_view kLayerNormAffineF16 = "layer_norm_affine_f16";
inline constexpr std::string_view kAttentionPackQueryF16 = "attention_pack_query_f16";
inline constexpr std::string_view kAttentionPackKeyF16 = "attention_pack_key_f16";
inline constexpr std::string_view kAttentionPackValueF16 = "attention_pack_value_f16";
inline constexpr std::string_view kAttentionF32ToF16 = "attention_f32_to_f16";
inline constexpr std::string_view kAttentionUnpackHeadF16 = "attention_unpack_head_f16";

// "{kernel}_{init|accumulate}_{small|large}_rows", e.g. "gemm_f16_init_small_rows".
std::string gemm_operation(std::string_view kernel_name, bool init, bool small_rows);
// The attention kernels' names carry size words and merge roles; the attention planner builds
// them (attention/flash_attention.hpp).

// A kernel with a "small" and a "large" variant is built once for a plan, each variant for one
// row count: the smallest and the largest rows among the plan's blocks. A call must therefore
// run on exactly the rows of the variant its size word names.
struct RowVariants {
  std::uint16_t small = 0;
  std::uint16_t large = 0;
  friend bool operator==(const RowVariants&, const RowVariants&) = default;
};
// The variants for blocks of `rows` rows. Graph error when there are no rows, or when a row
// count is neither the smallest nor the largest: two variants cannot serve three sizes.
// `blocks` names the blocks in that error, e.g. "attention key blocks".
std::expected<RowVariants, CompileError> row_variants(std::span<const std::uint16_t> rows,
                                                      std::string_view blocks);

// "nuv_stack_" followed by the operation.
std::string kernel_symbol(std::string_view operation);

}  // namespace nuv_compiler::kernels
