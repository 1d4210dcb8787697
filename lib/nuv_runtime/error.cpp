#include "nuv_runtime/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/debug.hpp"

namespace nuv_runtime {

std::string RuntimeError::debug() const {
  if (component && !text.empty()) {
    return fmt::format("Context({}, {})", nuv_platform::debug_quote(text), component->debug());
  }
  if (component) return fmt::format("Component({})", component->debug());
  return fmt::format("Message({})", nuv_platform::debug_quote(text));
}

void internal_fault(std::string_view what) {
  std::fprintf(stderr, "nuv_runtime internal fault: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace nuv_runtime
