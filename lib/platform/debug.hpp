#pragma once
// Debug rendering shared by error debug forms and log fields: quoted texts and lists; and the one
// way to stop on a state that no input can produce.

#include <concepts>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>

namespace nuv_platform {

// "text" with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

template <class T>
std::string debug_value(const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    return debug_quote(std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (requires { value.debug(); }) {
    return value.debug();
  } else {
    static_assert(std::ranges::range<T>, "no debug form for this type");
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      out += debug_value(element);
    }
    out += "]";
    return out;
  }
}

// "[a, b, c]" with each element in its own debug form.
template <std::ranges::range R>
std::string debug_list(const R& range) {
  return debug_value(range);
}

// Stops the process on a broken invariant of the program itself, a state that no input can
// produce, after naming it on standard error. Never the answer to a bad input: those are errors.
[[noreturn]] void internal_fault(std::string_view what);

}  // namespace nuv_platform
