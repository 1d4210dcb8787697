#pragma once
// The vision configuration of a SigLIP checkpoint, read from its `config.json`.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "nuv_models/error.hpp"

namespace nuv_models {

// The numbers from which the whole graph is sized. No value is range-checked while reading;
// `SiglipWeights::validate` judges them.
struct SiglipVisionConfig {
  std::size_t hidden_size;
  std::size_t image_size;
  std::size_t intermediate_size;
  float layer_norm_eps;
  std::size_t num_attention_heads;
  std::size_t num_channels;
  std::size_t num_hidden_layers;
  std::size_t patch_size;

  friend bool operator==(const SiglipVisionConfig&, const SiglipVisionConfig&) = default;
};

// The top level of `config.json`; everything but `vision_config` is ignored.
struct SiglipConfigFile {
  SiglipVisionConfig vision_config;

  friend bool operator==(const SiglipConfigFile&, const SiglipConfigFile&) = default;
};

// Used only when the key is absent.
std::size_t default_image_channels();
float default_layer_norm_epsilon();

// Reads one JSON document. Sizes must be JSON integers that are not negative and fit in 64
// bits (768.0 and -1 fail); `layer_norm_eps` may be any number and is rounded to the nearest
// 32-bit float. Unknown keys are skipped, a repeated key fails, and either record may also be
// given as an array of its values in field order. Failures are `ModelError::Json`.
std::expected<SiglipConfigFile, ModelError> parse_config_json(std::string_view text);

// Reads the file at `path`: `ModelError::Io` when it cannot be read, then as above.
std::expected<SiglipConfigFile, ModelError> read_config_file(const std::filesystem::path& path);

}  // namespace nuv_models
