/*
 * Checks how a layer norm's scale and bias become one host tensor of two FP16 rows, scale first. A
 * push appends a binding and its bytes to the host set and stretches the allocations of the
 * hand-placed rows over the whole program. One path reads the vectors from a model by layer and
 * norm name, the other takes them directly. A refused push must leave schedule and host set as
 * they were.
 */
#include "nuv_runtime/siglip/layer_norm_affine.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "nuv_models/error.hpp"
#include "platform/half.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;

// The two affine rows as the layer-norm planner leaves them: contiguous on tile 3, live only
// for the norm's phases.
struct AffineRows {
  Schedule schedule;
  std::vector<RowShardPlacement> placements;
};
AffineRows affine_rows(std::uint16_t columns, std::uint16_t first_row = 0) {
  // Tensors 10 and 11 hold the rows back to back: with 64 columns a row takes 128 bytes, so the
  // second starts at 0x68080. A `first_row` of 1 numbers the rows 1 and 2, which puts the second
  // outside the scale and bias pair.
  AffineRows rows;
  rows.schedule.tile_count = 8;
  const std::uint32_t bytes = columns * 2u;
  for (std::uint16_t i = 0; i < 2; ++i) {
    rows.placements.push_back(testing::shard(
        3, 0x68000 + i * bytes, static_cast<std::uint16_t>(first_row + i), 1, columns, 10 + i));
    rows.schedule.allocations.push_back({.tensor = 10u + i,
                                         .tile = 3,
                                         .address = 0x68000 + i * bytes,
                                         .size = bytes,
                                         .live_from = 5,
                                         .live_until = 9});
  }
  return rows;
}

std::vector<float> halves(std::span<const std::uint8_t> bytes) {
  std::vector<float> values;
  // Bytes pair up low byte first; the bound on i + 1 keeps a trailing odd byte from being read
  // past the end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    values.push_back(
        nuv_platform::f16_bits_to_f32(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8)));
  }
  return values;
}

std::vector<float> f16_rounded(std::vector<float> values) {
  for (float& v : values) v = nuv_platform::f16_bits_to_f32(nuv_platform::f32_to_f16_bits(v));
  return values;
}

TEST(SiglipLayerNormAffine, CheckpointVectorsBecomeOneResidentTensor) {
  const auto model = testing::tiny_model();
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  AffineRows rows = affine_rows(64);
  HostTensorSet host;
  ASSERT_TRUE(
      push_layer_norm_affine(rows.schedule, host, *model, 0, "layer_norm1", 64, rows.placements)
          .has_value());
  ASSERT_EQ(host.bindings.size(), 1u);
  const auto& binding = host.bindings[0];
  EXPECT_EQ(binding.name, "encoder_layer_00.layer_norm1.affine");
  EXPECT_EQ(binding.dtype, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{2, 64}));
  ASSERT_EQ(binding.slices.size(), 2u);
  // The bias follows 64 scale values of 2 bytes each, in the file as on the tile.
  EXPECT_EQ(binding.slices[1].file_offset, 128u);
  EXPECT_EQ(binding.slices[1].size, 128u);
  EXPECT_EQ(binding.slices[1].tile_address, 0x68080u);

  auto expected =
      f16_rounded(*model->tensor_f32("vision_model.encoder.layers.0.layer_norm1.weight"));
  const auto bias =
      f16_rounded(*model->tensor_f32("vision_model.encoder.layers.0.layer_norm1.bias"));
  expected.insert(expected.end(), bias.begin(), bias.end());
  EXPECT_EQ(halves(host.bytes), expected);
  // The rows came in with the life 5 to 9; a resident tensor has to be there from phase 0 and has
  // no end.
  for (const auto& allocation : rows.schedule.allocations) {
    EXPECT_EQ(allocation.live_from, 0u);
    EXPECT_EQ(allocation.live_until, nuv_compiler::kOpenEnd);
  }

  // The same host set takes further tensors, each added at the back. Layer numbers are written
  // with two digits, and 26 is the model's last layer.
  for (const auto& [layer, norm, name] :
       {std::tuple{3, "layer_norm2", "encoder_layer_03.layer_norm2.affine"},
        std::tuple{26, "layer_norm1", "encoder_layer_26.layer_norm1.affine"}}) {
    AffineRows more = affine_rows(64);
    ASSERT_TRUE(
        push_layer_norm_affine(more.schedule, host, *model, layer, norm, 64, more.placements)
            .has_value());
    EXPECT_EQ(host.bindings.back().name, name);
  }

  AffineRows beyond = affine_rows(64);
  const auto refused = push_layer_norm_affine(beyond.schedule, host, *model, 27, "layer_norm1", 64,
                                              beyond.placements);
  // Layer 27 is one past the end. The model's own error type stays reachable inside the runtime
  // error, and the count of three shows that the refused push added nothing.
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get<nuv_models::ModelError>(), nullptr);
  EXPECT_EQ(refused.error().message(), "invalid SigLIP model: encoder layer 27 is outside 0..27");
  EXPECT_EQ(host.bindings.size(), 3u);
}

TEST(SiglipLayerNormAffine, ScaleAndBiasPackAsHalves) {
  AffineRows rows = affine_rows(16);
  HostTensorSet host;
  ASSERT_TRUE(push_named_layer_norm_affine(rows.schedule, host, "post_layernorm.affine", 16,
                                           rows.placements, std::vector<float>(16, 1.0f),
                                           std::vector<float>(16, -2.0f))
                  .has_value());
  // Two rows of 16 halves make 64 bytes. 1.0 is 0x3C00, stored as 00 3C; the bias begins at byte
  // 32, where -2.0 is 0xC000.
  ASSERT_EQ(host.bytes.size(), 64u);
  EXPECT_EQ(host.bytes[0], 0x00);
  EXPECT_EQ(host.bytes[1], 0x3C);
  EXPECT_EQ(host.bytes[32], 0x00);
  EXPECT_EQ(host.bytes[33], 0xC0);
}

TEST(SiglipLayerNormAffine, RefusalsChangeNothing) {
  const std::vector<float> full(16, 1.0f), short_by_one(15, 1.0f);
  struct Case {
    std::uint16_t first_row;
    const std::vector<float>* weight;
    const std::vector<float>* bias;
    const char* message;
  };
  // One vector at a time is too short, so each length check is seen by itself. The third case has
  // full vectors and fails on its placement.
  for (const Case& c : {
           Case{0, &short_by_one, &full, "map.layernorm affine dimensions do not match 16 columns"},
           Case{0, &full, &short_by_one, "map.layernorm affine dimensions do not match 16 columns"},
           Case{1, &full, &full, "layer norm affine row 2 is outside scale/bias"},
       }) {
    AffineRows rows = affine_rows(16, c.first_row);
    const Schedule before = rows.schedule;
    HostTensorSet host;
    const auto refused = push_named_layer_norm_affine(rows.schedule, host, "map.layernorm", 16,
                                                      rows.placements, *c.weight, *c.bias);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(rows.schedule, before);
    EXPECT_TRUE(host.bindings.empty());
    EXPECT_TRUE(host.bytes.empty());
  }
}

}  // namespace
}  // namespace nuv_runtime::siglip
