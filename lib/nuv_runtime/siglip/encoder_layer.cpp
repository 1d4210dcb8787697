/*
 * Plans one encoder layer as a chain of edits to a shared schedule and host tensor set. A private
 * appender holds references to both, and its main method passes row shards from stage to stage,
 * turning projection output back into shards where the next step needs them. The first failing
 * step returns its error at once. The public function opens an edit around the whole chain and
 * commits it only on success. Tensors are ended between the steps, so a new reader of a tensor has
 * to be appended before the call that ends it.
 */
#include "nuv_runtime/siglip/encoder_layer.hpp"

#include <fmt/format.h>

#include <bit>
#include <string>
#include <string_view>
#include <utility>

#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/rowwise/gelu_add.hpp"
#include "nuv_compiler/rowwise/layer_norm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_runtime/siglip/builder_edit.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/layer_norm_affine.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_runtime::siglip {

using nuv_compiler::AppendedBlockedGemm;
using nuv_compiler::BlockPlacement;
using nuv_compiler::GemmDataType;
using nuv_compiler::Schedule;
using nuv_compiler::TensorId;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::rowwise::tensors_of;

namespace {

constexpr std::string_view kTarget = "nuv_runtime::siglip";

template <class T>
using Result = std::expected<T, RuntimeError>;

// The steps of one layer, each appending to the schedule and the host set they share.
class LayerAppender {
 public:
  LayerAppender(Schedule& schedule, const nuv_models::SiglipWeights& model,
                const SiglipEncoderLayerConfig& config, HostTensorSet& host)
      : schedule_(schedule),
        model_(model),
        config_(config),
        host_(host),
        h_(config.columns),
        prefix_(fmt::format("encoder_layer_{:02}", config.layer)) {}

  Result<SiglipEncoderLayer> append(std::span<const RowShardPlacement> input);

 private:
  static void stage(std::string_view name) {
    NUV_INFO(kTarget, "planning SigLIP encoder stage", nuv_platform::log::field("stage", name));
  }

  // The linear layer "{name}" of this layer in the checkpoint, outputs x inputs.
  Result<CheckpointLinear> read_linear(std::string_view name, std::size_t outputs,
                                       std::size_t inputs) const {
    // Slot 0 holds the weight's name and slot 1 the bias's: "mlp.fc1" becomes this layer's
    // "mlp.fc1.weight" and "mlp.fc1.bias". The strings stay alive here because the call below only
    // views them.
    std::string full_names[2];
    for (int i = 0; i < 2; ++i) {
      auto full_name =
          model_.layer_name(config_.layer, fmt::format("{}.{}", name, i == 0 ? "weight" : "bias"));
      if (!full_name) return std::unexpected(RuntimeError(full_name.error()));
      full_names[i] = std::move(*full_name);
    }
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return siglip::read_linear(model_, full_names[0], full_names[1], outputs, inputs);
  }

  // Call this only once the last step that reads the tensors has been appended. Inputs of a
  // projection go through its `consumed` list instead, because their end falls inside
  // append_linear, between the multiply and the bias.
  Result<void> end(const std::vector<TensorId>& tensors) {
    return as_runtime(nuv_compiler::rowwise::end_tensor_lifetimes(schedule_, tensors));
  }

  // The layer norm "{norm}" of `shards` with its affine tensor added.
  Result<std::vector<RowShardPlacement>> norm(std::span<const RowShardPlacement> shards,
                                              std::string_view norm) {
    // The epsilon is handed over as the float's own 32 bits; a numeric cast to an integer would
    // turn a small fraction such as 1e-6 into 0.
    auto normed = as_runtime(nuv_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
        schedule_, shards,
        {.data_base = kEncoderDataBase,
         .data_limit = kEncoderDataLimit,
         .epsilon_bits = std::bit_cast<std::uint32_t>(model_.config.layer_norm_eps)},
        config_.memory));
    if (!normed) return std::unexpected(normed.error());
    // The planner chooses where the affine tensor lives, so its host data can be pushed only after
    // the norm is planned. Pushing it here also puts it ahead of the projections that follow in
    // the host set.
    if (auto pushed = push_layer_norm_affine(schedule_, host_, model_, config_.layer, norm, h_,
                                             normed->affine);
        !pushed) {
      return std::unexpected(pushed.error());
    }
    return std::move(normed->output);
  }

  // One projection (append_linear): the multiply of `left` (row shards of the full inner width,
  // or blocks cut like the multiply's left blocks) by the weights "{prefix}.{name}.weight"
  // [inner, columns]; the `consumed` tensors end before the bias "{prefix}.{name}.bias" is added.
  // `weight(r, c)` is input feature r of output feature c and `bias(c)` output feature c.
  template <class Left, class Weight, class Bias>
  Result<AppendedBlockedGemm> project(std::span<const Left> left, std::string_view name,
                                      std::uint16_t inner, std::uint16_t columns, GemmDataType type,
                                      Weight&& weight, std::vector<TensorId> consumed,
                                      Bias&& bias) {
    // The multiply is rows x `inner` by `inner` x `columns`. The up projection therefore passes
    // the hidden width and then the padded MLP width, and the down projection passes them the
    // other way round.
    return append_linear(
        schedule_, host_, left,
        {.name = fmt::format("{}.{}", prefix_, name),
         .gemm = gemm_config(config_.rows, inner, columns, config_.row_block_dimension,
                             config_.tile_count, kEncoderDataBase, kEncoderDataLimit, type),
         .memory = config_.memory,
         .consumed = std::move(consumed)},
        weight, bias);
  }

  // Brings a projection's output blocks back to the row shards that the norm, attention and add
  // steps take. The up projection does not pass through here, since its GeLU step converts the
  // blocks itself.
  Result<std::vector<RowShardPlacement>> shards_of(std::span<const BlockPlacement> blocks) {
    return as_runtime(nuv_compiler::rowwise::append_c16_to_a16_row_shards(
        schedule_, blocks, {h_, kEncoderDataBase, kEncoderDataLimit}));
  }

  // The sum is written over `destination`, so callers go on using those tensors and end only
  // `source` afterwards.
  Result<std::vector<RowShardPlacement>> add(std::span<const RowShardPlacement> destination,
                                             std::span<const RowShardPlacement> source) {
    return as_runtime(
        nuv_compiler::rowwise::append_add_f16_row_shards_in_place(schedule_, destination, source));
  }

  // The four references are not copies, so the schedule, model, configuration and host set must
  // all outlive the appender.
  Schedule& schedule_;
  const nuv_models::SiglipWeights& model_;
  const SiglipEncoderLayerConfig& config_;
  HostTensorSet& host_;
  const std::uint16_t h_;
  const std::string prefix_;
};

// Two values are read twice, and this sets the order of the ends. `input` feeds the first norm and
// the first residual add, and the result of that add feeds the second norm and the second add, so
// each is ended only after its add.
Result<SiglipEncoderLayer> LayerAppender::append(std::span<const RowShardPlacement> input) {
  const std::size_t h = h_;
  // The fused multiply counts its columns in 16 bits. A hidden width of 768 gives 2304; the
  // largest multiple of 64 that passes is 21824, giving 65472. The check comes before any step is
  // appended.
  const auto fused = nuv_platform::narrow<std::uint16_t>(3 * h);
  if (!fused) return std::unexpected(RuntimeError(fused.error()));

  stage("norm1_qkv");
  auto norm1 = norm(input, "layer_norm1");
  if (!norm1) return std::unexpected(norm1.error());
  // Query, key and value as one multiply of 3h columns, the three sharing one weight scale.
  CheckpointLinear qkv_layers[3];
  constexpr std::string_view kProjections[3] = {"q_proj", "k_proj", "v_proj"};
  for (int p = 0; p < 3; ++p) {
    auto read = read_linear(fmt::format("self_attn.{}", kProjections[p]), h, h);
    if (!read) return std::unexpected(read.error());
    qkv_layers[p] = std::move(*read);
  }
  const GemmDataType qkv_type = gemm_data_type(
      config_.weight_storage, {qkv_layers[0].weight, qkv_layers[1].weight, qkv_layers[2].weight});
  // Column c is output feature c mod h of projection c / h; its inputs, found once per column
  // rather than by a division per weight.
  std::vector<const float*> qkv_columns(*fused);
  for (std::size_t c = 0; c < qkv_columns.size(); ++c) {
    // With h = 768, fused column 1000 belongs to projection 1000 / 768 = 1, the key, and is its
    // output feature 232, so the pointer starts at value 232 x 768 = 178176 of that weight. Adding
    // r then selects the input feature.
    qkv_columns[c] = qkv_layers[c / h].weight.values().data() + (c % h) * h;
  }
  // Nothing else reads the first norm's shards, so they are consumed here whether or not
  // diagnostics are retained, unlike those of the second norm.
  auto qkv = project(
      std::span<const RowShardPlacement>(*norm1), "qkv", h_, *fused, qkv_type,
      [&](std::uint16_t r, std::uint16_t c) { return qkv_columns[c][r]; }, tensors_of(*norm1),
      [&](std::uint16_t c) { return qkv_layers[c / h].bias[c % h]; });
  if (!qkv) return std::unexpected(qkv.error());
  std::vector<RowShardPlacement> qkv_shards[3];
  // Projection p owns the fused columns from p x h up to (p + 1) x h, matching the order in which
  // the weights were laid out: with h = 768 the key is columns 768 to 1535.
  for (std::uint16_t p = 0; p < 3; ++p) {
    auto blocks = projection_blocks(qkv->output, p, h_);
    if (!blocks) return std::unexpected(blocks.error());
    auto shards = shards_of(*blocks);
    if (!shards) return std::unexpected(shards.error());
    qkv_shards[p] = std::move(*shards);
  }
  // All three sets of shards are made from this one output, so it can end only after the last
  // conversion.
  if (auto ended = end(tensors_of(qkv->output)); !ended) return std::unexpected(ended.error());

  stage("attention");
  const auto heads = nuv_platform::narrow<std::uint16_t>(model_.config.num_attention_heads);
  if (!heads) return std::unexpected(RuntimeError(heads.error()));
  // Self-attention over a single sequence of `rows` tokens: query, key and value have the same
  // length because they come from the same fused projection.
  auto attention = as_runtime(nuv_compiler::attention::append_flash_attention_from_a16_qkv(
      schedule_, qkv_shards[0], qkv_shards[1], qkv_shards[2],
      {.batch_size = 1,
       .query_sequence_length = 0,
       .sequence_length = config_.rows,
       .hidden_size = h_,
       .attention_heads = *heads,
       .query_block_rows = 0,
       .key_block_rows = 0,
       .tile_count = config_.tile_count,
       .data_base = kEncoderDataBase,
       .data_limit = kEncoderDataLimit}));
  if (!attention) return std::unexpected(attention.error());
  // The shards end before the attention result is turned into row shards, so they do not stay live
  // beside that result.
  if (auto ended = end(tensors_of(qkv_shards[0], qkv_shards[1], qkv_shards[2])); !ended) {
    return std::unexpected(ended.error());
  }
  auto attended = as_runtime(nuv_compiler::attention::append_flash_attention_to_a16_row_shards(
      schedule_, *attention, kEncoderDataBase, kEncoderDataLimit));
  if (!attended) return std::unexpected(attended.error());

  stage("attention_output");
  const auto out = read_linear("self_attn.out_proj", h, h);
  if (!out) return std::unexpected(out.error());
  // Checkpoint weights are output-major, so input r of output c sits at c x h + r: with h = 768,
  // input 5 of output 2 is value 1541.
  auto projection = project(
      std::span<const RowShardPlacement>(*attended), "attention_output", h_, h_,
      gemm_data_type(config_.weight_storage, out->weight),
      [&](std::uint16_t r, std::uint16_t c) { return out->weight[std::size_t{c} * h + r]; },
      tensors_of(*attended), [&](std::uint16_t c) { return out->bias[c]; });
  if (!projection) return std::unexpected(projection.error());
  auto projected = shards_of(projection->output);
  if (!projected) return std::unexpected(projected.error());
  if (auto ended = end(tensors_of(projection->output)); !ended) {
    return std::unexpected(ended.error());
  }
  // The fresh projection is the destination and the layer input the source. Swapping them would
  // write the sum over the caller's tensors, which the next line ends.
  auto residual = add(*projected, input);
  if (!residual) return std::unexpected(residual.error());
  if (auto ended = end(tensors_of(input)); !ended) return std::unexpected(ended.error());

  stage("norm2_mlp");
  auto norm2 = norm(*residual, "layer_norm2");
  if (!norm2) return std::unexpected(norm2.error());
  // For example, a width of 4304 is padded to 4352, which leaves 48 zero columns.
  const auto padded = padded_mlp_columns(model_.config.intermediate_size);
  if (!padded) return std::unexpected(padded.error());
  // The padded columns of the up projection and rows of the down projection are zero, so the
  // padded MLP computes the unpadded one exactly (GeLU of 0 is 0).
  const std::size_t intermediate = model_.config.intermediate_size;
  // The checkpoint knows nothing of the padding, so both MLP layers are read at the unpadded width
  // and the value functions supply the zeros.
  const auto fc1 = read_linear("mlp.fc1", intermediate, h);
  if (!fc1) return std::unexpected(fc1.error());
  // The column test must come before the index, since a padded column has no values in the
  // checkpoint and would read past the tensor. With diagnostics retained the consumed list is
  // empty, which keeps the second norm's shards alive.
  auto up = project(
      std::span<const RowShardPlacement>(*norm2), "mlp_up", h_, *padded,
      gemm_data_type(config_.weight_storage, fc1->weight),
      [&](std::uint16_t r, std::uint16_t c) {
        return c < intermediate ? fc1->weight[std::size_t{c} * h + r] : 0.0f;
      },
      config_.retain_diagnostics ? std::vector<TensorId>{} : tensors_of(*norm2),
      [&](std::uint16_t c) { return c < intermediate ? fc1->bias[c] : 0.0f; });
  if (!up) return std::unexpected(up.error());
  // The result stays in blocks, because the down projection takes it directly as its left operand.
  auto gelu = as_runtime(nuv_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16(
      schedule_, up->output, kEncoderDataBase, kEncoderDataLimit));
  if (!gelu) return std::unexpected(gelu.error());
  if (auto ended = end(tensors_of(up->output)); !ended) return std::unexpected(ended.error());
  const auto fc2 = read_linear("mlp.fc2", h, intermediate);
  if (!fc2) return std::unexpected(fc2.error());
  // Here the padding falls on the input side, and the stride is the unpadded width. At width 4304,
  // input 5 of output 2 is value 2 x 4304 + 5 = 8613, while inputs 4304 to 4351 give 0. Using the
  // padded width as the stride would shift every output after the first.
  auto down = project(
      std::span<const BlockPlacement>(*gelu), "mlp_down", *padded, h_,
      gemm_data_type(config_.weight_storage, fc2->weight),
      [&](std::uint16_t r, std::uint16_t c) {
        return r < intermediate ? fc2->weight[std::size_t{c} * intermediate + r] : 0.0f;
      },
      config_.retain_diagnostics ? std::vector<TensorId>{} : tensors_of(*gelu),
      [&](std::uint16_t c) { return fc2->bias[c]; });
  if (!down) return std::unexpected(down.error());
  auto output = shards_of(down->output);
  if (!output) return std::unexpected(output.error());
  if (auto ended = end(tensors_of(down->output)); !ended) return std::unexpected(ended.error());
  auto sum = add(*output, *residual);
  if (!sum) return std::unexpected(sum.error());
  if (auto ended = end(tensors_of(*residual)); !ended) return std::unexpected(ended.error());

  NUV_INFO(kTarget, "planned SigLIP encoder layer", nuv_platform::log::field("stage", "complete"));
  // The norm and GeLU placements are returned in either case, but without retained diagnostics
  // they name tensors that have already ended.
  return SiglipEncoderLayer{.output = std::move(*sum),
                            .norm2 = std::move(*norm2),
                            .mlp_gelu = std::move(*gelu),
                            .attention = std::move(*attention)};
}

}  // namespace

std::expected<SiglipEncoderLayer, RuntimeError> append_siglip_encoder_layer(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, const SiglipEncoderLayerConfig& config,
    HostTensorSet& host) {
  if (auto valid = config.memory.validate(); !valid) {
    return std::unexpected(RuntimeError(valid.error()));
  }
  const nuv_platform::log::Span span(nuv_platform::log::Level::Info, kTarget,
                                     "siglip_encoder_layer",
                                     {nuv_platform::log::field("layer", config.layer)});
  // Opened before the first append, so that its destruction on an error also takes back the stages
  // that had succeeded.
  BuilderEdit edit(schedule, host);
  auto layer = LayerAppender(schedule, model, config, host).append(input);
  if (layer) edit.commit();
  return layer;
}

}  // namespace nuv_runtime::siglip
