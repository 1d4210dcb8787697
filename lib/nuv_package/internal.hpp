#pragma once
// Helpers shared by the package sources; not part of the component's interface.

#include <string_view>

namespace nuv_package::detail {

inline constexpr std::string_view kLogTarget = "nuv_package";

// Stops the process on a broken invariant of this component, naming it on standard error.
[[noreturn]] void internal_fault(std::string_view what);

}  // namespace nuv_package::detail
