#pragma once
// The effects of the device kernels: what each kernel the planners call does to a tile's memory,
// from its call registers, the memory and the parameters it was built with, and nothing else.
// This is the one implementation of the kernels' arithmetic: the simulated card runs it for
// every kernel call of a package, and the schedule-level simulator for every command.
//
// Effects by operation (m2 output, m3 and m4 inputs, m5.. the scalar arguments; sizes named
// below are build parameters; "rows" of a "_small_"/"_large_" entry is the parameter its size word
// selects, see `rows_parameter` and `key_rows_parameter`):
// - "copy_u64": m5 8-byte units are copied from m3 to m2.
// - "gemm_{f16|f32}_{init|accumulate}_{small|large}_rows": the left block at m3 (rows x
//   GEMM_INNER_BLOCK_DIMENSION, A16) times the right block at m4 (GEMM_INNER_BLOCK_DIMENSION x
//   GEMM_OUTPUT_COLUMNS, B16x16) is stored into (init) or added to (accumulate) the accumulator
//   at m2 (C16); sums in float, over the inner index in order, stored as FP16. The FP32 kernels
//   do the same on FP32 blocks, all row-major.
// - "expand_f8_f143_to_f16": m5 8-bit 1-4-3 floats at m3 become FP16 at m2, times 2^s with s the
//   low byte of m6 as a signed number.
// - "add_bias_f16_c16": the one-row FP16 bias at m4 (one C16 row) is added slot by slot to each of
//   the m5 rows of the C16 block at m3 (C16_BLOCK_COLUMNS wide), written to m2.
// - "relayout_f16_c16_to_a16": the C16 block at m3 (m5 rows, C16_BLOCK_COLUMNS wide) is written
//   in A16 order to m2. "gelu_f16_c16_to_a16": the same with the GeLU (tanh form) of each value.
// - "add_f16": 2 x m5 FP16 values at m3 plus those at m4, into m2.
// - "layer_norm_affine_f16": each of the m5 rows (m6 columns) of the A16 block at m3 is
//   normalised with FP32 statistics (biased variance, epsilon = m7 / 2^30), scaled by the gamma
//   row at m4 and shifted by the beta row right behind it, and written in A16 order to m2.
// - "attention_pack_{query,key,value}_f16": ATTENTION_HEAD_DIMENSION columns from column m7 of
//   the A16 panel run at m3 (m5 rows, m6 columns) become m5 row-major rows of
//   ATTENTION_PADDED_HEAD_DIMENSION values at m2, the padding columns zero. A key or value pack
//   fills a whole key block: ATTENTION_KEY_BLOCK_COLUMNS rows (at least m5), the rows past m5
//   zero.
// - "attention_qk_init_{small,large}_rows": scores (rows x GEMM_OUTPUT_COLUMNS at m2) = the query
//   rows at m3 times the transposed key rows at m4 (all GEMM_OUTPUT_COLUMNS of them, the block's
//   zero rows too), over GEMM_INNER_BLOCK_DIMENSION columns, all row-major FP16.
// - "attention_softmax_{small,large}_query_{small,large}_key_f16": per score row at m3 (rows of
//   ATTENTION_KEY_BLOCK_COLUMNS), s = score / sqrt(ATTENTION_HEAD_DIMENSION) over the first key
//   rows keys, m = max s; the FP16 weights exp(s - m) (zero past the key rows) go to m2, then one
//   FP32 pair (m, l) per row, l the sum of the FP16 weights.
// - "attention_pv_init_{small,large}_rows": the weights at m3 (rows x GEMM_INNER_BLOCK_DIMENSION)
//   times the GEMM_INNER_BLOCK_DIMENSION value rows at m4 (GEMM_OUTPUT_COLUMNS wide), rows x
//   GEMM_OUTPUT_COLUMNS FP16 at m2. Past a block's keys the softmax's weights and the value
//   pack's rows are both zero, so those rows add nothing.
// - "attention_merge_{small,large}_query_{initial,middle,final,single}_block_f16": the FP32
//   accumulator at m2 holds rows x ATTENTION_HEAD_DIMENSION values, then one (M, L) pair per row;
//   the block at m3 holds rows x ATTENTION_PADDED_HEAD_DIMENSION FP16 values and the weight buffer
//   at m4 its (m, l) pairs behind rows x ATTENTION_KEY_BLOCK_COLUMNS weights. "initial" and
//   "single" copy the block, "middle" and "final" rescale both sides to the running maximum and
//   add.
// - "attention_f32_to_f16": the accumulator at m3 (2 x m5 values, rows of
//   ATTENTION_HEAD_DIMENSION, then its pairs) divided by each row's L, FP16 at m2.
// - "attention_unpack_head_f16": the m5 rows of ATTENTION_HEAD_DIMENSION FP16 values at m3 go to
//   columns [m6, m6 + ATTENTION_HEAD_DIMENSION) of the A16 row shard (m5 rows) at m2; no other
//   byte of the shard is touched.
//
// Each effect reads each operand range once, computes, and writes each output range once; it
// reads no byte it does not use and writes only its output.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_kernel_effects {

// One tile's memory as a kernel sees it: raw bytes at tile addresses. The owner decides what
// unwritten bytes read as (the poison pattern) and counts such reads; a false return means the
// range leaves the memory and the call fails.
struct Memory {
  void* context = nullptr;
  bool (*read)(void* context, std::uint32_t address, std::span<std::uint8_t> out) = nullptr;
  bool (*write)(void* context, std::uint32_t address,
                std::span<const std::uint8_t> bytes) = nullptr;
};

// What a kernel entry was built as: the operation its entry symbol names ("nuv_stack_" +
// operation) and the numeric build parameters of the object(s) that implement it (the -D defines
// it was compiled with, e.g. "GEMM_SMALL_ROWS" -> 25).
struct KernelBuild {
  std::string operation;
  std::map<std::string, std::int64_t, std::less<>> parameters;
  friend bool operator==(const KernelBuild&, const KernelBuild&) = default;
};

// One call in the kernel register convention: output m2, inputs m3 and m4, scalar arguments
// m5..m9 (the kernel cannot know how many were set; it reads the ones its operation takes).
struct KernelCall {
  std::uint32_t output = 0;
  std::array<std::uint32_t, 2> inputs{};
  std::array<std::uint32_t, 5> arguments{};
};

// Runs the kernel's effect; the error names the operation and what was wrong (unknown operation,
// a missing build parameter, an argument out of range, a memory range refused). `memory` needs
// both functions; the effects hold no state, so calls on different memories may run at once.
std::expected<void, std::string> run_kernel(const KernelBuild& kernel, const KernelCall& call,
                                            const Memory& memory);

// The self-description at a kernel's entry in a linked tile image: nothing when the word at
// `entry` is not the marker; an error when the marker is there but the description is malformed
// or leaves the memory. It only reads. Its format is in "kernel_effects/description.hpp".
std::expected<std::optional<KernelBuild>, std::string> describe_kernel(const Memory& memory,
                                                                       std::uint32_t entry);

// ---- Build parameters the effects read ----

inline constexpr std::string_view kGemmInnerBlockDimension = "GEMM_INNER_BLOCK_DIMENSION";
inline constexpr std::string_view kGemmOutputColumns = "GEMM_OUTPUT_COLUMNS";
inline constexpr std::string_view kGemmSmallRows = "GEMM_SMALL_ROWS";
inline constexpr std::string_view kGemmLargeRows = "GEMM_LARGE_ROWS";
inline constexpr std::string_view kAttentionHeadDimension = "ATTENTION_HEAD_DIMENSION";
inline constexpr std::string_view kAttentionPaddedHeadDimension = "ATTENTION_PADDED_HEAD_DIMENSION";
inline constexpr std::string_view kAttentionKeyBlockColumns = "ATTENTION_KEY_BLOCK_COLUMNS";
inline constexpr std::string_view kAttentionSmallQueryRows = "ATTENTION_SMALL_QUERY_ROWS";
inline constexpr std::string_view kAttentionLargeQueryRows = "ATTENTION_LARGE_QUERY_ROWS";
inline constexpr std::string_view kAttentionSmallKeyRows = "ATTENTION_SMALL_KEY_ROWS";
inline constexpr std::string_view kAttentionLargeKeyRows = "ATTENTION_LARGE_KEY_ROWS";
// The width of the C16 blocks that the bias add, the relayout and the GeLU take: no define, a
// constant their sources state in their descriptions (the 64 columns of a matrix-multiply
// output block).
inline constexpr std::string_view kC16BlockColumns = "C16_BLOCK_COLUMNS";

// The parameter holding the row count that an entry's size word fixes: GEMM_{SMALL,LARGE}_ROWS
// for "gemm_*", "attention_qk_*" and "attention_pv_*" entries ("_small_rows"/"_large_rows"),
// ATTENTION_{SMALL,LARGE}_QUERY_ROWS for the softmax and merge entries ("_small_query"/
// "_large_query"); nothing for an operation without such a word.
std::optional<std::string_view> rows_parameter(std::string_view operation);
// ATTENTION_{SMALL,LARGE}_KEY_ROWS for a softmax entry ("_small_key"/"_large_key"); nothing for
// other operations.
std::optional<std::string_view> key_rows_parameter(std::string_view operation);

// The 8-bit 1-4-3 float (sign, 4 exponent bits with bias 8, 3 mantissa bits) as a float; 0x80 is
// NaN.
float f143_to_f32(std::uint8_t bits);

}  // namespace nuv_kernel_effects
