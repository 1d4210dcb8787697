/*
 * Gives ModelError its user text, its debug form and its underlying cause. Each method switches on
 * kind(), which is the variant's index, so the std::get in a case matches the alternative held
 * only while Kind and the variant list the same order.
 */
#include "nuv_models/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_models {

std::string ModelError::message() const {
  switch (kind()) {
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<nuv_platform::IoError>(value).message());
    case Kind::Json:
      return fmt::format("model metadata error: {}",
                         std::get<nuv_platform::JsonError>(value).message());
    case Kind::SafeTensors:
      return fmt::format("SafeTensors error: {}",
                         std::get<nuv_platform::SafeTensorsError>(value).message());
    case Kind::Invalid:
      return fmt::format("invalid SigLIP model: {}", std::get<std::string>(value));
  }
  // No case matches when the variant holds no value: its index then narrows to 255. The switch has
  // no default, which lets a compiler warn about an unhandled Kind.
  nuv_platform::internal_fault("nuv_models", "ModelError::message of an unknown kind");
}

std::string ModelError::debug() const {
  switch (kind()) {
    case Kind::Io:
      // Quotes the bare text, while the JSON and safetensors cases nest the carried error's own
      // debug form, as in Json(JsonError("...")).
      return fmt::format("Io({})",
                         nuv_platform::debug_quote(std::get<nuv_platform::IoError>(value).text));
    case Kind::Json:
      return fmt::format("Json({})", std::get<nuv_platform::JsonError>(value).debug());
    case Kind::SafeTensors:
      return fmt::format("SafeTensors({})",
                         std::get<nuv_platform::SafeTensorsError>(value).debug());
    case Kind::Invalid:
      return fmt::format("Invalid({})", nuv_platform::debug_quote(std::get<std::string>(value)));
  }
  nuv_platform::internal_fault("nuv_models", "ModelError::debug of an unknown kind");
}

std::optional<nuv_platform::BoxedError> ModelError::cause() const {
  switch (kind()) {
    case Kind::Io:
      return nuv_platform::BoxedError(std::get<nuv_platform::IoError>(value));
    case Kind::Json:
      return nuv_platform::BoxedError(std::get<nuv_platform::JsonError>(value));
    case Kind::SafeTensors:
      return nuv_platform::BoxedError(std::get<nuv_platform::SafeTensorsError>(value));
    // The text is the whole error here, with nothing beneath it to hand out.
    case Kind::Invalid:
      return std::nullopt;
  }
  nuv_platform::internal_fault("nuv_models", "ModelError::cause of an unknown kind");
}

}  // namespace nuv_models
