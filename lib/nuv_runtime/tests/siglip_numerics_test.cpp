// The SigLIP graph run on the kernel simulator from its host tensors, its outputs read back
// through the bindings the program gives them and compared with the tiny fixture's reference
// activations as the program compares them.
//
// The bounds are well below the program's default of 0.2 on purpose: on this fixture, weights
// transposed or rotated between q, k and v, a bias without the pair interleave, a missing bias or
// row-major 8-bit weights move the layer-norm-2 output by 0.5 or more but the layer output by only
// 0.07 to 0.16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/encoder_layer.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/map_head.hpp"
#include "siglip_schedule_support.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::testing::ScheduleSimulator;

constexpr std::uint16_t kNumericsTiles = 1472;
constexpr std::uint16_t kNumericsRows = 25;
constexpr std::uint16_t kColumns = 64;
constexpr std::uint16_t kMlp = 100;
constexpr std::uint16_t kPaddedMlp = 128;
constexpr float kF16Bound = 0.01f;
constexpr float kF143Bound = 0.05f;

// The tiny checkpoint, its reference activations, and an empty run on the whole card.
struct Run {
  nuv_models::SiglipWeights model;
  nuv_models::TensorArchive reference;
  Schedule schedule;
  HostTensorSet host;

  // The host matrix `name` of the reference activation `source` (or of the encoder input).
  std::vector<RowShardPlacement> host_matrix(const char* name, std::vector<float> values,
                                             std::uint16_t row_block) {
    auto shards = append_host_a16_matrix(schedule, name, values, kNumericsRows, kColumns, row_block,
                                         kEncoderDataBase, kEncoderDataLimit, host);
    EXPECT_TRUE(shards.has_value()) << shards.error().message();
    return shards ? std::move(*shards) : std::vector<RowShardPlacement>{};
  }

  SiglipEncoderLayer layer(std::span<const RowShardPlacement> input, std::size_t index,
                           std::uint16_t row_block, SiglipWeightStorage storage, bool retain) {
    auto appended = append_siglip_encoder_layer(schedule, input, model,
                                                {.layer = index,
                                                 .rows = kNumericsRows,
                                                 .columns = kColumns,
                                                 .row_block_dimension = row_block,
                                                 .tile_count = kNumericsTiles,
                                                 .memory = testing::encoder_policy(),
                                                 .weight_storage = storage,
                                                 .retain_diagnostics = retain},
                                                host);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    return appended ? std::move(*appended) : SiglipEncoderLayer{};
  }

  // Runs the schedule from the host tensors.
  void load_and_run(ScheduleSimulator& simulator) {
    testing::load_host_tensors(simulator, host);
    const auto problems = simulator.run();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // Runs the schedule and returns the outputs of these bindings, one buffer in binding order.
  std::vector<std::uint8_t> simulate(std::span<const nuv_package::Binding> outputs) {
    ScheduleSimulator simulator(schedule);
    load_and_run(simulator);
    return testing::host_outputs(simulator, outputs);
  }

  std::vector<float> expected(const char* name) const {
    return testing::must_read(reference, name);
  }
};

std::optional<Run> tiny_run() {
  auto model = testing::tiny_model();
  if (!model) return std::nullopt;
  Run run{
      .model = std::move(*model),
      .reference = testing::open_archive(*testing::tiny_directory() / "reference-b1.safetensors"),
      .schedule = {},
      .host = {}};
  run.schedule.tile_count = kNumericsTiles;
  return run;
}

nuv_package::Binding shard_output(const char* name, std::uint16_t rows,
                                  std::span<const RowShardPlacement> shards) {
  auto binding = row_shard_binding(name, rows, kColumns, shards);
  EXPECT_TRUE(binding.has_value()) << binding.error().message();
  return binding ? std::move(*binding) : nuv_package::Binding{};
}

float shard_error(std::span<const std::uint8_t> outputs, std::size_t offset,
                  const std::vector<float>& expected, std::uint16_t rows,
                  std::span<const RowShardPlacement> shards) {
  return testing::max_error(
      outputs, offset, blocked_data::serialize_a16_row_shards(expected, rows, kColumns, shards));
}

struct LayerCase {
  SiglipWeightStorage storage;
  std::uint16_t row_block;  // 13: two key blocks; 25: one, merged as "single"
};

TEST(SiglipNumerics, FirstLayerWithDiagnosticsMatchesTheReference) {
  const LayerCase cases[] = {{SiglipWeightStorage::F16, 13},
                             {SiglipWeightStorage::F16, 25},
                             {SiglipWeightStorage::F143, 13},
                             {SiglipWeightStorage::F143, 25}};
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << storage_name(c.storage) << " with row block " << c.row_block);
    auto run = tiny_run();
    if (!run) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
    const auto input = run->host_matrix(
        "encoder_input", *testing::encoder_input(run->model, run->reference), c.row_block);
    const auto layer = run->layer(input, 0, c.row_block, c.storage, true);
    EXPECT_EQ(layer.attention.key_values.size() / 8, c.row_block == 13 ? 2u : 1u);

    ScheduleSimulator simulator(run->schedule);
    run->load_and_run(simulator);
    const auto errors = testing::one_layer_errors(simulator, layer, run->reference, kNumericsRows,
                                                  kColumns, kMlp, kPaddedMlp);
    ASSERT_TRUE(errors.has_value()) << errors.error().message();
    const float bound = c.storage == SiglipWeightStorage::F16 ? kF16Bound : kF143Bound;
    EXPECT_LE(errors->norm2, bound);
    EXPECT_LE(errors->mlp_gelu, bound);
    EXPECT_LE(errors->layer, bound);
  }
}

TEST(SiglipNumerics, TwoLayersInOneScheduleMatchTheReference) {
  auto run = tiny_run();
  if (!run) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  const auto input =
      run->host_matrix("encoder_input", *testing::encoder_input(run->model, run->reference), 13);
  const auto first = run->layer(input, 0, 13, SiglipWeightStorage::F143, false);
  const auto second = run->layer(first.output, 1, 13, SiglipWeightStorage::F143, false);
  const std::vector<nuv_package::Binding> outputs = {
      shard_output("encoder_layer_01", kNumericsRows, second.output)};
  EXPECT_LE(shard_error(run->simulate(outputs), 0, run->expected("encoder_layer_01"), kNumericsRows,
                        second.output),
            kF143Bound);
}

// The MAP-only road: the last layer's reference activation from the host, the post layer norm,
// then the head, whose 12 rows all hold the pooled vector.
TEST(SiglipNumerics, PostLayerNormAndHeadMatchTheReference) {
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "head" : "post layer norm");
    auto run = tiny_run();
    if (!run) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
    const auto row_block = *nuv_compiler::choose_gemm_row_block_for(
        kNumericsRows, 64, kColumns, 64, kNumericsTiles, nuv_compiler::GemmDataType::f16());
    const auto input = run->host_matrix("map.input", run->expected("encoder_layer_26"), row_block);
    auto normed = append_siglip_post_layer_norm(run->schedule, input, run->model, kEncoderDataBase,
                                                kEncoderDataLimit, run->host);
    ASSERT_TRUE(normed.has_value()) << normed.error().message();
    if (!head) {
      const std::vector<nuv_package::Binding> outputs = {
          shard_output("post_layernorm", kNumericsRows, *normed)};
      EXPECT_LE(shard_error(run->simulate(outputs), 0, run->expected("post_layernorm"),
                            kNumericsRows, *normed),
                kF16Bound);
      continue;
    }
    auto map =
        append_siglip_map_head(run->schedule, *normed, run->model, kNumericsRows, row_block,
                               kNumericsTiles, kEncoderDataBase, kEncoderDataLimit, run->host);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    const std::vector<nuv_package::Binding> outputs = {
        shard_output("pooler_output", kMapQueryRows, map->output)};
    const auto pooled = run->expected("pooler_output");
    std::vector<float> expected;
    for (std::uint16_t r = 0; r < kMapQueryRows; ++r) {
      expected.insert(expected.end(), pooled.begin(), pooled.end());
    }
    EXPECT_LE(shard_error(run->simulate(outputs), 0, expected, kMapQueryRows, map->output),
              kF16Bound);
  }
}

}  // namespace
}  // namespace nuv_runtime::siglip
