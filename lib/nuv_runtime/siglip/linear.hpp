#pragma once
// A SigLIP linear layer y = x·Wᵀ + b on the card: a blocked FP16 multiply of an activation held
// in A16 row shards by the weight blocks, then an in-place bias add on the C16 output blocks.
// The checkpoint's weights are output-major (element (o, i) at index actual_inner x o + i); a
// fused matrix (query, key and value stacked along the outputs) is read from an output offset.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

// A multiply request with the system's 64 x 64 weight blocks.
nuv_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                                            std::uint16_t columns,
                                            std::uint16_t row_block_dimension,
                                            std::uint16_t tile_count, std::uint32_t data_base,
                                            std::uint32_t data_limit,
                                            nuv_compiler::GemmDataType data_type);

// The output blocks of projection `projection` of a fused output of stacked projections, each
// `hidden` columns wide, renumbered as the output of that projection alone. The integer-
// conversion error when projection x hidden passes 16 bits.
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> projection_blocks(
    std::span<const nuv_compiler::BlockPlacement> output, std::uint16_t projection,
    std::uint16_t hidden);

// Adds the bias blocks of a multiply (one 1-row block per output block column, as the bias
// appenders return them) as the tensor `name` [blocks, 64] in AmpC16F16 order, `value` called
// with each element's (row, output column), and makes the blocks resident. More than 65535 blocks
// give the integer-conversion error before anything is added.
template <blocked_data::ValueFunction Value>
std::expected<void, RuntimeError> push_bias_blocks(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, std::string name,
    std::span<const nuv_compiler::BlockPlacement> biases, Value&& value) {
  const auto count = nuv_platform::narrow<std::uint16_t>(biases.size());
  if (!count) return std::unexpected(RuntimeError(count.error()));
  auto binding = blocked_data::block_binding_typed(std::move(name), *count, 64, biases, "f16", 2);
  if (!binding) return std::unexpected(binding.error());
  auto bytes =
      blocked_data::blocked_matrix_f16(biases, blocked_data::BlockLayout::AmpC16F16, value);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto pushed = host.push(std::move(*binding), std::move(*bytes)); !pushed) return pushed;
  if (auto resident = nuv_compiler::rowwise::make_tensors_resident(
          schedule, nuv_compiler::rowwise::tensors_of(biases));
      !resident) {
    return std::unexpected(RuntimeError(resident.error()));
  }
  return {};
}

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
};

// Appends the FP16 multiply and the bias add, adds the host tensors "{name}.weight"
// [padded_inner, padded_output] (AmpB16x16) and "{name}.bias" [bias blocks, 64] (AmpC16F16), both
// zero beyond the actual sizes, makes their blocks resident and returns the output blocks.
//
// Refused before anything changes: "{name} weight or bias is smaller than its declared slice",
// padded sizes below the actual ones, and output_offset + actual_output past 16 bits (the
// integer-conversion error). Later failures (the planners', the pushes') are passed up and may
// leave what was appended before them.
std::expected<std::vector<nuv_compiler::BlockPlacement>, RuntimeError> append_a16_linear_c16(
    nuv_compiler::Schedule& schedule,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> input, const A16LinearC16& layer,
    HostTensorSet& host);

}  // namespace nuv_runtime::siglip
