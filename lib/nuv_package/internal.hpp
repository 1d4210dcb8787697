#pragma once
// Helpers shared by the package sources; not part of the component's interface.

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>

#include "nuv_package/digest.hpp"

namespace nuv_package::detail {

inline constexpr std::string_view kLogTarget = "nuv_package";

// Feeds `value` into the hash as sizeof(T) little-endian bytes, whatever the host's byte order.
template <std::unsigned_integral T>
void hash_le(Sha256& hash, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
  hash.update(bytes);
}

}  // namespace nuv_package::detail
