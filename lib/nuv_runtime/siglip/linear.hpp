#pragma once
// A SigLIP linear layer y = x·Wᵀ + b on the card, the one way every graph builder appends one: a
// blocked multiply of an A16 activation by the weight blocks, then an in-place bias add on the
// C16 output blocks. The checkpoint's weights are output-major (element (o, i) at index
// inner x o + i); a fused matrix (query, key and value stacked along the outputs) is read from an
// output offset.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/builder_edit.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

// A multiply request with the system's 64 x 64 weight blocks.
nuv_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                                            std::uint16_t columns,
                                            std::uint16_t row_block_dimension,
                                            std::uint16_t tile_count, std::uint32_t data_base,
                                            std::uint32_t data_limit,
                                            nuv_compiler::GemmDataType data_type);

// The policy that places everything, resident or not, in the one window [data_base, data_limit):
// what the multiply and bias appenders without a policy use.
nuv_compiler::MemoryPolicy window_policy(std::uint32_t data_base, std::uint32_t data_limit);

// The output blocks of projection `projection` of a fused output of stacked projections, each
// `hidden` columns wide, renumbered as the output of that projection alone. The integer-
// conversion error when projection x hidden passes 16 bits.
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> projection_blocks(
    std::span<const nuv_compiler::BlockPlacement> output, std::uint16_t projection,
    std::uint16_t hidden);

// Adds the bias blocks of a multiply (one 1-row block per output block column, as the bias
// appenders return them) as the tensor `name` [blocks, 64] in AmpC16F16 order, `value` called
// with each element's (row, output column), and makes the blocks resident. More than 65535 blocks
// give the integer-conversion error before anything is added; a failure to make the blocks
// resident leaves the tensor added.
template <blocked_data::ValueFunction Value>
std::expected<void, RuntimeError> push_bias_blocks(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, std::string name,
    std::span<const nuv_compiler::BlockPlacement> biases, Value&& value) {
  const auto count = nuv_platform::narrow<std::uint16_t>(biases.size());
  if (!count) return std::unexpected(RuntimeError(count.error()));
  if (auto pushed = push_f16_blocks(host, std::move(name), *count, 64, biases,
                                    blocked_data::BlockLayout::AmpC16F16, value);
      !pushed) {
    return pushed;
  }
  return as_runtime(nuv_compiler::rowwise::make_tensors_resident(
      schedule, nuv_compiler::rowwise::tensors_of(biases)));
}

// One linear layer y = x·Wᵀ + b of a graph builder, as the card computes it.
struct LinearLayer {
  std::string name = {};  // prefix of the "{}.weight" and "{}.bias" host tensors
  // The multiply: rows, inner dimension, output columns, row block, tiles, its window and the
  // weights' data type.
  nuv_compiler::BlockedGemmConfig gemm = {};
  // Where the multiply places its data; the bias blocks go in its resident arenas.
  nuv_compiler::MemoryPolicy memory = {};
  // Tensors that end once the multiply has read them, before the bias blocks are placed.
  std::vector<nuv_compiler::TensorId> consumed = {};
};

// The multiply of a linear layer over A16 row shards of its whole inner width, or over A16 blocks
// cut like its left blocks; the planners' errors unchanged.
std::expected<nuv_compiler::AppendedBlockedGemm, RuntimeError> append_linear_multiply(
    nuv_compiler::Schedule& schedule,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> left, const LinearLayer& layer);
std::expected<nuv_compiler::AppendedBlockedGemm, RuntimeError> append_linear_multiply(
    nuv_compiler::Schedule& schedule, std::span<const nuv_compiler::BlockPlacement> left,
    const LinearLayer& layer);

// What follows the multiply's weights: they become resident, the consumed tensors end and the
// bias blocks are added in place. Returns the bias blocks; the edits' errors unchanged.
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> append_linear_bias(
    nuv_compiler::Schedule& schedule, const nuv_compiler::AppendedBlockedGemm& product,
    const LinearLayer& layer);

// Appends the layer over `left` (row shards or blocks, as append_linear_multiply takes them):
// the multiply, the weights "{name}.weight" [inner, columns] packed by the data type
// (push_gemm_weight) with `weight(r, c)` input feature r of output feature c, made resident; the
// consumed tensors end; the bias blocks are added in place, "{name}.bias" (push_bias_blocks) with
// `bias(c)` output feature c. Returns the multiply. Any error passes unchanged and leaves the
// schedule and the host tensor set as they were.
template <class Left, class Weight, class Bias>
std::expected<nuv_compiler::AppendedBlockedGemm, RuntimeError> append_linear(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, std::span<const Left> left,
    const LinearLayer& layer, Weight&& weight, Bias&& bias) {
  BuilderEdit edit(schedule, host);
  auto product = append_linear_multiply(schedule, left, layer);
  if (!product) return product;
  if (auto pushed =
          push_gemm_weight(host, layer.name + ".weight", layer.gemm.inner_dimension,
                           layer.gemm.columns, product->right, layer.gemm.data_type, weight);
      !pushed) {
    return std::unexpected(pushed.error());
  }
  auto biases = append_linear_bias(schedule, *product, layer);
  if (!biases) return std::unexpected(biases.error());
  if (auto pushed = push_bias_blocks(schedule, host, layer.name + ".bias", *biases,
                                     [&](std::uint16_t, std::uint16_t c) { return bias(c); });
      !pushed) {
    return std::unexpected(pushed.error());
  }
  edit.commit();
  return product;
}

// A linear layer of the checkpoint in FP16 in one data window, read from its output-major slices.
struct A16LinearC16 {
  std::uint16_t rows = 0;           // of the activation and the output
  std::uint16_t padded_inner = 0;   // the multiply's inner dimension
  std::uint16_t padded_output = 0;  // the multiply's output columns
  std::uint16_t actual_inner = 0;   // the checkpoint's sizes, at most the padded ones
  std::uint16_t actual_output = 0;
  std::uint16_t output_offset = 0;  // first checkpoint output row (and bias entry) used
  std::span<const float> weight = {};
  std::span<const float> bias = {};
  std::string name = {};  // prefix of the "{}.weight" and "{}.bias" host tensors
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  // Tensors that end once the multiply has read them, before the bias blocks are placed.
  std::vector<nuv_compiler::TensorId> consumed = {};
};

// Appends the layer (append_linear, FP16, in the window) over A16 row shards of the padded inner
// width, or over A16 blocks cut like the multiply's left blocks: the host tensors
// "{name}.weight" [padded_inner, padded_output] (AmpB16x16) and "{name}.bias" [bias blocks, 64]
// (AmpC16F16), both zero beyond the actual sizes, resident. Returns the output blocks.
//
// Refused first: "{name} weight or bias is smaller than its declared slice", padded sizes below
// the actual ones, and output_offset + actual_output past 16 bits (the integer-conversion error).
// Any refusal, these or the planners' and the pushes' later, leaves the schedule and the host
// tensor set as they were.
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> append_a16_linear_c16(
    nuv_compiler::Schedule& schedule,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> input, const A16LinearC16& layer,
    HostTensorSet& host);
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> append_a16_linear_c16(
    nuv_compiler::Schedule& schedule, std::span<const nuv_compiler::BlockPlacement> input,
    const A16LinearC16& layer, HostTensorSet& host);

}  // namespace nuv_runtime::siglip
