// Self-checks of the reference forward pass: the pieces agree with their textbook forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixture.hpp"
#include "platform/random.hpp"
#include "reference.hpp"

namespace siglip_fixture {
namespace {

std::vector<float> random_values(std::size_t count, std::uint64_t seed, double scale = 1.0) {
  nuv_platform::Rng rng(seed);
  std::vector<float> v(count);
  for (float& x : v) {
    x = static_cast<float>(scale * (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5));
  }
  return v;
}

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  Matrix m(rows, cols);
  const auto v = random_values(rows * cols, seed, 4.0);
  for (std::size_t i = 0; i < v.size(); ++i) m.values[i] = v[i];
  return m;
}

TEST(ReferenceForward, ConvolutionEqualsThePatchMatrixMultiply) {
  // 13 pixels with patch 4: a 3 × 3 grid, the last pixel row and column belong to no patch.
  const ImageShape shape{2, 13, 4};
  const std::size_t hidden = 5;
  const auto pixels = random_values(2 * 13 * 13, 1);
  const auto weight = random_values(hidden * 2 * 4 * 4, 2);
  const auto bias = random_values(hidden, 3);

  const Matrix direct = patch_convolution(pixels, shape, weight, bias, hidden);
  const Matrix rows = patch_rows(pixels, shape);
  ASSERT_EQ(rows.rows, 9u);
  ASSERT_EQ(rows.cols, 32u);
  const Matrix multiplied = linear(rows, weight, bias, hidden);
  ASSERT_EQ(direct.rows, multiplied.rows);
  for (std::size_t i = 0; i < direct.values.size(); ++i) {
    EXPECT_NEAR(direct.values[i], multiplied.values[i], 1e-12) << i;
  }
  // Patch 4 (row 1, column 1), element 0 is channel 0, pixel (4, 4).
  EXPECT_EQ(rows.at(4, 0), pixels[4 * 13 + 4]);
  // Element 16 of a patch is channel 1's first pixel.
  EXPECT_EQ(rows.at(0, 16), pixels[13 * 13]);
}

TEST(ReferenceForward, AttentionOverASingleKeyReturnsItsValue) {
  const Matrix queries = random_matrix(3, 8, 4);
  const Matrix keys = random_matrix(1, 8, 5);
  const Matrix values = random_matrix(1, 8, 6);
  const Matrix out = attention(queries, keys, values, 4);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 8; ++c) EXPECT_NEAR(out.at(r, c), values.at(0, c), 1e-15);
  }
  // Two keys with equal scores share the weight evenly, per head.
  Matrix twin(2, 8);
  Matrix two_values = random_matrix(2, 8, 7);
  const Matrix even = attention(queries, twin, two_values, 2);
  for (std::size_t c = 0; c < 8; ++c) {
    EXPECT_NEAR(even.at(1, c), 0.5 * (two_values.at(0, c) + two_values.at(1, c)), 1e-15);
  }
}

TEST(ReferenceForward, AttentionKeepsHeadsApart) {
  // Head 0's scores favour key 0 strongly, head 1's key 1.
  Matrix q(1, 4);
  q.at(0, 0) = 50;
  q.at(0, 2) = 50;
  Matrix k(2, 4);
  k.at(0, 0) = 1;
  k.at(1, 2) = 1;
  Matrix v(2, 4);
  v.at(0, 0) = v.at(0, 1) = 1;  // head 0 of key 0
  v.at(1, 2) = v.at(1, 3) = 2;  // head 1 of key 1
  const Matrix out = attention(q, k, v, 2);
  EXPECT_NEAR(out.at(0, 0), 1.0, 1e-12);
  EXPECT_NEAR(out.at(0, 2), 2.0, 1e-12);

  // One row of weights per head and query, each a distribution over the keys.
  const Matrix weights = attention_weights(random_matrix(3, 8, 11), random_matrix(5, 8, 12), 4);
  ASSERT_EQ(weights.rows, 12u);
  ASSERT_EQ(weights.cols, 5u);
  for (std::size_t r = 0; r < weights.rows; ++r) {
    double total = 0;
    for (double w : weights.row(r)) total += w;
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
}

TEST(ReferenceForward, LayerNormRowsHaveZeroMeanAndUnitVarianceBeforeTheAffineStep) {
  const Matrix x = random_matrix(4, 64, 8);
  const Matrix n = normalize_rows(x, 1e-6);
  for (std::size_t r = 0; r < n.rows; ++r) {
    double mean = 0;
    double square = 0;
    for (double v : n.row(r)) mean += v;
    mean /= 64;
    for (double v : n.row(r)) square += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0, 1e-12);
    EXPECT_NEAR(square / 64, 1.0, 1e-5);  // variance / (variance + eps)
  }
  const auto scale = random_values(64, 9);
  const auto shift = random_values(64, 10);
  const Matrix affine = layer_norm(x, scale, shift, 1e-6);
  EXPECT_DOUBLE_EQ(affine.at(2, 5), n.at(2, 5) * scale[5] + shift[5]);
}

TEST(ReferenceForward, GeluTanhAndLinear) {
  Matrix x(1, 3);
  x.at(0, 0) = 0.0;
  x.at(0, 1) = 1.0;
  x.at(0, 2) = -3.0;
  const Matrix g = gelu_tanh(x);
  EXPECT_EQ(g.at(0, 0), 0.0);
  EXPECT_NEAR(g.at(0, 1), 0.8411919906082768, 1e-15);
  EXPECT_NEAR(g.at(0, 2), -0.0036373920817729943, 1e-15);

  // [out, in] storage: y = x Wᵀ + b.
  const std::vector<float> w{1, 2, 3, 4, 5, 6};  // 2 outputs × 3 inputs
  const std::vector<float> b{10, 20};
  const Matrix y = linear(x, w, b, 2);
  EXPECT_EQ(y.at(0, 0), 10 + 2 - 9);
  EXPECT_EQ(y.at(0, 1), 20 + 5 - 18);
}

TEST(Fixture, SameSeedSameTensorsAndEveryActivationFinite) {
  Dimensions dims = *preset("tiny");
  dims.num_hidden_layers = 2;
  const auto weights = make_weights(dims, 7);
  EXPECT_EQ(weights.size(), 3 + 2 * 16 + 13u);
  EXPECT_EQ(make_weights(dims, 7).at("vision_model.head.probe").values,
            weights.at("vision_model.head.probe").values);
  EXPECT_NE(make_weights(dims, 8).at("vision_model.head.probe").values,
            weights.at("vision_model.head.probe").values);
  for (float scale : weights.at("vision_model.encoder.layers.1.layer_norm1.weight").values) {
    EXPECT_GE(scale, 0.9f);
    EXPECT_LE(scale, 1.1f);
  }

  auto reference = forward(dims, weights, make_pixels(dims, 7));
  ASSERT_TRUE(reference.has_value()) << reference.error();
  // A shallower checkpoint still provides the MAP-only road's input under its fixed name.
  for (const char* name :
       {"pixel_values", "encoder_layer_00_norm2", "encoder_layer_00_mlp_gelu", "encoder_layer_00",
        "encoder_layer_01", "encoder_layer_26", "post_layernorm", "pooler_output"}) {
    ASSERT_TRUE(reference->contains(name)) << name;
  }
  EXPECT_EQ(reference->at("encoder_layer_26").values, reference->at("encoder_layer_01").values);
  EXPECT_EQ(reference->at("pooler_output").shape, (std::vector<std::size_t>{1, 64}));
  EXPECT_EQ(reference->at("encoder_layer_00_mlp_gelu").shape,
            (std::vector<std::size_t>{1, 25, 100}));
}

TEST(Fixture, ZeroedBranchesLeaveTheResidualStreamUnchanged) {
  // With every attention output projection and second MLP layer zeroed, each encoder layer
  // adds exactly nothing to its input, so every layer output is the embedding itself: a pass
  // that dropped a residual or added a branch to the wrong stream differs here.
  Dimensions dims = *preset("tiny");
  dims.num_hidden_layers = 2;
  auto weights = make_weights(dims, 3);
  for (auto& [name, tensor] : weights) {
    const bool encoder = name.starts_with("vision_model.encoder.");
    const bool branch_end =
        name.find(".out_proj.") != std::string::npos || name.find(".mlp.fc2.") != std::string::npos;
    if (encoder && branch_end) std::fill(tensor.values.begin(), tensor.values.end(), 0.0f);
  }
  const auto pixels = make_pixels(dims, 3);
  const Matrix embedded = embed(dims, weights, pixels);
  std::vector<float> expected(embedded.values.begin(), embedded.values.end());

  auto reference = forward(dims, weights, pixels);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (const char* name : {"encoder_layer_00", "encoder_layer_01", "encoder_layer_26"}) {
    EXPECT_EQ(reference->at(name).values, expected) << name;
  }
}

TEST(Fixture, RefusesValuesFp16CannotHold) {
  EXPECT_EQ(first_outside_f16({{"a", Tensor{{2}, {-65504.0f, 65504.0f}}}}), std::nullopt);
  struct Case {
    float value;
    const char* message;
  };
  const Case cases[] = {
      {65520.0f, "b holds 65520, which is not a finite FP16 value"},
      {-1e30f, "b holds -1e+30, which is not a finite FP16 value"},
      {INFINITY, "b holds inf, which is not a finite FP16 value"},
      {NAN, "b holds nan, which is not a finite FP16 value"},
  };
  for (const auto& c : cases) {
    const TensorMap tensors{{"a", Tensor{{1}, {1.0f}}}, {"b", Tensor{{2}, {0.5f, c.value}}}};
    EXPECT_EQ(first_outside_f16(tensors), c.message);
  }
}

// The mean over heads and queries of the largest attention weight: 1 / keys when every key
// weighs the same, 1 when each query attends to one key only.
double mean_largest_weight(const Matrix& weights) {
  double sum = 0;
  for (std::size_t r = 0; r < weights.rows; ++r) {
    const auto row = weights.row(r);
    sum += *std::max_element(row.begin(), row.end());
  }
  return sum / static_cast<double>(weights.rows);
}

TEST(Fixture, AttentionIsPeakedInTheEncoderAndInThePoolingHead) {
  // Uniform attention over the 25 tokens would leave no trace of the attention pattern in
  // the compared activations.
  Dimensions dims = *preset("tiny");
  dims.num_hidden_layers = 1;
  const std::size_t h = dims.hidden_size;
  const auto weights = make_weights(dims, 1);
  const auto pixels = make_pixels(dims, 1);
  const auto v = [&](const std::string& name) {
    return std::span<const float>(weights.at(name).values);
  };
  const std::string layer = "vision_model.encoder.layers.0.";
  const Matrix normed = layer_norm(embed(dims, weights, pixels), v(layer + "layer_norm1.weight"),
                                   v(layer + "layer_norm1.bias"), dims.layer_norm_eps);
  const Matrix q =
      linear(normed, v(layer + "self_attn.q_proj.weight"), v(layer + "self_attn.q_proj.bias"), h);
  const Matrix k =
      linear(normed, v(layer + "self_attn.k_proj.weight"), v(layer + "self_attn.k_proj.bias"), h);
  const double encoder = mean_largest_weight(attention_weights(q, k, dims.num_attention_heads));

  auto reference = forward(dims, weights, pixels);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  Matrix tokens(dims.sequence_length(), h);
  const auto& post = reference->at("post_layernorm").values;
  std::copy(post.begin(), post.end(), tokens.values.begin());
  Matrix probe(1, h);
  std::copy_n(v("vision_model.head.probe").begin(), h, probe.values.begin());
  const auto in_weight = v("vision_model.head.attention.in_proj_weight");
  const auto in_bias = v("vision_model.head.attention.in_proj_bias");
  const Matrix head_q = linear(probe, in_weight.first(h * h), in_bias.first(h), h);
  const Matrix head_k = linear(tokens, in_weight.subspan(h * h, h * h), in_bias.subspan(h, h), h);
  const double head =
      mean_largest_weight(attention_weights(head_q, head_k, dims.num_attention_heads));

  // Five times the uniform weight, 1/25.
  EXPECT_GT(encoder, 0.2) << "uniform: 0.04";
  EXPECT_GT(head, 0.2) << "uniform: 0.04";
  // The pooled vector is of order one, not a few hundredths.
  double largest = 0;
  for (float value : reference->at("pooler_output").values) {
    largest = std::max(largest, std::abs(static_cast<double>(value)));
  }
  EXPECT_GT(largest, 1.0);
}

}  // namespace
}  // namespace siglip_fixture
