/*
 * Appends encoder layers to a schedule and checks what they leave behind: host tensors and their
 * encoded values, the phase at which each intermediate tensor ends, log events, and an untouched
 * schedule after a refusal. A test builds a zero input from a model, calls
 * append_siglip_encoder_layer on its schedule and host set, and inspects both together with the
 * returned placements. Counts of phases and allocations have to be taken before the append, since
 * they separate the layer's own additions from what was there. The last test chains 27 layers and
 * lowers the result to tile programs.
 */
#include "nuv_runtime/siglip/encoder_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "platform/log.hpp"
#include "siglip_schedule_support.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::kOpenEnd;
using nuv_compiler::PhaseIndex;
using nuv_compiler::Schedule;
using nuv_compiler::TensorId;
using nuv_compiler::rowwise::RowShardPlacement;

constexpr std::uint16_t kTiles = 1472;

// Takes rows and columns from the model, so a test that wants a size the model disagrees with has
// to overwrite the field afterwards.
SiglipEncoderLayerConfig layer_config(const nuv_models::SiglipWeights& model, std::size_t layer,
                                      std::uint16_t row_block, SiglipWeightStorage storage,
                                      bool retain_diagnostics) {
  return {.layer = layer,
          .rows = static_cast<std::uint16_t>(model.sequence_length()),
          .columns = static_cast<std::uint16_t>(model.config.hidden_size),
          .row_block_dimension = row_block,
          .tile_count = kTiles,
          .memory = testing::encoder_policy(),
          .weight_storage = storage,
          .retain_diagnostics = retain_diagnostics};
}

// The lifetime edits of both halves of the layer, found from its phases; and the only open homes
// the layer leaves that are not resident are its output (and, retaining diagnostics, the second
// layer norm's output and the GeLU blocks).
void expect_layer_lifetimes(const Schedule& schedule, std::size_t allocations_before,
                            PhaseIndex first_phase, std::span<const RowShardPlacement> input,
                            const SiglipEncoderLayer& layer, bool retain) {
  // Looks phases up by name from first_phase on, so an occurrence number counts within this range
  // and not from the start of a longer schedule.
  const testing::LayerPhases phases(schedule, first_phase, schedule.phases.size());
  const PhaseIndex pack = phases.at("attention_pack_query_f16");
  const PhaseIndex unpack = phases.at("attention_unpack_head_f16");
  // The four bias adds follow the layer's four multiplies in order: q/k/v, attention output, MLP
  // up and MLP down. The two plain adds are the residuals after attention and after the MLP.
  const PhaseIndex bias[4] = {phases.at("add_bias_f16_c16", 0), phases.at("add_bias_f16_c16", 1),
                              phases.at("add_bias_f16_c16", 2), phases.at("add_bias_f16_c16", 3)};
  const PhaseIndex add[2] = {phases.at("add_f16", 0), phases.at("add_f16", 1)};
  const PhaseIndex gelu = phases.at("gelu_f16_c16_to_a16");
  // An end made after a multiply's weight push comes before its bias add's exchange phase.
  testing::expect_end(schedule, phases.outputs(phases.at("layer_norm_affine_f16", 0)), bias[0] - 1,
                      "layer norm 1 output");
  testing::expect_end(schedule, phases.outputs(bias[0]), pack - 1, "q/k/v output blocks");
  // Only the relayouts between the first bias add and the pack phase produce the q, k and v row
  // shards. Relayouts elsewhere in the layer are left out by the range, as their outputs have
  // other lifetimes.
  testing::expect_end(
      schedule,
      testing::shards_written(schedule, phases,
                              phases.between("relayout_f16_c16_to_a16", bias[0], pack)),
      unpack - 1, "q, k and v row shards");
  testing::expect_end(schedule, testing::shards_written(schedule, phases, {unpack}), bias[1] - 1,
                      "attention row shards");
  testing::expect_end(schedule, phases.outputs(bias[1]), add[0] - 1, "output projection blocks");
  // The input has to outlive the whole attention half because the first residual add needs it, so
  // its end is add[0] + 1, while the output projection blocks have already ended at add[0] - 1.
  testing::expect_end(schedule, nuv_compiler::rowwise::tensors_of(input), add[0] + 1,
                      "layer input");
  testing::expect_end(schedule, phases.outputs(bias[2]), gelu + 1, "MLP up blocks");
  testing::expect_end(schedule, phases.outputs(bias[3]), add[1] - 1, "MLP down blocks");
  // The first residual feeds the second layer norm and the second residual add, so it is held
  // until the layer's last phase.
  testing::expect_end(schedule, phases.outputs(add[0]), phases.end(), "first residual");
  const auto norm2 = nuv_compiler::rowwise::tensors_of(layer.norm2);
  const auto gelu_blocks = nuv_compiler::rowwise::tensors_of(layer.mlp_gelu);
  // The returned placements must name exactly the tensors these phases wrote. This holds with and
  // without diagnostics; what differs is whether the tensors are still alive.
  EXPECT_EQ(norm2, phases.outputs(phases.at("layer_norm_affine_f16", 1)));
  EXPECT_EQ(gelu_blocks, phases.outputs(gelu));
  // Without diagnostics the caller still receives both placements, but their tensors have ended
  // inside the layer, so later phases cannot read them.
  if (!retain) {
    testing::expect_end(schedule, norm2, bias[2] - 1, "layer norm 2 output");
    testing::expect_end(schedule, gelu_blocks, bias[3] - 1, "GeLU blocks");
  }

  // With retain false both iterators are norm2.end(), so the set starts out empty.
  std::set<TensorId> open(retain ? norm2.begin() : norm2.end(), norm2.end());
  if (retain) open.insert(gelu_blocks.begin(), gelu_blocks.end());
  for (const RowShardPlacement& s : layer.output) open.insert(s.tensor);
  // Comparing whole sets catches both a leaked intermediate and an output that was ended too
  // early. Allocations from before the layer, such as its input, are not counted.
  EXPECT_EQ(testing::left_open(schedule, allocations_before), open);
}

// One so400m-shaped layer: its host tensors, its lifetime edits and its events.
void expect_so400m_layer(const nuv_models::SiglipWeights& model, SiglipWeightStorage storage) {
  const bool f8 = storage == SiglipWeightStorage::F143;
  testing::HostInput input = testing::zero_input(model, 13);
  // Both counts must be read before the append, or the layer's own allocations and phases would
  // pass for earlier ones.
  const std::size_t allocations_before = input.schedule.allocations.size();
  const PhaseIndex first_phase = input.schedule.phases.size();
  // The sink has to exist before the layer is appended, since the events are emitted during that
  // call.
  const nuv_platform::log::CaptureSink capture("info");
  auto layer = append_siglip_encoder_layer(input.schedule, input.shards, model,
                                           layer_config(model, 0, 13, storage, false), input.host);
  // A failed ASSERT returns from this helper only, so the calling test goes on with its next
  // storage kind.
  ASSERT_TRUE(layer.has_value()) << layer.error().message();
  const HostTensorSet& host = input.host;

  // The ten tensors after the input, in push order.
  struct Expected {
    const char* name;
    std::vector<std::uint32_t> shape;
    bool weight;
  };
  // The fused q/k/v weight has 3 * 1152 = 3456 columns and its bias 54 rows of 64. The MLP's 4304
  // columns are padded to 4352, which is 68 bias rows of 64; 1152 outputs need no padding and give
  // 18.
  const std::vector<Expected> expected = {{"layer_norm1.affine", {2, 1152}, false},
                                          {"qkv.weight", {1152, 3456}, true},
                                          {"qkv.bias", {54, 64}, false},
                                          {"attention_output.weight", {1152, 1152}, true},
                                          {"attention_output.bias", {18, 64}, false},
                                          {"layer_norm2.affine", {2, 1152}, false},
                                          {"mlp_up.weight", {1152, 4352}, true},
                                          {"mlp_up.bias", {68, 64}, false},
                                          {"mlp_down.weight", {4352, 1152}, true},
                                          {"mlp_down.bias", {18, 64}, false}};
  // Binding 0 is the layer's input, which is why the layer's own tensors start at index 1.
  ASSERT_EQ(host.bindings.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& binding = host.bindings[i + 1];
    EXPECT_EQ(binding.name, std::string("encoder_layer_00.") + expected[i].name);
    EXPECT_EQ(binding.shape, expected[i].shape) << binding.name;
    // The storage choice affects the four weights only; biases and layer norm values are f16 in
    // both cases.
    EXPECT_EQ(binding.dtype, expected[i].weight && f8 ? "f8-f143" : "f16") << binding.name;
  }

  // Weight element (r, c) is input feature r of output feature c: (5, 1152 + 7) is k_proj's
  // (7, 5). One scale over q, k and v.
  const std::size_t bytes = f8 ? 1 : 2;
  const auto layer_tensor = [&](const char* suffix) {
    return testing::must_read(model, *model.layer_name(0, suffix));
  };
  const auto q = layer_tensor("self_attn.q_proj.weight");
  const auto k = layer_tensor("self_attn.k_proj.weight");
  const auto v = layer_tensor("self_attn.v_proj.weight");
  const std::int8_t qkv_scale = blocked_data::f143_scale({q, k, v});
  // Encodes a checkpoint value the way the layer should have. The scale matters only for F143; f16
  // ignores it.
  const auto word = [&](float value, std::int8_t scale) -> std::uint16_t {
    return f8 ? blocked_data::f143_from_f32(scale, value) : blocked_data::f16_from_f32(value);
  };
  // The checkpoint stores a row per output feature, so k[7 * 1152 + 5] is output 7, input 5. The
  // fused matrix is transposed and has k after q's 1152 columns, which puts the value at row 5,
  // column 1152 + 7 = 1159.
  EXPECT_EQ(testing::weight_word(host, "encoder_layer_00.qkv.weight", 3456, bytes, 5, 1159),
            word(k[7 * 1152 + 5], qkv_scale));

  // The MLP's padding (up columns and down rows 4304..4351) is zero, and the up weights keep the
  // scale of their own values.
  const auto up = layer_tensor("mlp.fc1.weight");
  // Column 4303 is the last one with real values, right next to the padding, so a block shifted by
  // one would show here.
  EXPECT_EQ(testing::weight_word(host, "encoder_layer_00.mlp_up.weight", 4352, bytes, 3, 4303),
            word(up[4303 * 1152 + 3], blocked_data::f143_scale(up)));
  // Counting first and checking once gives a single failure in place of up to 2 * 1152 * 48 =
  // 110592 of them.
  std::size_t nonzero = 0;
  for (std::size_t r = 0; r < 1152; ++r) {
    for (std::size_t c = 4304; c < 4352; ++c) {
      nonzero +=
          testing::weight_word(host, "encoder_layer_00.mlp_up.weight", 4352, bytes, r, c) != 0;
      // The indices are swapped here because the padded MLP width is the row dimension of the down
      // weight and the column dimension of the up weight.
      nonzero +=
          testing::weight_word(host, "encoder_layer_00.mlp_down.weight", 1152, bytes, c, r) != 0;
    }
  }
  EXPECT_EQ(nonzero, 0u);
  // The last MLP up bias row: columns 4288..4303 in C16 slots, then 48 zeros.
  const auto up_bias = layer_tensor("mlp.fc1.bias");
  const auto bias_bytes = testing::host_tensor_bytes(host, "encoder_layer_00.mlp_up.bias");
  // Row 67 begins at column 67 * 64 = 4288, and 4304 - 4288 = 16 values remain for it. They are
  // stored in interleaved order, so pair_interleave turns a slot into its column offset. Slots
  // from 16 on must not index up_bias, which ends at 4303.
  for (std::uint16_t slot = 0; slot < 64; ++slot) {
    std::uint16_t bits;
    // The host tensor is a run of bytes, so the 16-bit word at offset (67 * 64 + slot) * 2 is
    // copied out and not read through a cast pointer.
    std::memcpy(&bits, &bias_bytes[(67 * 64 + slot) * 2], 2);
    EXPECT_EQ(bits, slot < 16 ? blocked_data::f16_from_f32(
                                    up_bias[4288 + blocked_data::pair_interleave(slot)])
                              : 0)
        << slot;
  }

  expect_layer_lifetimes(input.schedule, allocations_before, first_phase, input.shards, *layer,
                         false);
  // The host tensors are the exception to the lifetime checks above: they have to stay resident,
  // so left_open is not expected to report them.
  testing::expect_host_tensors_resident(input.schedule, host, "encoder_layer_00.");

  // One span around four stage events; the last event completes the layer.
  const auto& events = capture.events();
  const auto stages = capture.with_message("planning SigLIP encoder stage");
  ASSERT_EQ(stages.size(), 4u);
  const char* names[] = {"norm1_qkv", "attention", "attention_output", "norm2_mlp"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(stages[i].field("stage"), names[i]);
    ASSERT_EQ(stages[i].spans.size(), 1u);
    EXPECT_EQ(stages[i].spans[0], "siglip_encoder_layer{layer=0}");
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "planned SigLIP encoder layer");
  EXPECT_EQ(events.back().field("stage"), "complete");
  // The closing event must still lie inside the layer's span, with the same spans as the first
  // stage.
  EXPECT_EQ(events.back().spans, stages[0].spans);
}

// Both storage kinds read the same checkpoint, but each pass builds a new input and schedule, so
// the second starts without tensors from the first.
TEST(SiglipEncoderLayer, So400mHostTensorsLifetimesAndEvents) {
  const auto dimensions = testing::one_layer("so400m");
  const testing::TemporaryCheckpoint checkpoint(dimensions,
                                                siglip_fixture::make_weights(dimensions, 1));
  const auto model = checkpoint.open();
  for (const SiglipWeightStorage storage : {SiglipWeightStorage::F143, SiglipWeightStorage::F16}) {
    SCOPED_TRACE(storage_name(storage));
    expect_so400m_layer(model, storage);
  }
}

// One large value in v must change how q and k are encoded, which happens only if the three
// matrices are scaled together.
TEST(SiglipEncoderLayer, QueryKeyAndValueShareOneScale) {
  const auto dimensions = testing::one_layer("tiny");
  auto weights = siglip_fixture::make_weights(dimensions, 1);
  const std::string prefix = "vision_model.encoder.layers.0.self_attn.";
  // The edit has to come before the checkpoint is made from these weights; later changes would not
  // reach the model.
  weights[prefix + "v_proj.weight"].values[0] = 1000.0f;
  const testing::TemporaryCheckpoint checkpoint(dimensions, weights);
  const auto model = checkpoint.open();
  testing::HostInput input = testing::zero_input(model, 13);
  auto layer = append_siglip_encoder_layer(
      input.schedule, input.shards, model,
      layer_config(model, 0, 13, SiglipWeightStorage::F143, false), input.host);
  ASSERT_TRUE(layer.has_value()) << layer.error().message();

  const auto& q = weights[prefix + "q_proj.weight"].values;
  const auto& k = weights[prefix + "k_proj.weight"].values;
  const std::int8_t shared =
      blocked_data::f143_scale({q, k, weights[prefix + "v_proj.weight"].values});
  // Guards the test itself: if v did not raise the scale, separate scales for q and k could give
  // the same words and the loop below would prove nothing.
  ASSERT_GT(shared, blocked_data::f143_scale({q, k}));
  // The fused matrix is 3 * 64 = 192 columns wide with q in columns 0 to 63 and k in 64 to 127.
  // The checkpoint index c * 64 + r is transposed as in the larger model, and each F143 word is
  // one byte.
  for (std::size_t r = 0; r < 64; ++r) {
    for (std::size_t c = 0; c < 64; ++c) {
      ASSERT_EQ(testing::weight_word(input.host, "encoder_layer_00.qkv.weight", 192, 1, r, c),
                blocked_data::f143_from_f32(shared, q[c * 64 + r]));
      ASSERT_EQ(testing::weight_word(input.host, "encoder_layer_00.qkv.weight", 192, 1, r, 64 + c),
                blocked_data::f143_from_f32(shared, k[c * 64 + r]));
    }
  }
}

// Passing true makes the lifetime check expect the second layer norm's output and the GeLU blocks
// among the open tensors, and skips the ends they have otherwise.
TEST(SiglipEncoderLayer, RetainingDiagnosticsKeepsNorm2AndGeluOpen) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  testing::HostInput input = testing::zero_input(*model, 13);
  const std::size_t allocations_before = input.schedule.allocations.size();
  auto layer = append_siglip_encoder_layer(
      input.schedule, input.shards, *model,
      layer_config(*model, 0, 13, SiglipWeightStorage::F143, true), input.host);
  ASSERT_TRUE(layer.has_value()) << layer.error().message();
  expect_layer_lifetimes(input.schedule, allocations_before, 0, input.shards, *layer, true);
}

TEST(SiglipEncoderLayer, InvalidPolicyLogsAndAppendsNothing) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  testing::HostInput input = testing::zero_input(*model, 13);
  const Schedule before = input.schedule;
  auto config = layer_config(*model, 0, 13, SiglipWeightStorage::F143, false);
  // An empty transient list makes the policy invalid while the rest of the configuration stays
  // good.
  config.memory.transient.clear();
  // Captures from trace level up, lower than the info used for the successful layer, so even a
  // detailed event before the refusal would be seen.
  const nuv_platform::log::CaptureSink capture("trace");
  auto layer =
      append_siglip_encoder_layer(input.schedule, input.shards, *model, config, input.host);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error().message(), "SRAM allocation failed: invalid tile-memory policy");
  // The policy must be checked before the first stage is announced; otherwise the log would report
  // planning for a layer that was never appended.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(input.schedule, before);
  // The one remaining binding is the input.
  EXPECT_EQ(input.host.bindings.size(), 1u);
}

// Checkpoints the validation would refuse, or sizes that disagree with them, are errors that
// name the tensor, never reads out of bounds; a fused width past 16 bits is refused up front.
// Each refusal leaves the schedule and the host set as they were.
TEST(SiglipEncoderLayer, RefusesCheckpointsThatDisagreeWithTheSizes) {
  const auto dimensions = testing::one_layer("tiny");
  auto weights = siglip_fixture::make_weights(dimensions, 1);
  weights.erase("vision_model.encoder.layers.0.self_attn.k_proj.weight");
  // The checkpoint lacks k_proj, so it is opened unchecked below: the missing tensor has to be
  // noticed by the layer builder and not while opening the model.
  const testing::TemporaryCheckpoint without_k(dimensions, weights);
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";

  struct Case {
    const char* name;
    nuv_models::SiglipWeights model;
    std::uint16_t columns;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"missing k_proj", without_k.open_unchecked(), 64,
                   "vision_model.encoder.layers.0.self_attn.k_proj.weight"});
  auto wide_mlp = *testing::tiny_model();
  wide_mlp.config.intermediate_size = 120;
  cases.push_back({"MLP wider than its weights", std::move(wide_mlp), 64,
                   "vision_model.encoder.layers.0.mlp.fc1.weight holds 6400 values where the "
                   "graph needs 7680"});
  // Three matrices of 21888 columns make 65664, more than the 65535 a 16-bit width can hold. The
  // next lower multiple of 64, 21824, would give 65472 and still fit.
  cases.push_back({"fused width past 16 bits", std::move(*testing::tiny_model()), 21888,
                   "out of range integral type conversion attempted"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input comes from the intact model, so the disagreement lies only in the model or the
    // column count given to the layer.
    testing::HostInput input = testing::zero_input(*model, 13);
    const Schedule before = input.schedule;
    const std::size_t bindings = input.host.bindings.size();
    auto config = layer_config(c.model, 0, 13, SiglipWeightStorage::F143, false);
    // Overwrites what layer_config took from the model. The first two cases set the same 64 again;
    // the third brings in its oversized width here.
    config.columns = c.columns;
    auto layer =
        append_siglip_encoder_layer(input.schedule, input.shards, c.model, config, input.host);
    ASSERT_FALSE(layer.has_value());
    EXPECT_NE(layer.error().message().find(c.error), std::string::npos) << layer.error().message();
    EXPECT_TRUE(input.schedule == before);
    EXPECT_EQ(input.host.bindings.size(), bindings);
  }
}

// The program's road with many layers: each layer's profiling data is discarded once the layer is
// appended, and the schedule lowers to per-tile programs.
TEST(SiglipEncoderLayer, TwentySevenTinyLayersStaySoundAndLower) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  testing::HostInput input = testing::zero_input(*model, 13);
  // Starts as the input's shards and then holds the latest layer's output. Each layer ends its
  // input tensors, so passing the original shards again would name tensors that are already dead.
  std::vector<RowShardPlacement> hidden = input.shards;
  for (std::size_t layer = 0; layer < 27; ++layer) {
    SCOPED_TRACE(layer);
    // Taken before the append so that the discard below covers this layer's phases and no earlier
    // ones.
    const PhaseIndex first = input.schedule.phases.size();
    auto appended = append_siglip_encoder_layer(
        input.schedule, hidden, *model,
        layer_config(*model, layer, 13, SiglipWeightStorage::F143, false), input.host);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    hidden = std::move(appended->output);
    nuv_compiler::discard_profile_metadata(input.schedule, first, input.schedule.phases.size());
    // Checked after each layer, so a broken schedule is reported with the layer that broke it and
    // not only at the end of all 27.
    testing::expect_sound(input.schedule);
  }
  // One input and ten tensors per layer make 271. A layer that reused or skipped a host tensor
  // would change the sum.
  EXPECT_EQ(input.host.bindings.size(), 1 + 27 * 10u);
  EXPECT_EQ(input.host.bindings.back().name, "encoder_layer_26.mlp_down.bias");
  auto programs = nuv_compiler::lower_tile_programs(input.schedule, nuv_exchange::Topology::k350());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  // Lowering must yield one program per tile for all 1472 tiles.
  EXPECT_EQ(programs->size(), kTiles);
}

}  // namespace
}  // namespace nuv_runtime::siglip
