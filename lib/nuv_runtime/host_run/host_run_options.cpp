/*
 * Turns two environment variables into the host run's jitter options, with
 * optional_environment_number keeping an absent variable apart from a malformed one.
 */
#include "nuv_runtime/host_run/host_run_options.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <span>
#include <string>

#include "platform/debug.hpp"
#include "platform/numbers.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace nuv_runtime {

std::expected<std::optional<std::uint64_t>, RuntimeError> optional_environment_number(
    std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string variable(name);
  const char* raw = std::getenv(variable.c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (!nuv_platform::is_utf8(bytes)) {
    return std::unexpected(RuntimeError::message(fmt::format("{} is not valid UTF-8", name)));
  }
  auto number = nuv_platform::parse_u64(text);
  if (!number) {
    return std::unexpected(RuntimeError::around(
        fmt::format("invalid {} value {}", name, nuv_platform::debug_quote(text)), number.error()));
  }
  return *number;
}

std::expected<HostRunOptions, RuntimeError> HostRunOptions::from_environment() {
  auto maximum = optional_environment_number("NUV_HOST_WRITE_JITTER_MAX_US");
  if (!maximum) return std::unexpected(std::move(maximum.error()));
  // Tests presence, not value: a maximum of 0 still gives jitter options, with a zero delay limit.
  // Without a maximum the seed is not read, so a malformed one goes unreported.
  if (!*maximum) return HostRunOptions{};
  auto seed = optional_environment_number("NUV_HOST_WRITE_JITTER_SEED");
  if (!seed) return std::unexpected(std::move(seed.error()));
  // has_value() lets an explicit seed of 0 stand instead of being replaced by a random one.
  return HostRunOptions{
      HostWriteJitter{.seed = seed->has_value() ? **seed : nuv_platform::process_random_u64(),
                      .max_delay = std::chrono::duration<std::uint64_t, std::micro>(**maximum)}};
}

}  // namespace nuv_runtime
