// Feeds arbitrary bytes to the strict reader of a checkpoint's `config.json`. Every input must
// yield a configuration or the model's JSON error; a configuration must read back the same
// from either record form, so that no value is lost or misread on the way in.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nuv_models/config.hpp"

namespace {

using nuv_models::SiglipVisionConfig;

// The configuration as `config.json` text, in the object form or the array form. A finite
// epsilon printed with nine significant digits reads back as the same float.
std::string write(const SiglipVisionConfig& c, bool as_array) {
  if (as_array) {
    return fmt::format("[[{}, {}, {}, {:.9g}, {}, {}, {}, {}]]", c.hidden_size, c.image_size,
                       c.intermediate_size, c.layer_norm_eps, c.num_attention_heads, c.num_channels,
                       c.num_hidden_layers, c.patch_size);
  }
  return fmt::format(
      R"({{"vision_config": {{"hidden_size": {}, "image_size": {}, "intermediate_size": {},)"
      R"( "layer_norm_eps": {:.9g}, "num_attention_heads": {}, "num_channels": {},)"
      R"( "num_hidden_layers": {}, "patch_size": {}}}}})",
      c.hidden_size, c.image_size, c.intermediate_size, c.layer_norm_eps, c.num_attention_heads,
      c.num_channels, c.num_hidden_layers, c.patch_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = nuv_models::parse_config_json(text);
  if (!config) {
    const auto& error = config.error();
    if (error.kind() != nuv_models::ModelError::Kind::Json || !error.cause()) std::abort();
    if (!error.message().starts_with("model metadata error: ") || error.debug().empty()) {
      std::abort();
    }
    return 0;
  }
  const SiglipVisionConfig& read = config->vision_config;
  // An epsilon past the float range reads as infinity, which JSON cannot spell.
  if (!std::isfinite(read.layer_norm_eps)) return 0;
  for (bool as_array : {false, true}) {
    const auto again = nuv_models::parse_config_json(write(read, as_array));
    if (!again || again->vision_config != read) std::abort();
  }
  return 0;
}
