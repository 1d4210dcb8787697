#pragma once
// The runtime's one error type: a component's error passed on whole, or a message of the
// runtime's own. Packaging, the host run, the SigLIP graph construction and the kernel build all
// return it, so that a caller sees the failing component's own text unchanged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/debug.hpp"
#include "platform/error.hpp"

namespace nuv_runtime {

struct RuntimeError {
  // Set when the failure is a component's; without a text of the runtime's own, its text is the
  // error's text.
  std::optional<nuv_platform::BoxedError> component;
  std::string text;  // the runtime's own message, which may put a component error in context
  // Set when the runtime's message shows the component's text inside it: the message is
  // "{text}: {component's message}{*after_component}", the component's part rendered from the
  // component itself, so that the error never holds its cause's text twice.
  std::optional<std::string> after_component;

  RuntimeError() = default;
  // Any component error converts, so `std::unexpected(RuntimeError(error))` passes it on.
  template <nuv_platform::ErrorValue E>
  requires(!std::same_as<std::remove_cvref_t<E>, RuntimeError> &&
           !std::same_as<std::remove_cvref_t<E>, nuv_platform::BoxedError>)
      RuntimeError(E error)  // NOLINT: implicit on purpose
      : component(nuv_platform::BoxedError(std::move(error))) {}
  explicit RuntimeError(nuv_platform::BoxedError error) : component(std::move(error)) {}

  static RuntimeError message(std::string text) {
    RuntimeError error;
    error.text = std::move(text);
    return error;
  }
  // A message of the runtime's own around a component error, which stays reachable as the cause.
  static RuntimeError in_context(std::string text, nuv_platform::BoxedError component) {
    RuntimeError error(std::move(component));
    error.text = std::move(text);
    return error;
  }
  // "{before}: {component's message}{after}", with the component kept as the cause.
  static RuntimeError around(std::string before, nuv_platform::BoxedError component,
                             std::string after = {}) {
    RuntimeError error = in_context(std::move(before), std::move(component));
    error.after_component = std::move(after);
    return error;
  }

  // The component error of type E this one carries, if any.
  template <class E>
  const E* get() const {
    return component ? component->get<E>() : nullptr;
  }

  // The runtime's message, or else the component's own text.
  std::string message() const;
  std::string debug() const;
  // The component error itself; a message of the runtime's own has no cause.
  std::optional<nuv_platform::BoxedError> cause() const { return component; }
};

// A component's result as the runtime's, its error passed on whole.
template <class T, class E>
std::expected<T, RuntimeError> as_runtime(std::expected<T, E> result) {
  if (!result) return std::unexpected(RuntimeError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Stops the process on a fault of the runtime itself, a state that no input can produce: the
// platform's one internal fault, named for the runtime.
[[noreturn]] inline void internal_fault(std::string_view what) {
  nuv_platform::internal_fault("nuv_runtime", what);
}

}  // namespace nuv_runtime
