/*
 * Turns JSON text into a SiglipConfigFile. The document is parsed whole first; the vision record
 * is then taken from an object key or a one-element array, and its values are read as the rows of
 * kFields direct, each stored through a member pointer. A path string travels down with the value
 * so that an error can name its place. The first failure ends the reading, and no partly filled
 * record is returned.
 */
#include "nuv_models/config.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "platform/json.hpp"
#include "platform/mmap.hpp"

namespace nuv_models {

namespace {

using nlohmann::json;
using nuv_platform::json_location;
using nuv_platform::json_unexpected;
using nuv_platform::JsonError;

constexpr std::string_view kVisionRecord = "struct SiglipVisionConfig";
constexpr std::string_view kFileRecord = "struct SiglipConfigFile";

// One row serves both record forms: the object form looks `name` up, the array form goes by the
// row's index. A row that is not required leaves the value from defaults() standing.
struct Field {
  std::string_view name;
  std::size_t SiglipVisionConfig::*size;  // null for the epsilon
  bool required;
};

// Field order is the order of the array form.
constexpr std::array<Field, 8> kFields{{
    {"hidden_size", &SiglipVisionConfig::hidden_size, true},
    {"image_size", &SiglipVisionConfig::image_size, true},
    {"intermediate_size", &SiglipVisionConfig::intermediate_size, true},
    {"layer_norm_eps", nullptr, false},
    {"num_attention_heads", &SiglipVisionConfig::num_attention_heads, true},
    {"num_channels", &SiglipVisionConfig::num_channels, false},
    {"num_hidden_layers", &SiglipVisionConfig::num_hidden_layers, true},
    {"patch_size", &SiglipVisionConfig::patch_size, true},
}};

// "vision_config" and "patch_size" give "vision_config.patch_size"; an empty path gives the key
// alone, without a leading dot.
std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::unexpected<ModelError> fail(std::string text) {
  return std::unexpected(ModelError::json(JsonError{std::move(text)}));
}

// The unsigned test must come first: is_number_integer also holds for unsigned numbers, and a size
// above the signed 64-bit maximum, such as 18446744073709551615, would not survive
// get<std::int64_t>.
std::expected<std::size_t, ModelError> read_size(const json& value, const std::string& path) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::size_t>(number);  // "-0" reads as integer 0
    return fail(fmt::format("invalid value: {}, expected a non-negative integer at {}",
                            json_unexpected(value), json_location(path)));
  }
  // Floats end here even when whole, as 768.0, and so do integers too large for 64 bits, which the
  // parser has already turned into floats.
  return fail(fmt::format("invalid type: {}, expected a non-negative integer at {}",
                          json_unexpected(value), json_location(path)));
}

std::expected<float, ModelError> read_epsilon(const json& value, const std::string& path) {
  if (value.is_number_float()) return static_cast<float>(value.get<double>());
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  return fail(fmt::format("invalid type: {}, expected a number at {}", json_unexpected(value),
                          json_location(path)));
}

std::expected<void, ModelError> read_field(const Field& field, const json& value,
                                           const std::string& path, SiglipVisionConfig& config) {
  if (field.size == nullptr) {
    auto epsilon = read_epsilon(value, path);
    if (!epsilon) return std::unexpected(std::move(epsilon.error()));
    config.layer_norm_eps = *epsilon;
  } else {
    auto size = read_size(value, path);
    if (!size) return std::unexpected(std::move(size.error()));
    // Member access binds tighter than `.*`, so this reads as config.*(field.size).
    config.*field.size = *size;
  }
  return {};
}

// The other members start at zero. Those zeros cannot leave read_vision, because each required
// field is either overwritten or makes the read fail.
SiglipVisionConfig defaults() {
  SiglipVisionConfig config{};
  config.num_channels = default_image_channels();
  config.layer_norm_eps = default_layer_norm_epsilon();
  return config;
}

std::expected<SiglipVisionConfig, ModelError> read_vision(const json& value,
                                                          const std::string& path) {
  SiglipVisionConfig config = defaults();
  if (value.is_object()) {
    // Going by the table and not by the document means that, of several bad fields, the first in
    // kFields order is reported, and that unknown keys are never looked at.
    for (const Field& field : kFields) {
      auto found = value.find(std::string(field.name));
      if (found == value.end()) {
        if (field.required) {
          return fail(fmt::format("missing field `{}` at {}", field.name, json_location(path)));
        }
        continue;
      }
      auto read = read_field(field, *found, child(path, field.name), config);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    return config;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    if (length > kFields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements at {}", length,
                              kVisionRecord, kFields.size(), json_location(path)));
    }
    // Runs over all the fields, not just the elements given, so a short array fails at the first
    // required position it lacks, and the message carries that index. With 5 values, index 5
    // (num_channels) is skipped and index 6 fails as "invalid length 6". The last field is
    // required, so no array of fewer than 8 passes.
    for (std::size_t index = 0; index < kFields.size(); ++index) {
      const Field& field = kFields[index];
      if (index >= length) {
        if (!field.required) continue;
        return fail(fmt::format("invalid length {}, expected {} with {} elements at {}", index,
                                kVisionRecord, kFields.size(), json_location(path)));
      }
      auto read = read_field(field, value[index], fmt::format("{}[{}]", path, index), config);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    return config;
  }
  return fail(fmt::format("invalid type: {}, expected {} at {}", json_unexpected(value),
                          kVisionRecord, json_location(path)));
}

}  // namespace

std::size_t default_image_channels() {
  return 3;
}

float default_layer_norm_epsilon() {
  return 1e-6f;
}

std::expected<SiglipConfigFile, ModelError> parse_config_json(std::string_view text) {
  auto document = nuv_platform::parse_json_strict(text);
  if (!document) return std::unexpected(ModelError::json(std::move(document.error())));

  const json& top = *document;
  if (top.is_object()) {
    auto found = top.find("vision_config");
    if (found == top.end()) return fail("missing field `vision_config` at the top level");
    auto vision = read_vision(*found, "vision_config");
    if (!vision) return std::unexpected(std::move(vision.error()));
    return SiglipConfigFile{*vision};
  }
  if (top.is_array()) {
    if (top.size() != 1) {
      return fail(fmt::format("invalid length {}, expected {} with 1 element at the top level",
                              top.size(), kFileRecord));
    }
    // The path starts as "[0]", so a bad second element inside is located as `[0][1]`.
    auto vision = read_vision(top[0], "[0]");
    if (!vision) return std::unexpected(std::move(vision.error()));
    return SiglipConfigFile{*vision};
  }
  return fail(fmt::format("invalid type: {}, expected {} at the top level", json_unexpected(top),
                          kFileRecord));
}

std::expected<SiglipConfigFile, ModelError> read_config_file(const std::filesystem::path& path) {
  auto file = nuv_platform::MappedFile::open(path);
  if (!file) return std::unexpected(ModelError::io(std::move(file.error())));
  // These bytes borrow the mapping, which `file` holds until the return, after parsing is done.
  // They have no terminating null, so the length must go with them.
  const auto bytes = file->bytes();
  return parse_config_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace nuv_models
