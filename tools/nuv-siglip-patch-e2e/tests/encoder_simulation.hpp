#pragma once
// A planned graph of either road on the kernel simulator: what it computes, read back through the
// program's own host-output bindings, the oracle both the build-only and the emulated runs are
// held to.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "program.hpp"
#include "siglip_simulation.hpp"

namespace nuv_siglip_patch_e2e::testing {

// The host output buffer the simulator computes from a schedule and its host tensors, or the
// faults the simulator found.
inline std::expected<std::vector<std::uint8_t>, std::string> simulated_outputs(
    const nuv_compiler::Schedule& schedule, const nuv_runtime::siglip::HostTensorSet& host,
    std::span<const nuv_package::Binding> outputs) {
  nuv_compiler::testing::ScheduleSimulator simulator(schedule);
  nuv_runtime::testing::load_host_tensors(simulator, host);
  if (const auto faults = simulator.run(); !faults.empty()) {
    return std::unexpected(fmt::format("{}", fmt::join(faults, "\n")));
  }
  return nuv_runtime::testing::host_outputs(simulator, outputs);
}

// The encoder road's outputs, or what the simulator or the bindings refused.
inline std::expected<std::vector<std::uint8_t>, std::string> simulated_encoder_outputs(
    const PlannedEncoder& planned) {
  const auto bindings = encoder_host_outputs(planned.outputs);
  if (!bindings) return std::unexpected(bindings.error().message());
  return simulated_outputs(planned.plan.schedule, planned.host, *bindings);
}

// The MAP road's one output, or what the simulator or the binding refused.
inline std::expected<std::vector<std::uint8_t>, std::string> simulated_map_output(
    const PlannedMap& planned) {
  const auto binding = map_host_output(planned);
  if (!binding) return std::unexpected(binding.error().message());
  return simulated_outputs(planned.schedule, planned.host, std::span(&*binding, 1));
}

}  // namespace nuv_siglip_patch_e2e::testing
