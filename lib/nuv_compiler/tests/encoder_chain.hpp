#pragma once
// An encoder-layer chain built from the compiler's own appenders in the order in which the SigLIP
// graph construction calls them, with the same configurations, lifetime edits and memory policy,
// and without any weights: the patch-embedding multiply, its output as row shards, then per layer
// layer norm, the fused q/k/v projection with FP8 weights and its bias, q/k/v row shards,
// attention and its gather, the output projection, a residual add, layer norm, the padded MLP
// (up projection, bias, GeLU, down projection from the GeLU blocks, bias) and a second residual
// add. The tests build small chains with it; the compiler-scale benchmark builds the full model.
//
// Every call goes through `stage(kind, call)`, which must return `call()`: the benchmark times
// each kind of appender there.

#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/bias.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/rowwise/gelu_add.hpp"
#include "nuv_compiler/rowwise/layer_norm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_compiler/tile_lowering.hpp"

namespace nuv_compiler::testing {

struct EncoderShape {
  std::uint16_t rows = 0;         // tokens
  std::uint16_t hidden = 0;       // a multiple of 64
  std::uint16_t heads = 0;        // dividing `hidden`
  std::uint16_t mlp = 0;          // the MLP width padded to a multiple of 64
  std::uint16_t patch_inner = 0;  // patch elements padded to a multiple of 64
  std::uint16_t row_block = 0;
  std::uint16_t tiles = 0;
};

// so400m: 729 tokens, hidden 1152, 16 heads of 72, MLP 4304 padded to 4352, 588 patch elements
// padded to 640, row block 13, on the whole card.
inline constexpr EncoderShape kSo400mShape{729, 1152, 16, 4352, 640, 13, 1472};

// The same structure at a size a test runs in moments: 4 row shards of 13 and 12 rows, 8 heads
// of 24 (padded to 32, wider than the 16 key columns), two waves in the q/k/v multiply.
inline constexpr EncoderShape kTinyShape{50, 192, 8, 320, 64, 13, 32};

// The encoder's weights are 8-bit floats expanded on the device; any scale serves the planning.
inline constexpr GemmDataType kEncoderWeights = GemmDataType::f16_f8_weights(-4);
inline constexpr std::uint32_t kEncoderBase = 0x88000;
inline constexpr std::uint32_t kEncoderLimit = 0xE8000;

// The encoder's default policy: resident data high, then low, then interleaved; transient data
// low, then interleaved, then high.
inline std::expected<MemoryPolicy, CompileError> encoder_memory_policy() {
  return MemoryPolicy::nuv21(0x68000, kEncoderLimit,
                             {Nuv21MemoryRegion::OrdinaryHigh, Nuv21MemoryRegion::OrdinaryLow,
                              Nuv21MemoryRegion::Interleaved},
                             {Nuv21MemoryRegion::OrdinaryLow, Nuv21MemoryRegion::Interleaved,
                              Nuv21MemoryRegion::OrdinaryHigh});
}

struct EncoderChain {
  Schedule schedule = {};
  std::vector<rowwise::RowShardPlacement> hidden = {};  // the activation the next layer reads
  // Tensors the kernels read through another input's address (each layer norm's beta).
  std::vector<TensorId> implicit_inputs = {};
  // The half-open phase range of each layer.
  std::vector<std::pair<PhaseIndex, PhaseIndex>> layers = {};
};

// A stage runner that only runs the call.
inline constexpr auto kPlainStage = [](const char*, auto&& call) { return call(); };

// The blocks of projection `p` of a fused output of stacked projections `hidden` columns wide,
// renumbered as the output of an unfused projection.
inline std::vector<BlockPlacement> projection_blocks(std::span<const BlockPlacement> output,
                                                     std::uint16_t p, std::uint16_t hidden) {
  const std::uint32_t first = std::uint32_t{p} * hidden;
  std::vector<BlockPlacement> blocks;
  for (BlockPlacement block : output) {
    if (block.column_start < first || block.column_start >= first + hidden) continue;
    block.column_start = static_cast<std::uint16_t>(block.column_start - first);
    block.block_column = static_cast<std::uint16_t>(block.block_column - first / block.columns);
    blocks.push_back(block);
  }
  return blocks;
}

inline BlockedGemmConfig encoder_gemm(const EncoderShape& shape, std::uint16_t inner,
                                      std::uint16_t columns, GemmDataType type) {
  return BlockedGemmConfig{.rows = shape.rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = shape.row_block,
                           .tile_count = shape.tiles,
                           .data_base = kEncoderBase,
                           .data_limit = kEncoderLimit,
                           .data_type = type};
}

// The patch-embedding multiply of the whole sequence, its output converted to row shards and
// its tensors ended.
template <class Stage>
std::expected<EncoderChain, CompileError> start_encoder_chain(const EncoderShape& shape,
                                                              Stage&& stage) {
  auto plan = stage("patch embedding", [&] {
    return plan_blocked_gemm(
        encoder_gemm(shape, shape.patch_inner, shape.hidden, GemmDataType::f16()));
  });
  if (!plan) return std::unexpected(plan.error());
  EncoderChain chain{.schedule = std::move(plan->schedule)};
  auto shards = stage("row shards", [&] {
    return rowwise::append_c16_to_a16_row_shards(chain.schedule, plan->output,
                                                 {shape.hidden, kEncoderBase, kEncoderLimit});
  });
  if (!shards) return std::unexpected(shards.error());
  chain.hidden = std::move(*shards);
  auto ended = stage("lifetimes", [&] {
    return rowwise::end_tensor_lifetimes(chain.schedule,
                                         rowwise::tensors_of(plan->left, plan->output));
  });
  if (!ended) return std::unexpected(ended.error());
  return chain;
}

// One encoder layer appended to the chain. `discard_metadata` empties the profiling data of the
// layer's commands afterwards, as the program does unless it keeps it.
template <class Stage>
std::expected<void, CompileError> append_encoder_layer(EncoderChain& chain,
                                                       const EncoderShape& shape,
                                                       const MemoryPolicy& memory,
                                                       bool discard_metadata, Stage&& stage) {
  using rowwise::RowShardPlacement;
  using rowwise::tensors_of;
  Schedule& schedule = chain.schedule;
  const PhaseIndex first_phase = schedule.phases.size();
  const std::vector<RowShardPlacement> input = chain.hidden;
  const rowwise::RowShardTransitionConfig shards_config{shape.hidden, kEncoderBase, kEncoderLimit};
  const rowwise::AppendAffineLayerNormConfig norm_config{
      .data_base = kEncoderBase,
      .data_limit = kEncoderLimit,
      .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f)};

  const auto end = [&](std::vector<TensorId> tensors) {
    return stage("lifetimes", [&] { return rowwise::end_tensor_lifetimes(schedule, tensors); });
  };
  const auto resident = [&](std::vector<TensorId> tensors) {
    return stage("lifetimes", [&] { return rowwise::make_tensors_resident(schedule, tensors); });
  };
  const auto norm = [&](std::span<const RowShardPlacement> shards)
      -> std::expected<std::vector<RowShardPlacement>, CompileError> {
    auto normed = stage("layer norm", [&] {
      return rowwise::append_affine_layer_norm_f16_with_memory_policy(schedule, shards, norm_config,
                                                                      memory);
    });
    if (!normed) return std::unexpected(normed.error());
    chain.implicit_inputs.push_back(normed->affine[1].tensor);
    if (auto kept = resident(tensors_of(normed->affine)); !kept) {
      return std::unexpected(kept.error());
    }
    return std::move(normed->output);
  };
  // Weights resident, then the consumed left operand ended, then the bias with its blocks
  // resident.
  const auto project = [&](const AppendedBlockedGemm& product,
                           std::vector<TensorId> consumed) -> std::expected<void, CompileError> {
    if (auto kept = resident(tensors_of(product.right)); !kept) return kept;
    if (auto ended = end(std::move(consumed)); !ended) return ended;
    auto biases = stage("bias", [&] {
      return append_bias_f16_c16_in_arenas(schedule, product.output, memory.resident);
    });
    if (!biases) return std::unexpected(biases.error());
    return resident(tensors_of(*biases));
  };
  const auto shards_of = [&](std::span<const BlockPlacement> blocks) {
    return stage("row shards", [&] {
      return rowwise::append_c16_to_a16_row_shards(schedule, blocks, shards_config);
    });
  };
  const auto add = [&](std::span<const RowShardPlacement> destination,
                       std::span<const RowShardPlacement> source) {
    return stage("residual add", [&] {
      return rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
    });
  };
  const auto gemm_from_shards = [&](std::span<const RowShardPlacement> shards, std::uint16_t inner,
                                    std::uint16_t columns) {
    return stage("gemm", [&] {
      return append_blocked_gemm_f16_with_a16_input_with_memory_policy(
          schedule, shards, encoder_gemm(shape, inner, columns, kEncoderWeights), memory);
    });
  };

  // Layer norm 1 and the fused q/k/v projection.
  auto norm1 = norm(input);
  if (!norm1) return std::unexpected(norm1.error());
  const auto fused = static_cast<std::uint16_t>(3 * shape.hidden);
  auto qkv = gemm_from_shards(*norm1, shape.hidden, fused);
  if (!qkv) return std::unexpected(qkv.error());
  if (auto done = project(*qkv, tensors_of(*norm1)); !done) return done;
  std::vector<RowShardPlacement> qkv_shards[3];
  for (std::uint16_t p = 0; p < 3; ++p) {
    auto shards = shards_of(projection_blocks(qkv->output, p, shape.hidden));
    if (!shards) return std::unexpected(shards.error());
    qkv_shards[p] = std::move(*shards);
  }
  if (auto ended = end(tensors_of(qkv->output)); !ended) return ended;

  // Attention and its gather.
  const attention::FlashAttentionConfig attention_config{.batch_size = 1,
                                                         .query_sequence_length = 0,
                                                         .sequence_length = shape.rows,
                                                         .hidden_size = shape.hidden,
                                                         .attention_heads = shape.heads,
                                                         .query_block_rows = 0,
                                                         .key_block_rows = 0,
                                                         .tile_count = shape.tiles,
                                                         .data_base = kEncoderBase,
                                                         .data_limit = kEncoderLimit};
  auto plan = stage("attention", [&] {
    return attention::append_flash_attention_from_a16_qkv(schedule, qkv_shards[0], qkv_shards[1],
                                                          qkv_shards[2], attention_config);
  });
  if (!plan) return std::unexpected(plan.error());
  if (auto ended = end(tensors_of(qkv_shards[0], qkv_shards[1], qkv_shards[2])); !ended) {
    return ended;
  }
  auto attended = stage("gather", [&] {
    return attention::append_flash_attention_to_a16_row_shards(schedule, *plan, kEncoderBase,
                                                               kEncoderLimit);
  });
  if (!attended) return std::unexpected(attended.error());

  // Output projection and the first residual add.
  auto output = gemm_from_shards(*attended, shape.hidden, shape.hidden);
  if (!output) return std::unexpected(output.error());
  if (auto done = project(*output, tensors_of(*attended)); !done) return done;
  auto projected = shards_of(output->output);
  if (!projected) return std::unexpected(projected.error());
  if (auto ended = end(tensors_of(output->output)); !ended) return ended;
  auto residual = add(*projected, input);
  if (!residual) return std::unexpected(residual.error());
  if (auto ended = end(tensors_of(input)); !ended) return ended;

  // Layer norm 2, the MLP and the second residual add.
  auto norm2 = norm(*residual);
  if (!norm2) return std::unexpected(norm2.error());
  auto up = gemm_from_shards(*norm2, shape.hidden, shape.mlp);
  if (!up) return std::unexpected(up.error());
  if (auto done = project(*up, tensors_of(*norm2)); !done) return done;
  auto gelu = stage("gelu", [&] {
    return rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, up->output, kEncoderBase,
                                                      kEncoderLimit);
  });
  if (!gelu) return std::unexpected(gelu.error());
  if (auto ended = end(tensors_of(up->output)); !ended) return ended;
  auto down = stage("gemm", [&] {
    return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        schedule, *gelu, encoder_gemm(shape, shape.mlp, shape.hidden, kEncoderWeights), memory);
  });
  if (!down) return std::unexpected(down.error());
  if (auto done = project(*down, tensors_of(*gelu)); !done) return done;
  auto layer_output = shards_of(down->output);
  if (!layer_output) return std::unexpected(layer_output.error());
  if (auto ended = end(tensors_of(down->output)); !ended) return ended;
  auto result = add(*layer_output, *residual);
  if (!result) return std::unexpected(result.error());
  if (auto ended = end(tensors_of(*residual)); !ended) return ended;

  chain.hidden = std::move(*result);
  chain.layers.emplace_back(first_phase, schedule.phases.size());
  if (discard_metadata) {
    stage("discard metadata", [&] {
      discard_profile_metadata(schedule, first_phase, schedule.phases.size());
      return true;
    });
  }
  return {};
}

}  // namespace nuv_compiler::testing
