/*
 * Appends the layer norm after the encoder and the attention pooling head to a schedule, together
 * with the host tensors they read. In the head, the repeated probe supplies the query and the
 * token rows supply key and value; attention gathers the tokens into the query rows, an output
 * projection forms the residual, and a normalised MLP result is added to it. The passes share one
 * schedule, host set and data window, and must run in that order because each reads the placements
 * returned by an earlier one and ends tensors it has finished with. An edit around each public
 * function covers all of its steps.
 */
#include "nuv_runtime/siglip/map_head.hpp"

#include <bit>
#include <string>
#include <utility>

#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/rowwise/gelu_add.hpp"
#include "nuv_compiler/rowwise/layer_norm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_runtime/siglip/builder_edit.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/layer_norm_affine.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

using nuv_compiler::BlockPlacement;
using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::rowwise::tensors_of;

namespace {

template <class T>
using Result = std::expected<T, RuntimeError>;

// Must follow the append of the last step that reads the tensors, because later steps can no
// longer count on them.
std::expected<void, RuntimeError> end(Schedule& schedule,
                                      const std::vector<nuv_compiler::TensorId>& tensors) {
  return as_runtime(nuv_compiler::rowwise::end_tensor_lifetimes(schedule, tensors));
}

nuv_compiler::rowwise::AppendAffineLayerNormConfig norm_config(
    const nuv_models::SiglipWeights& model, std::uint32_t data_base, std::uint32_t data_limit) {
  // The epsilon travels as the raw bits of the float, not as a converted integer: 1e-6f becomes
  // 0x358637BD.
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
  // Covers the norm, its affine tensor and the end of the input together, so an error when reading
  // the checkpoint also takes back the norm already appended.
  BuilderEdit edit(schedule, host);
  auto norm = as_runtime(nuv_compiler::rowwise::append_affine_layer_norm_f16(
      schedule, input, norm_config(model, data_base, data_limit)));
  if (!norm) return std::unexpected(norm.error());
  auto weight = read_tensor(model, "vision_model.post_layernorm.weight");
  if (!weight) return std::unexpected(weight.error());
  auto bias = read_tensor(model, "vision_model.post_layernorm.bias");
  if (!bias) return std::unexpected(bias.error());
  // norm->affine names the rows that the planner reserved for scale and bias; until this push they
  // have no values.
  if (auto pushed = push_named_layer_norm_affine(schedule, host, "post_layernorm.affine", *columns,
                                                 norm->affine, *weight, *bias);
      !pushed) {
    return std::unexpected(pushed.error());
  }
  // On success the input tensors have ended, so the caller must go on with the returned shards
  // only.
  if (auto ended = end(schedule, tensors_of(input)); !ended) return std::unexpected(ended.error());
  edit.commit();
  return std::move(norm->output);
}

namespace {

// The head's passes, each appending to the schedule and the host set they share; every step
// but the key/value projection runs on the query rows in one row block.
class HeadAppender {
 public:
  // Holds the schedule, model and host set by reference, so all three must outlive this object. It
  // opens no edit of its own; undoing a half-built head is left to the caller.
  HeadAppender(Schedule& schedule, const nuv_models::SiglipWeights& model, std::uint16_t h,
               std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
               HostTensorSet& host)
      : schedule_(schedule),
        model_(model),
        h_(h),
        tile_count_(tile_count),
        data_base_(data_base),
        data_limit_(data_limit),
        host_(host) {}

  // The probe, one row per query, as the host matrix "map.probe".
  Result<std::vector<RowShardPlacement>> probe() {
    auto probe = read_tensor(model_, "vision_model.head.probe");
    if (!probe) return std::unexpected(probe.error());
    std::vector<float> repeated;
    repeated.reserve(probe->size() * kMapQueryRows);
    // Copies the whole probe once per query row, so the matrix holds kMapQueryRows identical rows.
    for (std::uint16_t r = 0; r < kMapQueryRows; ++r) {
      repeated.insert(repeated.end(), probe->begin(), probe->end());
    }
    return append_host_a16_matrix(schedule_, "map.probe", repeated, kMapQueryRows, h_,
                                  kMapQueryRows, data_base_, data_limit_, host_);
  }

  // Query from the probe, key and value from the `rows` tokens (row block
  // `row_block_dimension`): one in-projection, three slices. The probe and the input end.
  struct QueryKeyValue {
    // Index 0 is the query, 1 the key and 2 the value.
    std::vector<RowShardPlacement> shards[3];
  };
  Result<QueryKeyValue> query_key_value(std::span<const RowShardPlacement> probe,
                                        std::span<const RowShardPlacement> input,
                                        std::uint16_t rows, std::uint16_t row_block_dimension) {
    // Key and value together are twice the hidden width, which must still fit 16 bits: 768 gives
    // 1536, while 32768 would give 65536 and is refused.
    const auto doubled = nuv_platform::narrow<std::uint16_t>(2u * h_);
    if (!doubled) return std::unexpected(RuntimeError(doubled.error()));
    // The fused matrix has 3 * h_ outputs over h_ inputs, stacked as query, key, value. With h_ =
    // 768 these are outputs 0 to 767, 768 to 1535 and 1536 to 2303.
    const auto in_proj =
        read_linear(model_, "vision_model.head.attention.in_proj_weight",
                    "vision_model.head.attention.in_proj_bias", 3 * std::size_t{h_}, h_);
    if (!in_proj) return std::unexpected(in_proj.error());
    QueryKeyValue qkv;
    // Leaves the output offset at zero and so reads only the first h_ outputs of the fused matrix,
    // the query part.
    auto query = query_linear(probe, *in_proj, {h_, h_}, {h_, h_}, "map.query");
    if (!query) return std::unexpected(query.error());
    if (auto ended = end(schedule_, tensors_of(probe)); !ended) {
      return std::unexpected(ended.error());
    }
    auto query_shards = shards_of(*query);
    if (!query_shards) return std::unexpected(query_shards.error());
    qkv.shards[0] = std::move(*query_shards);
    // One multiply yields key and value side by side. The offset of h_ skips the query outputs, so
    // with h_ = 768 it uses checkpoint outputs 768 to 2303.
    auto key_value = linear(input, {.rows = rows,
                                    .padded_inner = h_,
                                    .padded_output = *doubled,
                                    .actual_inner = h_,
                                    .actual_output = *doubled,
                                    .output_offset = h_,
                                    .weight = in_proj->weight,
                                    .bias = in_proj->bias,
                                    .name = "map.key_value",
                                    .row_block_dimension = row_block_dimension});
    if (!key_value) return std::unexpected(key_value.error());
    // Projection 0 of this product is the key and 1 the value, hence the shift by one in `shards`.
    // Each half is renumbered from column 0 before conversion, because shards_of works on an
    // output h_ columns wide.
    for (std::uint16_t p = 0; p < 2; ++p) {
      auto blocks = projection_blocks(*key_value, p, h_);
      if (!blocks) return std::unexpected(blocks.error());
      auto shards = shards_of(*blocks);
      if (!shards) return std::unexpected(shards.error());
      qkv.shards[1 + p] = std::move(*shards);
    }
    // Has to wait until both halves are converted, since key and value come from the same product.
    if (auto ended = end(schedule_, tensors_of(*key_value)); !ended) {
      return std::unexpected(ended.error());
    }
    if (auto ended = end(schedule_, tensors_of(input)); !ended) {
      return std::unexpected(ended.error());
    }
    return qkv;
  }

  // Attention of the queries over every token, gathered back into row shards; the query, key and
  // value shards end.
  struct Attended {
    // Kept beside the shards because the finished head hands the plan back to its caller.
    nuv_compiler::attention::FlashAttentionPlan plan;
    std::vector<RowShardPlacement> shards;
  };
  Result<Attended> attention(const QueryKeyValue& qkv, std::uint16_t rows) {
    const auto heads = nuv_platform::narrow<std::uint16_t>(model_.config.num_attention_heads);
    if (!heads) return std::unexpected(RuntimeError(heads.error()));
    // The query has kMapQueryRows rows while key and value have `rows`, so the result has one row
    // per query whatever the number of tokens.
    auto plan = as_runtime(nuv_compiler::attention::append_flash_attention_from_a16_qkv(
        schedule_, qkv.shards[0], qkv.shards[1], qkv.shards[2],
        {.batch_size = 1,
         .query_sequence_length = kMapQueryRows,
         .sequence_length = rows,
         .hidden_size = h_,
         .attention_heads = *heads,
         .query_block_rows = kMapQueryRows,
         .key_block_rows = 0,
         .tile_count = tile_count_,
         .data_base = data_base_,
         .data_limit = data_limit_}));
    if (!plan) return std::unexpected(plan.error());
    // The gather below reads the plan's result and not these shards, so they can end before it.
    if (auto ended = end(schedule_, tensors_of(qkv.shards[0], qkv.shards[1], qkv.shards[2]));
        !ended) {
      return std::unexpected(ended.error());
    }
    auto shards = as_runtime(nuv_compiler::attention::append_flash_attention_to_a16_row_shards(
        schedule_, *plan, data_base_, data_limit_));
    if (!shards) return std::unexpected(shards.error());
    // The plan is moved only here, after the gather has read it.
    return Attended{.plan = std::move(*plan), .shards = std::move(*shards)};
  }

  // The output projection of the attended rows, as the A16 residual the MLP's result is added
  // to; the attended rows and the projection's blocks end.
  Result<std::vector<RowShardPlacement>> output_projection(
      std::span<const RowShardPlacement> attended) {
    // Output count comes before input count in these calls; both are h_ here, but the MLP reads
    // below depend on the order.
    const auto out_proj = read_linear(model_, "vision_model.head.attention.out_proj.weight",
                                      "vision_model.head.attention.out_proj.bias", h_, h_);
    if (!out_proj) return std::unexpected(out_proj.error());
    auto projected = query_linear(attended, *out_proj, {h_, h_}, {h_, h_}, "map.attention_output");
    if (!projected) return std::unexpected(projected.error());
    if (auto ended = end(schedule_, tensors_of(attended)); !ended) {
      return std::unexpected(ended.error());
    }
    // The conversion reads the projected blocks, so it must be appended before they end.
    auto residual = shards_of(*projected);
    if (!residual) return std::unexpected(residual.error());
    if (auto ended = end(schedule_, tensors_of(*projected)); !ended) {
      return std::unexpected(ended.error());
    }
    return residual;
  }

  // The head's layer norm and the MLP padded to `padded` columns, added onto the residual, which
  // then ends; every intermediate ends after its last consumer.
  Result<std::vector<RowShardPlacement>> norm_mlp(std::span<const RowShardPlacement> residual,
                                                  std::uint16_t padded) {
    const auto intermediate = nuv_platform::narrow<std::uint16_t>(model_.config.intermediate_size);
    if (!intermediate) return std::unexpected(RuntimeError(intermediate.error()));
    // The method computes residual + mlp(norm(residual)). The residual is read here and again by
    // the final add, so it has to stay alive through the whole MLP.
    auto norm = as_runtime(nuv_compiler::rowwise::append_affine_layer_norm_f16(
        schedule_, residual, norm_config(model_, data_base_, data_limit_)));
    if (!norm) return std::unexpected(norm.error());
    auto norm_weight = read_tensor(model_, "vision_model.head.layernorm.weight");
    if (!norm_weight) return std::unexpected(norm_weight.error());
    auto norm_bias = read_tensor(model_, "vision_model.head.layernorm.bias");
    if (!norm_bias) return std::unexpected(norm_bias.error());
    if (auto pushed = push_named_layer_norm_affine(schedule_, host_, "map.layernorm", h_,
                                                   norm->affine, *norm_weight, *norm_bias);
        !pushed) {
      return std::unexpected(pushed.error());
    }
    const auto fc1 = read_linear(model_, "vision_model.head.mlp.fc1.weight",
                                 "vision_model.head.mlp.fc1.bias", *intermediate, h_);
    if (!fc1) return std::unexpected(fc1.error());
    // The span is spelled out because the template cannot deduce its element type from a vector.
    // The multiply is `padded` columns wide while the checkpoint holds `intermediate` outputs:
    // with 4352 and 4304, columns 4304 to 4351 get zero weights and biases.
    auto up = query_linear(std::span<const RowShardPlacement>(norm->output), *fc1, {h_, h_},
                           {padded, *intermediate}, "map.mlp_up");
    if (!up) return std::unexpected(up.error());
    if (auto ended = end(schedule_, tensors_of(norm->output)); !ended) {
      return std::unexpected(ended.error());
    }
    // Applies the activation and changes the layout in one step, so no separate conversion to row
    // shards is needed before the down projection.
    auto gelu = as_runtime(nuv_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16(
        schedule_, *up, data_base_, data_limit_));
    if (!gelu) return std::unexpected(gelu.error());
    if (auto ended = end(schedule_, tensors_of(*up)); !ended) {
      return std::unexpected(ended.error());
    }
    // The down projection reads the GeLU blocks as they lie; its padded rows are zero.
    const auto fc2 = read_linear(model_, "vision_model.head.mlp.fc2.weight",
                                 "vision_model.head.mlp.fc2.bias", h_, *intermediate);
    if (!fc2) return std::unexpected(fc2.error());
    // The GeLU tensors are passed as consumed, so they end inside the layer, between its multiply
    // and its bias. That is why no separate end for them follows, unlike after the up projection.
    // The actual inner size must be the checkpoint's own, since it is also the stride from one
    // output's weights to the next.
    auto down = query_linear(std::span<const BlockPlacement>(*gelu), *fc2, {padded, *intermediate},
                             {h_, h_}, "map.mlp_down", tensors_of(*gelu));
    if (!down) return std::unexpected(down.error());
    auto output = shards_of(*down);
    if (!output) return std::unexpected(output.error());
    if (auto ended = end(schedule_, tensors_of(*down)); !ended) {
      return std::unexpected(ended.error());
    }
    // The residual ends right after this, so the sum has to live in the down projection's shards,
    // the first operand. Swapping the operands would end the tensors that hold the result.
    auto sum = as_runtime(
        nuv_compiler::rowwise::append_add_f16_row_shards_in_place(schedule_, *output, residual));
    if (!sum) return std::unexpected(sum.error());
    if (auto ended = end(schedule_, tensors_of(residual)); !ended) {
      return std::unexpected(ended.error());
    }
    return sum;
  }

 private:
  // A linear layer of the head in its data window.
  template <class Left>
  Result<std::vector<BlockPlacement>> linear(std::span<const Left> activation, A16LinearC16 layer) {
    // `layer` is taken by value, so filling in the tile count and window here leaves the caller's
    // copy alone and replaces whatever it had set for them.
    layer.tile_count = tile_count_;
    layer.data_base = data_base_;
    layer.data_limit = data_limit_;
    return append_a16_linear_c16(schedule_, activation, layer, host_);
  }

  // A width of a head layer: what the multiply computes and what the checkpoint holds.
  struct Width {
    // Must be at least `actual`; a smaller value is refused when the layer is appended.
    std::uint16_t padded = 0;
    std::uint16_t actual = 0;
  };

  // A linear layer on the query rows, which are one row block.
  template <class Left>
  Result<std::vector<BlockPlacement>> query_linear(
      std::span<const Left> activation, const CheckpointLinear& weights, Width inner, Width output,
      std::string name, std::vector<nuv_compiler::TensorId> consumed = {}) {
    // The output offset is not set and stays zero, so a layer that starts further into a fused
    // matrix has to go through linear() directly.
    return linear(activation, {.rows = kMapQueryRows,
                               .padded_inner = inner.padded,
                               .padded_output = output.padded,
                               .actual_inner = inner.actual,
                               .actual_output = output.actual,
                               .weight = weights.weight,
                               .bias = weights.bias,
                               .name = std::move(name),
                               .row_block_dimension = kMapQueryRows,
                               .consumed = std::move(consumed)});
  }

  Result<std::vector<RowShardPlacement>> shards_of(std::span<const BlockPlacement> blocks) {
    // Expects blocks of an output h_ columns wide and leaves them alive, so ending them is up to
    // the caller.
    return as_runtime(nuv_compiler::rowwise::append_c16_to_a16_row_shards(
        schedule_, blocks, {h_, data_base_, data_limit_}));
  }

  Schedule& schedule_;
  const nuv_models::SiglipWeights& model_;
  // Already narrowed to 16 bits by the caller, so the passes can use it as a row width without
  // checking again.
  const std::uint16_t h_;
  const std::uint16_t tile_count_;
  const std::uint32_t data_base_;
  const std::uint32_t data_limit_;
  HostTensorSet& host_;
};

}  // namespace

std::expected<SiglipMapHead, RuntimeError> append_siglip_map_head(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, std::uint16_t rows, std::uint16_t row_block_dimension,
    std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
    HostTensorSet& host) {
  const auto h = nuv_platform::narrow<std::uint16_t>(model.config.hidden_size);
  if (!h) return std::unexpected(RuntimeError(h.error()));
  // Both widths are checked before the edit opens, as they need neither the schedule nor the host
  // set.
  const auto padded = padded_mlp_columns(model.config.intermediate_size);
  if (!padded) return std::unexpected(padded.error());
  // Spans all the passes. Each linear layer commits an edit of its own, so when a later pass
  // fails, only this outer one can still take the earlier layers back.
  BuilderEdit edit(schedule, host);
  HeadAppender head(schedule, model, *h, tile_count, data_base, data_limit, host);
  auto probe = head.probe();
  if (!probe) return std::unexpected(probe.error());
  // Ends the tensors of both the probe and `input`, so neither may be read by a later pass.
  auto qkv = head.query_key_value(*probe, input, rows, row_block_dimension);
  if (!qkv) return std::unexpected(qkv.error());
  auto attended = head.attention(*qkv, rows);
  if (!attended) return std::unexpected(attended.error());
  auto residual = head.output_projection(attended->shards);
  if (!residual) return std::unexpected(residual.error());
  // Takes the padded width for the multiplies; the true intermediate size is read again from the
  // model inside.
  auto output = head.norm_mlp(*residual, *padded);
  if (!output) return std::unexpected(output.error());
  edit.commit();
  // The attention shards have ended by now, but the plan is still needed by the caller and moves
  // into the result.
  return SiglipMapHead{.output = std::move(*output), .attention = std::move(attended->plan)};
}

}  // namespace nuv_runtime::siglip
