/*
 * Builds linear layers as a blocked multiply followed by an in-place bias add, and cuts a fused
 * output into its projections. Both public checkpoint overloads run through one template, which
 * checks the slice sizes, describes the multiply and supplies callbacks that look up each weight
 * and bias element. The shared append_linear then calls append_linear_multiply, pushes the
 * weights, and calls append_linear_bias. That order is needed because the bias step works on the
 * placements the multiply returned.
 */
#include "nuv_runtime/siglip/linear.hpp"

#include <fmt/format.h>

#include <utility>

#include "nuv_compiler/bias.hpp"

namespace nuv_runtime::siglip {

using nuv_compiler::BlockPlacement;
using nuv_compiler::rowwise::RowShardPlacement;

nuv_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                                            std::uint16_t columns,
                                            std::uint16_t row_block_dimension,
                                            std::uint16_t tile_count, std::uint32_t data_base,
                                            std::uint32_t data_limit,
                                            nuv_compiler::GemmDataType data_type) {
  return {.rows = rows,
          .inner_dimension = inner_dimension,
          .columns = columns,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = row_block_dimension,
          .tile_count = tile_count,
          .data_base = data_base,
          .data_limit = data_limit,
          .data_type = data_type};
}

nuv_compiler::MemoryPolicy window_policy(std::uint32_t data_base, std::uint32_t data_limit) {
  // The same range serves as the resident and the transient arena, so both kinds of data share one
  // window.
  return {.resident = {{data_base, data_limit}}, .transient = {{data_base, data_limit}}};
}

std::expected<std::vector<BlockPlacement>, RuntimeError> projection_blocks(
    std::span<const BlockPlacement> output, std::uint16_t projection, std::uint16_t hidden) {
  // The product is checked because block columns are 16-bit: projection 2 of width 40000 would
  // start at column 80000 and is refused.
  const auto first_column = nuv_platform::narrow<std::uint16_t>(std::uint32_t{projection} * hidden);
  if (!first_column) return std::unexpected(RuntimeError(first_column.error()));
  std::vector<BlockPlacement> kept;
  for (const BlockPlacement& block : output) {
    // A block belongs to the projection in which its first column lies; only that start column is
    // compared.
    if (block.column_start < *first_column ||
        block.column_start >= std::uint32_t{*first_column} + hidden) {
      continue;
    }
    // Number of block columns that lie before this projection. With hidden 128 and 64-column
    // blocks, projection 1 starts at column 128 and skips 2. A zero width is tested first to avoid
    // dividing by zero, and is then refused below.
    const std::uint32_t skipped = block.columns == 0 ? 0 : *first_column / block.columns;
    if (block.columns == 0 || block.block_column < skipped) {
      return std::unexpected(RuntimeError::message(fmt::format(
          "output block of tensor {} at column {} ({} columns) is not block column {} or later",
          block.tensor, block.column_start, block.columns, skipped)));
    }
    // Only the numbering changes; the copy still names the same tensor. In the example above, the
    // block at column 192 with block column 3 becomes column 64 with block column 1. The check
    // before this keeps the subtraction from wrapping.
    BlockPlacement moved = block;
    moved.column_start = static_cast<std::uint16_t>(block.column_start - *first_column);
    moved.block_column = static_cast<std::uint16_t>(block.block_column - skipped);
    kept.push_back(moved);
  }
  return kept;
}

std::expected<nuv_compiler::AppendedBlockedGemm, RuntimeError> append_linear_multiply(
    nuv_compiler::Schedule& schedule, std::span<const RowShardPlacement> left,
    const LinearLayer& layer) {
  // The element type of `left` selects the overload, so append_linear can call one name for row
  // shards and for blocks.
  return as_runtime(nuv_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, left, layer.gemm, layer.memory));
}

std::expected<nuv_compiler::AppendedBlockedGemm, RuntimeError> append_linear_multiply(
    nuv_compiler::Schedule& schedule, std::span<const BlockPlacement> left,
    const LinearLayer& layer) {
  return as_runtime(nuv_compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, left, layer.gemm, layer.memory));
}

std::expected<std::vector<BlockPlacement>, RuntimeError> append_linear_bias(
    nuv_compiler::Schedule& schedule, const nuv_compiler::AppendedBlockedGemm& product,
    const LinearLayer& layer) {
  // The right-hand placements are the weight blocks, for which append_linear has already pushed
  // the host data.
  if (auto resident = as_runtime(nuv_compiler::rowwise::make_tensors_resident(
          schedule, nuv_compiler::rowwise::tensors_of(product.right)));
      !resident) {
    return std::unexpected(resident.error());
  }
  if (!layer.consumed.empty()) {
    if (auto ended =
            as_runtime(nuv_compiler::rowwise::end_tensor_lifetimes(schedule, layer.consumed));
        !ended) {
      return std::unexpected(ended.error());
    }
  }
  // The sum lands on the product's own output blocks, so callers keep using product.output. What
  // is returned are the bias operands, whose values still have to be pushed.
  return as_runtime(
      nuv_compiler::append_bias_f16_c16_in_arenas(schedule, product.output, layer.memory.resident));
}

namespace {

// The checks of a checkpoint layer, then the layer from its output-major slices.
template <class Left>
std::expected<std::vector<BlockPlacement>, RuntimeError> append_checkpoint_linear(
    nuv_compiler::Schedule& schedule, std::span<const Left> input, const A16LinearC16& layer,
    HostTensorSet& host) {
  // End of the slice in checkpoint outputs. An offset of 768 with 1536 outputs ends at 2304; an
  // end above 65535 is refused.
  const auto output_end =
      nuv_platform::narrow<std::uint16_t>(std::uint32_t{layer.output_offset} + layer.actual_output);
  if (!output_end) return std::unexpected(RuntimeError(output_end.error()));
  // The slice is measured from the start of the tensor, offset included: 768 inputs and an end of
  // 2304 need at least 1769472 weights and 2304 biases. Larger spans pass, which lets a layer read
  // only the first part of a fused matrix.
  if (layer.weight.size() < std::size_t{layer.actual_inner} * *output_end ||
      layer.bias.size() < *output_end) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} weight or bias is smaller than its declared slice", layer.name)));
  }
  // Elements are requested for padded positions only, so a padded size below the actual one would
  // silently drop weights.
  if (layer.padded_inner < layer.actual_inner || layer.padded_output < layer.actual_output) {
    return std::unexpected(RuntimeError::message(fmt::format(
        "{} is padded to {} x {}, below its actual {} x {} weights", layer.name, layer.padded_inner,
        layer.padded_output, layer.actual_inner, layer.actual_output)));
  }
  const std::size_t inner = layer.actual_inner;
  auto product = append_linear(
      schedule, host, input,
      {.name = layer.name,
       .gemm = gemm_config(layer.rows, layer.padded_inner, layer.padded_output,
                           layer.row_block_dimension, layer.tile_count, layer.data_base,
                           layer.data_limit, nuv_compiler::GemmDataType::f16()),
       .memory = window_policy(layer.data_base, layer.data_limit),
       .consumed = layer.consumed},
      [&](std::uint16_t row, std::uint16_t column) {
        // Row is the input feature and column the output feature, while the checkpoint stores
        // outputs one after another. With 4 inputs and offset 2, row 1 of column 3 reads index 4 *
        // (3 + 2) + 1 = 21. The bounds test must come first: row 4 would otherwise read the next
        // output's first weight instead of padding.
        return row < layer.actual_inner && column < layer.actual_output
                   ? layer.weight[inner * (std::size_t{column} + layer.output_offset) + row]
                   : 0.0f;
      },
      [&](std::uint16_t column) {
        // The same offset as for the weights, so each bias stays with its output; padded outputs
        // get zero.
        return column < layer.actual_output ? layer.bias[std::size_t{column} + layer.output_offset]
                                            : 0.0f;
      });
  if (!product) return std::unexpected(product.error());
  // The caller needs only the output blocks, since append_linear has already supplied the weights
  // and biases and made them resident.
  return std::move(product->output);
}

}  // namespace

std::expected<std::vector<BlockPlacement>, RuntimeError> append_a16_linear_c16(
    nuv_compiler::Schedule& schedule, std::span<const RowShardPlacement> input,
    const A16LinearC16& layer, HostTensorSet& host) {
  return append_checkpoint_linear(schedule, input, layer, host);
}

std::expected<std::vector<BlockPlacement>, RuntimeError> append_a16_linear_c16(
    nuv_compiler::Schedule& schedule, std::span<const BlockPlacement> input,
    const A16LinearC16& layer, HostTensorSet& host) {
  return append_checkpoint_linear(schedule, input, layer, host);
}

}  // namespace nuv_runtime::siglip
