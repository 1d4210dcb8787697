// The program's run: the output checks in-process, then whole runs of the built program as a
// child process (build-only and MAP-only on the tiny fixture with the stand-in SDK, and a table
// of inputs that must stop it). No card is involved: these runs end before the device.

#include "program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "environment.hpp"
#include "fixture.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "platform/log.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
namespace blocked = nuv_runtime::blocked_data;
using nuv_compiler::BlockPlacement;
using nuv_compiler::rowwise::RowShardPlacement;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string judged(std::vector<ErrorCheck> checks, float limit) {
  return testing::outcome(check_errors(checks, limit), "passes");
}

TEST(E2eVerification, ChecksRunInOrderAndAnErrorAtTheLimitPasses) {
  const std::vector<ErrorCheck> encoder = {
      {"norm2", 0.25f}, {"MLP GeLU", 0.5f}, {"encoder layer", 3e10f}};
  EXPECT_EQ(judged(encoder, 0.2f), "error: norm2 max error 0.25 exceeds 0.2");
  EXPECT_EQ(judged(encoder, 0.25f), "error: MLP GeLU max error 0.5 exceeds 0.25");
  EXPECT_EQ(judged(encoder, 0.5f), "error: encoder layer max error 30000000000 exceeds 0.5");
  EXPECT_EQ(judged(encoder, 3e10f), "passes");
  // Errors not compared in this run (more than one layer) are skipped.
  EXPECT_EQ(judged({{"norm2", std::nullopt}, {"MLP GeLU", std::nullopt}, {"encoder layer", 1e-5f}},
                   0.00001f),
            "passes");
  // A limit of 0 passes only exact outputs; a limit that is not a number fails the first check.
  EXPECT_EQ(judged({{"MAP", 0.0f}}, 0.0f), "passes");
  EXPECT_EQ(judged({{"MAP", 1e-5f}}, 0.0f), "error: MAP max error 0.00001 exceeds 0");
  EXPECT_EQ(judged(encoder, kNaN), "error: norm2 max error 0.25 exceeds NaN");
  EXPECT_EQ(judged({{"MAP", 0.5f}}, std::numeric_limits<float>::infinity()), "passes");
}

// A reference of small multiples of 1/4 (exact in FP16) for the tiny model's one-layer outputs,
// and device outputs made from it in the device's order, on hand-made placements: two row shards
// and two 64-column GeLU blocks.
class E2eVerificationRun : public ::testing::Test {
 protected:
  static constexpr std::size_t kRows = 25, kColumns = 64, kIntermediate = 100;

  void SetUp() override {
    auto model = nuv_models::SiglipWeights::open(testing::tiny_fixture());
    ASSERT_TRUE(model.has_value()) << model.error().message();
    auto reference =
        nuv_models::TensorArchive::open(testing::tiny_fixture() / "reference-b1.safetensors");
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    inputs_.emplace(std::move(*model), std::move(*reference));
    outputs_.sizes = *patch_sizes(inputs_->model.config);
    outputs_.row_block_dimension = 13;
    outputs_.intermediate_columns = 128;
    outputs_.layer_count = 1;
    outputs_.detailed_diagnostics = true;
    outputs_.norm2 = {{0, 0, 13, 64, 1, 0x88000}, {1, 13, 12, 64, 2, 0x88000}};
    outputs_.mlp_gelu = {
        {.tile = 2, .row_start = 0, .rows = 25, .column_start = 0, .columns = 64},
        {.tile = 3, .row_start = 0, .rows = 25, .column_start = 64, .columns = 64}};
    outputs_.layer_output = {{4, 0, 12, 64, 5, 0x90000}, {5, 12, 13, 64, 6, 0x90000}};
    reference_ = {{"encoder_layer_00_norm2", matrix(kRows, kColumns, 1)},
                  {"encoder_layer_00_mlp_gelu", matrix(kRows, kIntermediate, 2)},
                  {"encoder_layer_00", matrix(kRows, kColumns, 3)}};
  }

  static siglip_fixture::Tensor matrix(std::size_t rows, std::size_t columns, int seed) {
    siglip_fixture::Tensor tensor{{rows, columns}, std::vector<float>(rows * columns)};
    for (std::size_t i = 0; i < tensor.values.size(); ++i) {
      tensor.values[i] = static_cast<float>(static_cast<int>((i * 7 + seed) % 13) - 6) / 4;
    }
    return tensor;
  }

  // The device's output bytes for the current reference, `shift` added to output `shifted`.
  std::vector<std::uint8_t> device_bytes(std::size_t shifted = 3, float shift = 0) const {
    const auto& norm2 = reference_.at("encoder_layer_00_norm2").values;
    const auto gelu = *blocked::pad_columns(reference_.at("encoder_layer_00_mlp_gelu").values,
                                            kRows, kIntermediate, 128);
    const auto& layer = reference_.at("encoder_layer_00").values;
    const std::vector<std::vector<float>> parts = {
        *blocked::serialize_a16_row_shards(norm2, kRows, kColumns, outputs_.norm2),
        *blocked::serialize_a16_blocks(gelu, kRows, 128, outputs_.mlp_gelu),
        *blocked::serialize_a16_row_shards(layer, kRows, kColumns, outputs_.layer_output)};
    std::vector<std::uint8_t> bytes;
    for (std::size_t part = 0; part < parts.size(); ++part) {
      for (const float value : parts[part]) {
        const std::uint16_t word = blocked::f16_from_f32(part == shifted ? value + shift : value);
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
      }
    }
    return bytes;
  }

  // verify_run against the reference as it stands now, with the captured events.
  std::string verify(std::span<const std::uint8_t> actual) {
    const fs::path path = scratch_.path() / "reference.safetensors";
    EXPECT_TRUE(siglip_fixture::write_safetensors(path, reference_).has_value());
    auto reference = nuv_models::TensorArchive::open(path);
    EXPECT_TRUE(reference.has_value());
    inputs_->reference = std::move(*reference);
    const auto result = verify_run(*inputs_, outputs_, actual);
    return result ? "passes" : stop_text(result.error().where, result.error().error);
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  std::optional<Inputs> inputs_;
  EncoderOutputs outputs_;
  siglip_fixture::TensorMap reference_;
  nuv_platform::log::CaptureSink log_{"info"};
};

TEST_F(E2eVerificationRun, ComparesEveryOutputBeforeJudgingAny) {
  const auto exact = device_bytes();
  EXPECT_EQ(verify(exact), "passes");
  EXPECT_EQ(log_.with_message("FP16 comparison diagnostics").size(), 3u);
  const auto results = log_.with_message("SigLIP verification results");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].field("norm2_error"), "0");
  EXPECT_EQ(results[0].field("layer_error"), "0");
  const auto passed = log_.with_message("SigLIP encoder prefix passed against Hugging Face");
  ASSERT_EQ(passed.size(), 1u);
  std::vector<std::string> fields;
  for (const char* name :
       {"image_size", "patch_size", "patch_grid", "discarded_pixels", "rows", "inner", "columns",
        "intermediate_columns", "row_block_dimension", "layer_count"}) {
    fields.push_back(passed[0].field(name).value_or("absent"));
  }
  EXPECT_THAT(fields, ElementsAre("32", "6", "5", "2", "25", "128", "64", "128", "13", "1"));

  // The GeLU output 1.0 off: the first check passes, the second fails with the exact error.
  EXPECT_EQ(verify(device_bytes(1, 1.0f)),
            "nuv-siglip-patch-e2e: verifying outputs: MLP GeLU max error 1 exceeds 0.2\n");
  env_.set(std::string(variables::kF16MaxError), "1");
  EXPECT_EQ(verify(device_bytes(1, 1.0f)), "passes");

  // A limit that does not parse stops once all three comparisons have run.
  env_.set(std::string(variables::kF16MaxError), "0.2x");
  const std::size_t before = log_.with_message("FP16 comparison diagnostics").size();
  EXPECT_EQ(verify(exact),
            "nuv-siglip-patch-e2e: verifying outputs: invalid NUV_F16_MAX_ERROR value \"0.2x\": "
            "invalid float literal\n");
  EXPECT_EQ(log_.with_message("FP16 comparison diagnostics").size(), before + 3);
}

TEST_F(E2eVerificationRun, BadOutputsAndReferencesStopTheRun) {
  const auto exact = device_bytes();
  // Short outputs: the last comparison names the shortfall.
  EXPECT_THAT(verify(std::span(exact).first(exact.size() - 2)),
              HasSubstr("comparing encoder_layer_00: FP16 output holds 3198 bytes, fewer than the "
                        "3200 that 1600 expected values need"));
  // A device value that is not finite, and a reference value that is not a number.
  auto infinite = exact;
  infinite[1] = 0x7C;
  infinite[0] = 0x00;
  EXPECT_THAT(verify(infinite),
              HasSubstr("comparing encoder_layer_00_norm2: FP16 output value 0 is not finite"));
  reference_["encoder_layer_00"].values[5] = kNaN;
  EXPECT_THAT(verify(exact), HasSubstr("comparing encoder_layer_00: expected value "));
  // A reference of the wrong size names both counts; a missing one names the tensor.
  reference_["encoder_layer_00"] = matrix(kRows - 1, kColumns, 3);
  EXPECT_THAT(verify(exact), HasSubstr("comparing encoder_layer_00: reference matrix holds 1536 "
                                       "values, not 25 x 64"));
  reference_.erase("encoder_layer_00_mlp_gelu");
  EXPECT_THAT(verify(exact), HasSubstr("comparing encoder_layer_00_mlp_gelu: "));
  EXPECT_THAT(verify(exact), HasSubstr("encoder_layer_00_mlp_gelu` not found"));
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
