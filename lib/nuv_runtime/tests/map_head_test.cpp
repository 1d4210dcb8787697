/*
 * Builds the SigLIP pooling head and the norm before it on an input activation, and checks the
 * output shards, the host tensors and the phases at which intermediates are released. The
 * fixture's host set already carries `map.input`; the builders extend its schedule and host set in
 * place. Expected lifetimes are worked out from phases found by kernel name. Tests on the small
 * model are skipped when it is not available, while the full-width test writes its own checkpoint.
 */
#include "nuv_runtime/siglip/map_head.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "siglip_schedule_support.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::PhaseIndex;
using nuv_compiler::Schedule;
using nuv_compiler::TensorId;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::rowwise::tensors_of;

using testing::kDataBase;
using testing::kDataLimit;

std::expected<SiglipMapHead, RuntimeError> append_head(testing::HostInput& input,
                                                       const nuv_models::SiglipWeights& model,
                                                       std::uint16_t row_block) {
  // The call changes both the schedule and the host set of `input`, so a test that compares before
  // and after has to copy first.
  return append_siglip_map_head(input.schedule, input.shards, model,
                                static_cast<std::uint16_t>(model.sequence_length()), row_block,
                                1472, kDataBase, kDataLimit, input.host);
}

TEST(SiglipPostLayerNorm, NormalisesInPlaceOfTheInputAndEndsIt) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  testing::HostInput input = testing::zero_input(*model, 13, "map.input");
  auto output = append_siglip_post_layer_norm(input.schedule, input.shards, *model, kDataBase,
                                              kDataLimit, input.host);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_EQ(output->size(), input.shards.size());
  // The output keeps the input's split, tile for tile and row for row.
  for (std::size_t i = 0; i < output->size(); ++i) {
    EXPECT_EQ((*output)[i].tile, input.shards[i].tile);
    EXPECT_EQ((*output)[i].row_start, input.shards[i].row_start);
    EXPECT_EQ((*output)[i].rows, input.shards[i].rows);
    EXPECT_EQ((*output)[i].columns, 64);
  }
  // The norm's two phases, and nothing after them.
  testing::expect_end(input.schedule, tensors_of(input.shards), 2, "input");
  EXPECT_EQ(input.schedule.phases.size(), 2u);
  // Slot 0 is the input, put there by the fixture; the norm adds one tensor with a scale row and a
  // bias row.
  ASSERT_EQ(input.host.bindings.size(), 2u);
  EXPECT_EQ(input.host.bindings[1].name, "post_layernorm.affine");
  EXPECT_EQ(input.host.bindings[1].shape, (std::vector<std::uint32_t>{2, 64}));
  testing::expect_sound(input.schedule);
}

TEST(SiglipMapHead, So400mHostTensors) {
  const auto dimensions = testing::one_layer("so400m");
  const testing::TemporaryCheckpoint checkpoint(dimensions,
                                                siglip_fixture::make_weights(dimensions, 1));
  const auto model = checkpoint.open();
  // The input's shards and the head have to agree on the row block, so it is chosen once and
  // passed to both.
  const auto row_block = *nuv_compiler::choose_gemm_row_block_for(
      729, 64, 1152, 64, 1472, nuv_compiler::GemmDataType::f16());
  testing::HostInput input = testing::zero_input(model, row_block, "map.input");
  auto head = append_head(input, model, row_block);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  const HostTensorSet& host = input.host;

  struct Expected {
    const char* name;
    std::vector<std::uint32_t> shape;
  };
  // Biases are held in rows of 64: 1152 outputs give 18 rows, the fused 2304 give 36, and the
  // MLP's 4352 give 68. 4352 is the width 4304 padded to the next multiple of 64.
  const std::vector<Expected> expected = {{"map.probe", {12, 1152}},
                                          {"map.query.weight", {1152, 1152}},
                                          {"map.query.bias", {18, 64}},
                                          {"map.key_value.weight", {1152, 2304}},
                                          {"map.key_value.bias", {36, 64}},
                                          {"map.attention_output.weight", {1152, 1152}},
                                          {"map.attention_output.bias", {18, 64}},
                                          {"map.layernorm", {2, 1152}},
                                          {"map.mlp_up.weight", {1152, 4352}},
                                          {"map.mlp_up.bias", {68, 64}},
                                          {"map.mlp_down.weight", {4352, 1152}},
                                          {"map.mlp_down.bias", {18, 64}}};
  // The extra binding is the input in slot 0, which is why the loop reads one further on.
  ASSERT_EQ(host.bindings.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& binding = host.bindings[i + 1];
    EXPECT_EQ(binding.name, expected[i].name);
    EXPECT_EQ(binding.shape, expected[i].shape) << binding.name;
    EXPECT_EQ(binding.dtype, "f16") << binding.name;
  }
  // One slice means that the probe is not split over tiles.
  EXPECT_EQ(host.bindings[1].slices.size(), 1u);

  // The query projection reads in-projection rows 0..h-1, the key/value projection rows h..3h-1.
  const auto in_weight = testing::must_read(model, "vision_model.head.attention.in_proj_weight");
  const auto in_bias = testing::must_read(model, "vision_model.head.attention.in_proj_bias");
  // Packed (r, c) is the checkpoint's row c, column r. The samples take two corners and an
  // off-diagonal place, which would expose a missing transpose.
  for (const auto& [r, c] : {std::pair<std::size_t, std::size_t>{0, 0}, {5, 7}, {1151, 1151}}) {
    EXPECT_EQ(testing::weight_word(host, "map.query.weight", 1152, 2, r, c),
              blocked_data::f16_from_f32(in_weight[c * 1152 + r]));
  }
  // Column c belongs to in-projection row 1152 + c, so column 1152 is row 2304 and column 2303 is
  // row 3455, the last.
  for (const auto& [r, c] :
       {std::pair<std::size_t, std::size_t>{0, 0}, {5, 7}, {3, 1152}, {1151, 2303}}) {
    EXPECT_EQ(testing::weight_word(host, "map.key_value.weight", 2304, 2, r, c),
              blocked_data::f16_from_f32(in_weight[(1152 + c) * 1152 + r]));
  }
  // 1151 and 1152 lie on either side of the border between the two fused halves.
  for (const std::size_t c : {0, 1151, 1152, 2303}) {
    EXPECT_EQ(testing::bias_value(host, "map.key_value.bias", c),
              nuv_platform::f16_bits_to_f32(blocked_data::f16_from_f32(in_bias[1152 + c])));
  }
  // The down projection's padded rows 4304..4351 are zero.
  std::size_t nonzero = 0;
  // Counting turns 48 * 1152 elements into a single check. The words are compared as bits, so a
  // negative zero would count too.
  for (std::size_t r = 4304; r < 4352; ++r) {
    for (std::size_t c = 0; c < 1152; ++c) {
      nonzero += testing::weight_word(host, "map.mlp_down.weight", 1152, 2, r, c) != 0;
    }
  }
  EXPECT_EQ(nonzero, 0u);
  testing::expect_host_tensors_resident(input.schedule, host, "map.", {"map.input", "map.probe"});
}

// Every intermediate ends right after its last consumer, the input once the key and value are
// cut from it; the query projection's blocks stay, as does the output.
TEST(SiglipMapHead, LifetimesHold) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  testing::HostInput input = testing::zero_input(*model, 13, "map.input");
  // Taken before the head is built, this index marks the head's first allocation and separates its
  // tensors from the input's.
  const std::size_t allocations_before = input.schedule.allocations.size();
  auto head = append_head(input, *model, 13);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  const auto& schedule = input.schedule;
  const testing::LayerPhases phases(schedule, 0, schedule.phases.size());
  // The five bias additions divide the head in order: query, key and value, attention output, MLP
  // up, MLP down.
  PhaseIndex bias[5];
  for (std::size_t i = 0; i < 5; ++i) bias[i] = phases.at("add_bias_f16_c16", i);
  const PhaseIndex pack = phases.at("attention_pack_query_f16");
  const PhaseIndex unpack = phases.at("attention_unpack_head_f16");
  const PhaseIndex norm = phases.at("layer_norm_affine_f16");
  const PhaseIndex gelu = phases.at("gelu_f16_c16_to_a16");
  const PhaseIndex add = phases.at("add_f16");

  // The probe's one shard is the head's first allocation.
  testing::expect_end(schedule, {schedule.allocations[allocations_before].tensor}, bias[0] + 1,
                      "probe");
  // An end is the first phase in which the tensor is no longer held. `bias[0] + 1` thus keeps a
  // tensor through bias[0], while `pack - 1` means it is gone before the pack runs.
  testing::expect_end(schedule, tensors_of(input.shards), pack - 1, "input");
  testing::expect_end(
      schedule,
      testing::shards_written(schedule, phases,
                              phases.between("relayout_f16_c16_to_a16", bias[0], pack)),
      unpack - 1, "query, key and value shards");
  testing::expect_end(schedule, phases.outputs(bias[1]), pack - 1, "key/value blocks");
  testing::expect_end(schedule, testing::shards_written(schedule, phases, {unpack}), bias[2] + 1,
                      "attention shards");
  testing::expect_end(schedule, phases.outputs(bias[2]), norm - 1, "projected blocks");
  testing::expect_end(schedule, phases.outputs(norm), bias[3] + 1, "layer norm output");
  testing::expect_end(schedule, phases.outputs(bias[3]), gelu + 1, "MLP up blocks");
  testing::expect_end(schedule, phases.outputs(gelu), bias[4] - 1, "GeLU blocks");
  testing::expect_end(schedule, phases.outputs(bias[4]), add - 1, "MLP down blocks");
  // The residual is made before the norm and has to last across the whole MLP to the final add.
  // Its end is the schedule's last phase, not an open one like that of the head's output.
  testing::expect_end(
      schedule,
      testing::shards_written(schedule, phases,
                              phases.between("relayout_f16_c16_to_a16", bias[2], norm)),
      schedule.phases.size(), "residual");

  // Comparing sets catches both an intermediate left open and an output closed too early.
  std::set<TensorId> open;
  for (const TensorId t : phases.outputs(bias[0])) open.insert(t);
  for (const RowShardPlacement& s : head->output) open.insert(s.tensor);
  EXPECT_EQ(testing::left_open(schedule, allocations_before), open);
  testing::expect_host_tensors_resident(schedule, input.host, "map.", {"map.input", "map.probe"});
  testing::expect_sound(schedule);
}

// The configuration's sizes index every linear layer's weights: a checkpoint tensor with other
// values than they need, more as well as fewer, is refused with the tensor's name, and the head
// leaves nothing behind.
TEST(SiglipMapHead, RefusesAnMlpWidthItsWeightsDoNotHave) {
  auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  struct Case {
    std::size_t intermediate;
    const char* message;
  };
  for (const Case& c :
       {Case{90, "vision_model.head.mlp.fc1.weight holds 6400 values where the graph needs 5760"},
        Case{120,
             "vision_model.head.mlp.fc1.weight holds 6400 values where the graph needs 7680"}}) {
    // The loaded weights stay as they are and the configured width changes. They hold 64 * 100 =
    // 6400 values, while 90 needs 64 * 90 = 5760 and 120 needs 7680. With 90 each index would
    // still fall inside the data, so a bounds check alone would miss it.
    model->config.intermediate_size = c.intermediate;
    testing::HostInput input = testing::zero_input(*model, 13, "map.input");
    const Schedule before = input.schedule;
    const std::size_t bindings = input.host.bindings.size();
    auto head = append_head(input, *model, 13);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().message(), c.message);
    // The MLP comes after the attention, so an unchanged schedule also means that no attention
    // phases are left behind.
    EXPECT_TRUE(input.schedule == before);
    EXPECT_EQ(input.host.bindings.size(), bindings);
  }
}

}  // namespace
}  // namespace nuv_runtime::siglip
