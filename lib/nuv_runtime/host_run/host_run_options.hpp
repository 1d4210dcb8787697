#pragma once
// Options of the host run that come from the environment: random delays before the host's
// synchronisation writes, to shake out ordering faults between the host and the tiles.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "nuv_runtime/error.hpp"

namespace nuv_runtime {

struct HostWriteJitter {
  std::uint64_t seed = 0;
  // Unsigned, as the session takes it: the largest count never turns into a negative delay.
  std::chrono::duration<std::uint64_t, std::micro> max_delay{0};
  friend bool operator==(const HostWriteJitter&, const HostWriteJitter&) = default;
};

struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;  // none: no jitter (the default)

  // Jitter is on when NUV_HOST_WRITE_JITTER_MAX_US is set; NUV_HOST_WRITE_JITTER_SEED is then
  // read too, and a fresh random seed used when it is absent.
  static std::expected<HostRunOptions, RuntimeError> from_environment();
};

// The unsigned 64-bit value of environment variable `name`, decimal or hexadecimal after a
// lower-case "0x"; none when the variable is absent. Fails on a value that is not UTF-8 or does
// not read as a number.
std::expected<std::optional<std::uint64_t>, RuntimeError> optional_environment_number(
    std::string_view name);

}  // namespace nuv_runtime
