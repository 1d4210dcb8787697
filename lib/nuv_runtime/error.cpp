#include "nuv_runtime/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_runtime {

std::string RuntimeError::debug() const {
  if (component) return fmt::format("Component({})", component->debug());
  return fmt::format("Message({})", nuv_platform::debug_quote(text));
}

}  // namespace nuv_runtime
