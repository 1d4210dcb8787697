/*
 * Opens a SigLIP vision checkpoint and refuses it unless its stored shapes fit its configuration.
 * Opening reads the configuration, then the archive, joins them in one object and validates that
 * object before handing it out. Validation goes from plain dimension checks to derived sizes
 * computed without overflow, and then to the tensors in a fixed order, returning the first
 * failure. The shape comparison is shared with the public shape check, so both give the same
 * messages. The accessors work from the stored configuration and archive.
 */
#include "nuv_models/weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_models {

namespace {

using nuv_platform::checked_mul;

constexpr std::string_view kPatchWeight = "vision_model.embeddings.patch_embedding.weight";
constexpr std::string_view kPatchBias = "vision_model.embeddings.patch_embedding.bias";
constexpr std::string_view kPosition = "vision_model.embeddings.position_embedding.weight";

// An empty shape, that of a scalar, comes out as [].
std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::expected<void, ModelError> compare_shape(std::string_view name,
                                              const std::vector<std::size_t>& stored,
                                              const std::vector<std::size_t>& expected) {
  // Vector equality covers the number of dimensions as well as their order, so [16] does not match
  // [1, 16], nor [16, 24] match [24, 16].
  if (stored != expected) {
    return std::unexpected(ModelError::invalid(fmt::format(
        "{} has shape {}, expected {}", name, shape_text(stored), shape_text(expected))));
  }
  return {};
}

// require_shape against a header parsed once: the same lookups, failures and texts, without
// parsing the header again for each of the hundreds of tensors of a deep checkpoint.
struct ShapeChecker {
  // Held by reference, so the parsed header must outlive the checker.
  const nuv_platform::SafeTensors& header;

  std::expected<void, ModelError> operator()(std::string_view name,
                                             const std::vector<std::size_t>& expected) const {
    auto view = header.tensor(name);
    // A failed lookup keeps its own text and becomes a SafeTensors error, unlike a wrong shape,
    // which is reported as an invalid model.
    if (!view) return std::unexpected(ModelError::safetensors(std::move(view.error())));
    return compare_shape(name, view->shape, expected);
  }
};

// Sizes derived from the configuration, each computed without wrapping.
struct DerivedSizes {
  // Channels × patch × patch: 3 × 4 × 4 = 48.
  std::size_t patch_elements;
  std::size_t sequence_length;
  std::size_t in_projection;  // 3 × hidden
};

// The patch size must not be zero, since it is a divisor here; validate rules that out before
// calling. An empty result means that a product did not fit.
std::optional<DerivedSizes> derive(const SiglipVisionConfig& config) {
  auto kernel = checked_mul(config.patch_size, config.patch_size);
  // Tested at once because the next line dereferences it; the other products can wait for the
  // combined test.
  if (!kernel) return std::nullopt;
  auto patch_elements = checked_mul(config.num_channels, *kernel);
  // Integer division drops pixels that do not fill a patch: 230 / 14 gives 16.
  const std::size_t grid = config.image_size / config.patch_size;
  auto sequence = checked_mul(grid, grid);
  auto in_projection = checked_mul<std::size_t>(3, config.hidden_size);
  if (!patch_elements || !sequence || !in_projection) return std::nullopt;
  return DerivedSizes{*patch_elements, *sequence, *in_projection};
}

}  // namespace

std::expected<SiglipWeights, ModelError> SiglipWeights::open(
    const std::filesystem::path& directory) {
  // Read before the archive, so when both files are missing the error names config.json.
  auto config_file = read_config_file(directory / "config.json");
  if (!config_file) return std::unexpected(std::move(config_file.error()));
  auto archive = TensorArchive::open(directory / "model.safetensors");
  if (!archive) return std::unexpected(std::move(archive.error()));

  // Validation is a member and needs both parts, so the object is built first; on failure it is
  // discarded and the caller gets just the error.
  SiglipWeights weights{std::move(*archive), config_file->vision_config};
  if (auto valid = weights.validate(); !valid) return std::unexpected(std::move(valid.error()));

  const SiglipVisionConfig& config = weights.config;
  // Logged after validation, so a refused checkpoint leaves no such event.
  NUV_INFO("nuv_models", "loaded SigLIP vision weight index",
           nuv_platform::log::field("image_size", config.image_size),
           nuv_platform::log::field("patch_size", config.patch_size),
           nuv_platform::log::field("sequence_length", weights.sequence_length()),
           nuv_platform::log::field("hidden_size", config.hidden_size),
           nuv_platform::log::field("layers", config.num_hidden_layers),
           nuv_platform::log::field("heads", config.num_attention_heads));
  return weights;
}

std::expected<void, ModelError> SiglipWeights::validate() const {
  const SiglipVisionConfig& c = config;
  // The zero test for heads must come before the remainder, since short-circuiting is what
  // prevents a division by zero. A zero channel count is not tested here but refused further down.
  if (c.image_size == 0 || c.patch_size == 0 || c.hidden_size == 0 || c.num_hidden_layers == 0 ||
      c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0) {
    return std::unexpected(ModelError::invalid(
        "vision dimensions and layer counts must be positive and heads must divide hidden "
        "size"));
  }
  auto sizes = derive(c);
  if (!sizes) {
    return std::unexpected(
        ModelError::invalid("vision dimensions are too large: derived sizes overflow 64 bits"));
  }
  const std::size_t h = c.hidden_size;
  const std::size_t intermediate = c.intermediate_size;
  // Stays in scope to the end of the function, because the checker below refers to it.
  auto header = tensors.header();
  if (!header) return std::unexpected(std::move(header.error()));
  const ShapeChecker check_shape{*header};

  if (auto r = check_shape(kPatchWeight, {h, c.num_channels, c.patch_size, c.patch_size}); !r) {
    return r;
  }
  if (auto r = check_shape(kPatchBias, {h}); !r) return r;
  if (auto r = check_shape(kPosition, {sizes->sequence_length, h}); !r) return r;
  // Patch size is nonzero and the product did not wrap, so this happens just when the channel
  // count is zero. Coming after the embedding checks, it gives way to any wrong shape found there.
  if (sizes->patch_elements == 0) {
    return std::unexpected(ModelError::invalid("patch projection is empty"));
  }

  // The loop follows the configured layer count, so a layer that the archive lacks is reported by
  // its first missing tensor, while tensors of further layers are not looked at.
  for (std::size_t layer = 0; layer < c.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}", layer);
    for (std::string_view norm : {"layer_norm1", "layer_norm2"}) {
      if (auto r = check_shape(fmt::format("{}.{}.weight", prefix, norm), {h}); !r) return r;
      if (auto r = check_shape(fmt::format("{}.{}.bias", prefix, norm), {h}); !r) return r;
    }
    for (std::string_view projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      if (auto r = check_shape(fmt::format("{}.self_attn.{}.weight", prefix, projection), {h, h});
          !r) {
        return r;
      }
      if (auto r = check_shape(fmt::format("{}.self_attn.{}.bias", prefix, projection), {h}); !r) {
        return r;
      }
    }
    // fc1 widens from hidden to intermediate size and fc2 narrows back, so their weights have
    // opposite shapes, with outputs first.
    if (auto r = check_shape(prefix + ".mlp.fc1.weight", {intermediate, h}); !r) return r;
    if (auto r = check_shape(prefix + ".mlp.fc1.bias", {intermediate}); !r) return r;
    if (auto r = check_shape(prefix + ".mlp.fc2.weight", {h, intermediate}); !r) return r;
    if (auto r = check_shape(prefix + ".mlp.fc2.bias", {h}); !r) return r;
  }

  // The order of the rows decides which failure is reported. The array size must match the number
  // of rows, since a larger one would add entries without a name that the loop would then look up.
  const std::array<std::pair<std::string_view, std::vector<std::size_t>>, 13> tail{{
      {"vision_model.post_layernorm.weight", {h}},
      {"vision_model.post_layernorm.bias", {h}},
      {"vision_model.head.probe", {1, 1, h}},
      {"vision_model.head.attention.in_proj_weight", {sizes->in_projection, h}},
      {"vision_model.head.attention.in_proj_bias", {sizes->in_projection}},
      {"vision_model.head.attention.out_proj.weight", {h, h}},
      {"vision_model.head.attention.out_proj.bias", {h}},
      {"vision_model.head.layernorm.weight", {h}},
      {"vision_model.head.layernorm.bias", {h}},
      {"vision_model.head.mlp.fc1.weight", {intermediate, h}},
      {"vision_model.head.mlp.fc1.bias", {intermediate}},
      {"vision_model.head.mlp.fc2.weight", {h, intermediate}},
      {"vision_model.head.mlp.fc2.bias", {h}},
  }};
  for (const auto& [name, shape] : tail) {
    if (auto r = check_shape(name, shape); !r) return r;
  }
  return {};
}

// Checks the layer index alone; the suffix is appended as given, so the name may belong to no
// tensor. With two layers, index 1 passes and index 2 is refused.
std::expected<std::string, ModelError> SiglipWeights::layer_name(std::size_t layer,
                                                                 std::string_view suffix) const {
  if (layer >= config.num_hidden_layers) {
    return std::unexpected(ModelError::invalid(
        fmt::format("encoder layer {} is outside 0..{}", layer, config.num_hidden_layers)));
  }
  return fmt::format("vision_model.encoder.layers.{}.{}", layer, suffix);
}

std::size_t SiglipWeights::patch_grid() const {
  // The zero test keeps this callable on a configuration that has not been validated.
  return config.patch_size == 0 ? 0 : config.image_size / config.patch_size;
}

std::size_t SiglipWeights::sequence_length() const {
  const std::size_t grid = patch_grid();
  // Validation refuses a grid whose square does not fit; saturate rather than wrap otherwise.
  return checked_mul(grid, grid).value_or(static_cast<std::size_t>(-1));
}

std::expected<void, ModelError> SiglipWeights::require_shape(
    std::string_view name, const std::vector<std::size_t>& expected) const {
  // Goes through the archive's own lookup, whose error is passed on unchanged when the tensor is
  // absent.
  auto shape = tensor_shape(name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return compare_shape(name, *shape, expected);
}

}  // namespace nuv_models
