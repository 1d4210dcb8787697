// The tiny fixture as the build wrote it: its three files must describe one model. The
// forward pass over the weights and pixels read back from disk reproduces every written
// activation bit for bit, so a reference made from other weights, a tensor written under the
// wrong name or shape, or a configuration that disagrees with the tensors shows here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ranges>

#include "fixture.hpp"
#include "nuv_models/weights.hpp"

namespace siglip_fixture {
namespace {

std::filesystem::path tiny_directory() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  if (build == nullptr) return {};
  return std::filesystem::path(build) / "fixtures" / "siglip-tiny";
}

TEST(WrittenFixture, ReferenceIsTheForwardPassOfTheWrittenWeights) {
  const auto directory = tiny_directory();
  if (directory.empty()) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  auto model = nuv_models::SiglipWeights::open(directory);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto reference = nuv_models::TensorArchive::open(directory / "reference-b1.safetensors");
  ASSERT_TRUE(reference.has_value()) << reference.error().message();

  const auto& c = model->config;
  const Dimensions dims{c.hidden_size,       c.image_size,          c.intermediate_size,
                        c.layer_norm_eps,    c.num_attention_heads, c.num_channels,
                        c.num_hidden_layers, c.patch_size};
  auto header = model->tensors.header();
  ASSERT_TRUE(header.has_value()) << header.error().message();
  TensorMap weights;
  // Straight from the parsed header's views: asking the archive by name would parse the
  // header again for each of the 448 tensors.
  for (const auto& name : std::views::keys(header->tensors())) {
    auto view = header->tensor(name);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->dtype, nuv_platform::Dtype::F32) << name;
    std::vector<float> values(view->data.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), view->data.data(), view->data.size());
    weights.emplace(name, Tensor{view->shape, std::move(values)});
  }
  // The build writes the tiny fixture with seed 1.
  const TensorMap drawn = make_weights(dims, 1);
  ASSERT_EQ(weights.size(), drawn.size());
  for (const auto& [name, tensor] : drawn) {
    ASSERT_TRUE(weights.contains(name)) << name;
    EXPECT_TRUE(weights.at(name) == tensor) << name;
  }

  auto pixels = reference->tensor_f32("pixel_values");
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
  EXPECT_TRUE(*pixels == make_pixels(dims, 1));
  auto expected = forward(dims, weights, *pixels);
  ASSERT_TRUE(expected.has_value()) << expected.error();

  auto written = reference->header();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_EQ(written->tensors().size(), expected->size());
  for (const auto& [name, tensor] : *expected) {
    EXPECT_EQ(reference->tensor_shape(name), tensor.shape) << name;
    auto values = reference->tensor_f32(name);
    ASSERT_TRUE(values.has_value()) << values.error().message();
    EXPECT_TRUE(*values == tensor.values) << name;
  }
}

}  // namespace
}  // namespace siglip_fixture
