/*
 * Renders a RuntimeError as user text or as a nested debug form, choosing the shape by which of
 * its three fields are set.
 */
#include "nuv_runtime/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_runtime {

std::string RuntimeError::message() const {
  // Tests presence, not content: an empty suffix still shows the component's text, whereas context
  // without a suffix shows only the runtime's own.
  if (component && after_component) {
    return fmt::format("{}: {}{}", text, component->message(), *after_component);
  }
  return text.empty() && component ? component->message() : text;
}

std::string RuntimeError::debug() const {
  using nuv_platform::debug_quote;
  if (component && after_component) {
    return fmt::format("Around({}, {}, {})", debug_quote(text), component->debug(),
                       debug_quote(*after_component));
  }
  if (component && !text.empty()) {
    return fmt::format("Context({}, {})", nuv_platform::debug_quote(text), component->debug());
  }
  if (component) return fmt::format("Component({})", component->debug());
  return fmt::format("Message({})", nuv_platform::debug_quote(text));
}

}  // namespace nuv_runtime
