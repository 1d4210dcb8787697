#pragma once
// The one error type of the model weights: reading the configuration, the tensor archives and
// checking the checkpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/safetensors.hpp"

namespace nuv_models {

struct ModelError {
  enum class Kind : std::uint8_t { Io, Json, SafeTensors, Invalid };

  // Alternatives in the order of Kind; Invalid carries its own text.
  std::variant<nuv_platform::IoError, nuv_platform::JsonError, nuv_platform::SafeTensorsError,
               std::string>
      value;

  static ModelError io(nuv_platform::IoError error) { return {std::move(error)}; }
  static ModelError json(nuv_platform::JsonError error) { return {std::move(error)}; }
  static ModelError safetensors(nuv_platform::SafeTensorsError error) { return {std::move(error)}; }
  static ModelError invalid(std::string text) { return {std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // "I/O error: {}", "model metadata error: {}", "SafeTensors error: {}" or
  // "invalid SigLIP model: {}" around the carried value's own message.
  std::string message() const;
  // The variant's name with the carried value in parentheses.
  std::string debug() const;
  // The carried operating-system, JSON or safetensors error; none for Invalid.
  std::optional<nuv_platform::BoxedError> cause() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

}  // namespace nuv_models
