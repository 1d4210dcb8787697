#include "nuv_runtime/siglip/map_head.hpp"

#include <bit>
#include <string>
#include <utility>

#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/bias.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/rowwise/gelu_add.hpp"
#include "nuv_compiler/rowwise/layer_norm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/layer_norm_affine.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

using nuv_compiler::BlockPlacement;
using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::rowwise::tensors_of;

namespace {

std::expected<void, RuntimeError> end(Schedule& schedule,
                                      const std::vector<nuv_compiler::TensorId>& tensors) {
  return as_runtime(nuv_compiler::rowwise::end_tensor_lifetimes(schedule, tensors));
}

nuv_compiler::rowwise::AppendAffineLayerNormConfig norm_config(
    const nuv_models::SiglipWeights& model, std::uint32_t data_base, std::uint32_t data_limit) {
  return {.data_base = data_base,
          .data_limit = data_limit,
          .epsilon_bits = std::bit_cast<std::uint32_t>(model.config.layer_norm_eps)};
}

}  // namespace

std::expected<std::vector<RowShardPlacement>, RuntimeError> append_siglip_post_layer_norm(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, std::uint32_t data_base, std::uint32_t data_limit,
    HostTensorSet& host) {
  const auto columns = nuv_platform::narrow<std::uint16_t>(model.config.hidden_size);
  if (!columns) return std::unexpected(RuntimeError(columns.error()));
  auto norm = as_runtime(nuv_compiler::rowwise::append_affine_layer_norm_f16(
      schedule, input, norm_config(model, data_base, data_limit)));
  if (!norm) return std::unexpected(norm.error());
  auto weight = read_tensor(model, "vision_model.post_layernorm.weight");
  if (!weight) return std::unexpected(weight.error());
  auto bias = read_tensor(model, "vision_model.post_layernorm.bias");
  if (!bias) return std::unexpected(bias.error());
  if (auto pushed = push_named_layer_norm_affine(schedule, host, "post_layernorm.affine", *columns,
                                                 norm->affine, *weight, *bias);
      !pushed) {
    return std::unexpected(pushed.error());
  }
  if (auto ended = end(schedule, tensors_of(input)); !ended) return std::unexpected(ended.error());
  return std::move(norm->output);
}

std::expected<SiglipMapHead, RuntimeError> append_siglip_map_head(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, std::uint16_t rows, std::uint16_t row_block_dimension,
    std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
    HostTensorSet& host) {
  const auto& config = model.config;
  const auto columns = nuv_platform::narrow<std::uint16_t>(config.hidden_size);
  if (!columns) return std::unexpected(RuntimeError(columns.error()));
  const auto intermediate_columns = padded_mlp_columns(config.intermediate_size);
  if (!intermediate_columns) return std::unexpected(intermediate_columns.error());
  const std::uint16_t h = *columns;

  // A weight and a bias (or scale and shift) of the checkpoint.
  const auto read_pair = [&](std::string_view weight, std::string_view bias)
      -> std::expected<std::pair<std::vector<float>, std::vector<float>>, RuntimeError> {
    auto first = read_tensor(model, weight);
    if (!first) return std::unexpected(first.error());
    auto second = read_tensor(model, bias);
    if (!second) return std::unexpected(second.error());
    return std::pair(std::move(*first), std::move(*second));
  };
  // Every linear layer of the head reads all h features of its activation.
  const auto linear = [&](std::span<const RowShardPlacement> activation, A16LinearC16 layer) {
    layer.padded_inner = h;
    layer.actual_inner = h;
    layer.tile_count = tile_count;
    layer.data_base = data_base;
    layer.data_limit = data_limit;
    return append_a16_linear_c16(schedule, activation, layer, host);
  };
  const auto shards_of = [&](std::span<const BlockPlacement> blocks) {
    return as_runtime(nuv_compiler::rowwise::append_c16_to_a16_row_shards(
        schedule, blocks, {h, data_base, data_limit}));
  };

  // The probe, one row per query.
  auto probe = read_tensor(model, "vision_model.head.probe");
  if (!probe) return std::unexpected(probe.error());
  std::vector<float> repeated_probe;
  repeated_probe.reserve(probe->size() * kMapQueryRows);
  for (std::uint16_t r = 0; r < kMapQueryRows; ++r) {
    repeated_probe.insert(repeated_probe.end(), probe->begin(), probe->end());
  }
  auto probe_shards = append_host_a16_matrix(schedule, "map.probe", repeated_probe, kMapQueryRows,
                                             h, kMapQueryRows, data_base, data_limit, host);
  if (!probe_shards) return std::unexpected(probe_shards.error());

  // Query from the probe, key and value from the tokens: one in-projection, three slices.
  const auto in_proj = read_pair("vision_model.head.attention.in_proj_weight",
                                 "vision_model.head.attention.in_proj_bias");
  if (!in_proj) return std::unexpected(in_proj.error());
  auto query = linear(*probe_shards, {.rows = kMapQueryRows,
                                      .padded_output = h,
                                      .actual_output = h,
                                      .weight = in_proj->first,
                                      .bias = in_proj->second,
                                      .name = "map.query",
                                      .row_block_dimension = kMapQueryRows});
  if (!query) return std::unexpected(query.error());
  if (auto ended = end(schedule, tensors_of(*probe_shards)); !ended) {
    return std::unexpected(ended.error());
  }
  auto query_shards = shards_of(*query);
  if (!query_shards) return std::unexpected(query_shards.error());
  const auto doubled = nuv_platform::narrow<std::uint16_t>(2u * h);
  if (!doubled) return std::unexpected(RuntimeError(doubled.error()));
  auto key_value = linear(input, {.rows = rows,
                                  .padded_output = *doubled,
                                  .actual_output = *doubled,
                                  .output_offset = h,
                                  .weight = in_proj->first,
                                  .bias = in_proj->second,
                                  .name = "map.key_value",
                                  .row_block_dimension = row_block_dimension});
  if (!key_value) return std::unexpected(key_value.error());
  std::vector<RowShardPlacement> key_value_shards[2];
  for (std::uint16_t p = 0; p < 2; ++p) {
    auto blocks = projection_blocks(*key_value, p, h);
    if (!blocks) return std::unexpected(blocks.error());
    auto shards = shards_of(*blocks);
    if (!shards) return std::unexpected(shards.error());
    key_value_shards[p] = std::move(*shards);
  }
  if (auto ended = end(schedule, tensors_of(*key_value)); !ended) {
    return std::unexpected(ended.error());
  }
  if (auto ended = end(schedule, tensors_of(input)); !ended) return std::unexpected(ended.error());

  // Attention of the 12 queries over every token, gathered back into row shards.
  const auto heads = nuv_platform::narrow<std::uint16_t>(config.num_attention_heads);
  if (!heads) return std::unexpected(RuntimeError(heads.error()));
  auto attention = as_runtime(nuv_compiler::attention::append_flash_attention_from_a16_qkv(
      schedule, *query_shards, key_value_shards[0], key_value_shards[1],
      {.batch_size = 1,
       .query_sequence_length = kMapQueryRows,
       .sequence_length = rows,
       .hidden_size = h,
       .attention_heads = *heads,
       .query_block_rows = kMapQueryRows,
       .key_block_rows = 0,
       .tile_count = tile_count,
       .data_base = data_base,
       .data_limit = data_limit}));
  if (!attention) return std::unexpected(attention.error());
  if (auto ended =
          end(schedule, tensors_of(*query_shards, key_value_shards[0], key_value_shards[1]));
      !ended) {
    return std::unexpected(ended.error());
  }
  auto attended = as_runtime(nuv_compiler::attention::append_flash_attention_to_a16_row_shards(
      schedule, *attention, data_base, data_limit));
  if (!attended) return std::unexpected(attended.error());

  // Output projection; its A16 copy is the residual the MLP's result is added to.
  const auto out_proj = read_pair("vision_model.head.attention.out_proj.weight",
                                  "vision_model.head.attention.out_proj.bias");
  if (!out_proj) return std::unexpected(out_proj.error());
  auto projected = linear(*attended, {.rows = kMapQueryRows,
                                      .padded_output = h,
                                      .actual_output = h,
                                      .weight = out_proj->first,
                                      .bias = out_proj->second,
                                      .name = "map.attention_output",
                                      .row_block_dimension = kMapQueryRows});
  if (!projected) return std::unexpected(projected.error());
  if (auto ended = end(schedule, tensors_of(*attended)); !ended) {
    return std::unexpected(ended.error());
  }
  auto residual = shards_of(*projected);
  if (!residual) return std::unexpected(residual.error());
  if (auto ended = end(schedule, tensors_of(*projected)); !ended) {
    return std::unexpected(ended.error());
  }

  // Layer norm and the MLP.
  auto norm = as_runtime(nuv_compiler::rowwise::append_affine_layer_norm_f16(
      schedule, *residual, norm_config(model, data_base, data_limit)));
  if (!norm) return std::unexpected(norm.error());
  const auto norm_affine =
      read_pair("vision_model.head.layernorm.weight", "vision_model.head.layernorm.bias");
  if (!norm_affine) return std::unexpected(norm_affine.error());
  if (auto pushed = push_named_layer_norm_affine(schedule, host, "map.layernorm", h, norm->affine,
                                                 norm_affine->first, norm_affine->second);
      !pushed) {
    return std::unexpected(pushed.error());
  }
  const auto intermediate = nuv_platform::narrow<std::uint16_t>(config.intermediate_size);
  if (!intermediate) return std::unexpected(RuntimeError(intermediate.error()));
  const auto fc1 = read_pair("vision_model.head.mlp.fc1.weight", "vision_model.head.mlp.fc1.bias");
  if (!fc1) return std::unexpected(fc1.error());
  auto up = linear(norm->output, {.rows = kMapQueryRows,
                                  .padded_output = *intermediate_columns,
                                  .actual_output = *intermediate,
                                  .weight = fc1->first,
                                  .bias = fc1->second,
                                  .name = "map.mlp_up",
                                  .row_block_dimension = kMapQueryRows});
  if (!up) return std::unexpected(up.error());
  if (auto ended = end(schedule, tensors_of(norm->output)); !ended) {
    return std::unexpected(ended.error());
  }
  auto gelu = as_runtime(nuv_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16(
      schedule, *up, data_base, data_limit));
  if (!gelu) return std::unexpected(gelu.error());
  if (auto ended = end(schedule, tensors_of(*up)); !ended) return std::unexpected(ended.error());

  // The down projection reads the GeLU blocks as they lie; its padded rows are zero.
  auto down = as_runtime(nuv_compiler::append_blocked_gemm_f16_with_a16_blocks(
      schedule, *gelu,
      gemm_config(kMapQueryRows, *intermediate_columns, h, kMapQueryRows, tile_count, data_base,
                  data_limit, nuv_compiler::GemmDataType::f16())));
  if (!down) return std::unexpected(down.error());
  const std::size_t inner = *intermediate;
  auto down_weight =
      read_sized_tensor(model, "vision_model.head.mlp.fc2.weight", std::size_t{h} * inner);
  if (!down_weight) return std::unexpected(down_weight.error());
  if (auto pushed = push_gemm_weight(host, "map.mlp_down.weight", *intermediate_columns, h,
                                     down->right, nuv_compiler::GemmDataType::f16(),
                                     [&](std::uint16_t row, std::uint16_t column) {
                                       return row < inner ? (*down_weight)[column * inner + row]
                                                          : 0.0f;
                                     });
      !pushed) {
    return std::unexpected(pushed.error());
  }
  if (auto resident = as_runtime(
          nuv_compiler::rowwise::make_tensors_resident(schedule, tensors_of(down->right)));
      !resident) {
    return std::unexpected(resident.error());
  }
  if (auto ended = end(schedule, tensors_of(*gelu)); !ended) return std::unexpected(ended.error());
  auto down_biases =
      as_runtime(nuv_compiler::append_bias_f16_c16(schedule, down->output, data_base, data_limit));
  if (!down_biases) return std::unexpected(down_biases.error());
  auto down_bias = read_sized_tensor(model, "vision_model.head.mlp.fc2.bias", h);
  if (!down_bias) return std::unexpected(down_bias.error());
  if (auto pushed = push_bias_blocks(
          schedule, host, "map.mlp_down.bias", *down_biases,
          [&](std::uint16_t, std::uint16_t column) { return (*down_bias)[column]; });
      !pushed) {
    return std::unexpected(pushed.error());
  }
  auto output = shards_of(down->output);
  if (!output) return std::unexpected(output.error());
  if (auto ended = end(schedule, tensors_of(down->output)); !ended) {
    return std::unexpected(ended.error());
  }
  auto sum = as_runtime(
      nuv_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, *output, *residual));
  if (!sum) return std::unexpected(sum.error());
  if (auto ended = end(schedule, tensors_of(*residual)); !ended) {
    return std::unexpected(ended.error());
  }
  return SiglipMapHead{.output = std::move(*sum), .attention = std::move(*attention)};
}

}  // namespace nuv_runtime::siglip
