#pragma once
// Debug rendering shared by error debug forms and log fields: quoted texts and lists; and the
// one way every component stops on a state that cannot happen.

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

// Inputs, files, tools and the card fail as error values, always. A state that no input can
// produce (a broken invariant: an index that an earlier check bounds, a table entry that its
// builder always adds, a library call documented not to fail) is a fault of the component
// itself, and there it calls this instead of throwing, aborting or exiting on its own: the log
// is flushed, "{component}: internal fault: {what}" goes to standard error, and the process ends
// at once with status 101, the status of every failed run, without running destructors of a
// state that is known to be broken. Never reached in a correct build, so it is never a way to
// report something an input can cause.
[[noreturn]] void internal_fault(std::string_view component, std::string_view what);
inline constexpr int kInternalFaultStatus = 101;

// "[a, b, c]" with each element in its own debug form.
template <std::ranges::range R>
std::string debug_list(const R& range) {
  return debug_value(range);
}

}  // namespace nuv_platform
