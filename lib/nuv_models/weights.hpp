#pragma once
// An opened SigLIP checkpoint directory: its vision configuration and its weight archive,
// checked once up front so that graph construction can read tensors by name without further
// shape checks.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_models/archive.hpp"
#include "nuv_models/config.hpp"
#include "nuv_models/error.hpp"

namespace nuv_models {

struct SiglipWeights {
  TensorArchive tensors;  // the directory's model.safetensors
  SiglipVisionConfig config;

  // Reads `config.json`, opens `model.safetensors`, validates every tensor of every layer,
  // the post layer norm and the head, and logs "loaded SigLIP vision weight index".
  static std::expected<SiglipWeights, ModelError> open(const std::filesystem::path& directory);

  // The configuration checks, then the shape of every tensor the graph reads, in a fixed
  // order; the first failure is returned.
  std::expected<void, ModelError> validate() const;

  std::expected<std::vector<float>, ModelError> tensor_f32(std::string_view name) const {
    return tensors.tensor_f32(name);
  }
  std::expected<F32Tensor, ModelError> tensor_f32_in_place(std::string_view name) const {
    return tensors.tensor_f32_in_place(name);
  }
  std::expected<std::vector<std::size_t>, ModelError> tensor_shape(std::string_view name) const {
    return tensors.tensor_shape(name);
  }

  // "vision_model.encoder.layers.{layer}.{suffix}" for a layer of the checkpoint.
  std::expected<std::string, ModelError> layer_name(std::size_t layer,
                                                    std::string_view suffix) const;

  // Patches per image side (`image_size` / `patch_size`; leftover pixels are dropped) and
  // patches per image. Meaningful once validated, which guarantees non-zero sizes that fit.
  std::size_t patch_grid() const;
  std::size_t sequence_length() const;

  // Fails with "{name} has shape [..], expected [..]" unless the stored shape is `expected`.
  std::expected<void, ModelError> require_shape(std::string_view name,
                                                const std::vector<std::size_t>& expected) const;
};

}  // namespace nuv_models
