// The synthetic checkpoint and reference file that the build generates.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nuv_models/weights.hpp"
#include "platform/log.hpp"
#include "support.hpp"

namespace nuv_models {
namespace {

TEST(TinyFixture, CheckpointOpensAndValidates) {
  const auto dir = testing::tiny_fixture();
  if (dir.empty()) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  // The sink has to exist before open runs, because the event checked below is logged inside that
  // call.
  nuv_platform::log::CaptureSink capture("nuv_models=info");
  auto weights = SiglipWeights::open(dir);
  ASSERT_TRUE(weights.has_value()) << weights.error().message();
  // The values stand for hidden size, image size, intermediate size, layer norm epsilon, heads,
  // channels, layers and patch size, in that order.
  EXPECT_EQ(weights->config, (SiglipVisionConfig{64, 32, 100, 1e-6f, 8, 3, 27, 6}));
  // 32 / 6 is 5 with two pixels left over, and 5 × 5 gives the 25 tokens below.
  EXPECT_EQ(weights->patch_grid(), 5u);
  EXPECT_EQ(weights->sequence_length(), 25u);
  ASSERT_EQ(capture.with_message("loaded SigLIP vision weight index").size(), 1u);
  EXPECT_EQ(capture.events()[0].field("layers"), "27");

  // Layers count from zero, so 26 is the last of the 27.
  const auto scale = weights->tensor_f32("vision_model.encoder.layers.26.layer_norm2.weight");
  ASSERT_TRUE(scale.has_value());
  for (float v : *scale) EXPECT_NEAR(v, 1.0f, 0.1f);
}

TEST(TinyFixture, ReferenceHoldsEveryActivationTheRunReads) {
  const auto dir = testing::tiny_fixture();
  if (dir.empty()) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  auto reference = TensorArchive::open(dir / "reference-b1.safetensors");
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  using Shape = std::vector<std::size_t>;
  // The middle dimension is the 25 tokens of the 5 × 5 grid; the last is the hidden size 64, or
  // 100 inside the MLP.
  std::vector<std::pair<std::string, Shape>> expected{
      {"pixel_values", {1, 3, 32, 32}},
      {"encoder_layer_00_norm2", {1, 25, 64}},
      {"encoder_layer_00_mlp_gelu", {1, 25, 100}},
      {"post_layernorm", {1, 25, 64}},
      {"pooler_output", {1, 64}},
  };
  // The two-digit padding gives names from encoder_layer_00 to encoder_layer_26.
  for (int layer = 0; layer < 27; ++layer) {
    expected.emplace_back(fmt::format("encoder_layer_{:02}", layer), Shape{1, 25, 64});
  }
  for (const auto& [name, shape] : expected) {
    EXPECT_EQ(reference->tensor_shape(name), shape) << name;
    auto values = reference->tensor_f32(name);
    // This stops the test before the loop below dereferences a failed read.
    ASSERT_TRUE(values.has_value()) << name;
    for (float v : *values) ASSERT_TRUE(std::isfinite(v)) << name;
  }
  // The post layer norm is the last layer's output normalised: its rows are not the layer's.
  EXPECT_NE(reference->tensor_f32("post_layernorm"), reference->tensor_f32("encoder_layer_26"));
}

}  // namespace
}  // namespace nuv_models
