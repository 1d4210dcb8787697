#pragma once
// A synthetic SigLIP checkpoint and its reference activations, made from a seed.
//
// The checkpoint holds every tensor the model weights validation reads (F32; most matrices
// and biases drawn from N(0, 0.02), layer-norm scales in 1 ± 0.1, and the query, key, probe
// and pooling-head value tensors wider, so that attention is peaked; see `make_weights`); the
// reference file holds the input image and the activations the device results are compared
// with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference.hpp"

namespace siglip_fixture {

struct Dimensions {
  std::size_t hidden_size;
  std::size_t image_size;
  std::size_t intermediate_size;
  float layer_norm_eps;
  std::size_t num_attention_heads;
  std::size_t num_channels;
  std::size_t num_hidden_layers;
  std::size_t patch_size;

  std::size_t sequence_length() const {
    const std::size_t grid = image_size / patch_size;
    return grid * grid;
  }
};

// "tiny" (CI) or "so400m" (benchmarks); nullopt for any other name.
std::optional<Dimensions> preset(std::string_view name);

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// Name → tensor, in name order (the order they are written in).
using TensorMap = std::map<std::string, Tensor>;

TensorMap make_weights(const Dimensions& dims, std::uint64_t seed);
std::vector<float> make_pixels(const Dimensions& dims, std::uint64_t seed);

// The encoder's input: the patch embedding (a stride-p convolution with bias) plus the
// position embedding, one row per patch in row-major patch order.
Matrix embed(const Dimensions& dims, const TensorMap& weights, std::span<const float> pixels);

// The reference tensors: "pixel_values", "encoder_layer_00_norm2",
// "encoder_layer_00_mlp_gelu", "encoder_layer_NN" for every layer, "post_layernorm" and
// "pooler_output". Fails when a value is not a finite FP16 value.
std::expected<TensorMap, std::string> forward(const Dimensions& dims, const TensorMap& weights,
                                              const std::vector<float>& pixels);

// "{name} holds {value}, which is not a finite FP16 value" for the first value that is
// infinite, not a number, or beyond FP16's range, if any.
std::optional<std::string> first_outside_f16(const TensorMap& tensors);

// The `config.json` text of a checkpoint with these dimensions.
std::string config_json(const Dimensions& dims);

// Writes `path` through a temporary file renamed into place, so that a reader never sees a
// half-written file.
std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   const TensorMap& tensors);
std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text);

}  // namespace siglip_fixture
