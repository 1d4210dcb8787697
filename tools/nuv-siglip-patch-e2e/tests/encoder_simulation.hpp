#pragma once
// The planned encoder on the kernel simulator: what its graph computes, read back through the
// program's own host-output bindings, the oracle both the build-only and the emulated runs are
// held to.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "program.hpp"
#include "siglip_simulation.hpp"

namespace nuv_siglip_patch_e2e::testing {

// The host output buffer the simulator computes from the plan's schedule and host tensors, or
// what the simulator or the bindings refused.
inline std::expected<std::vector<std::uint8_t>, std::string> simulated_encoder_outputs(
    const PlannedEncoder& planned) {
  nuv_compiler::testing::ScheduleSimulator simulator(planned.plan.schedule);
  nuv_runtime::testing::load_host_tensors(simulator, planned.host);
  if (const auto faults = simulator.run(); !faults.empty()) {
    return std::unexpected(fmt::format("{}", fmt::join(faults, "\n")));
  }
  const auto bindings = encoder_host_outputs(planned.outputs);
  if (!bindings) return std::unexpected(bindings.error().message());
  return nuv_runtime::testing::host_outputs(simulator, *bindings);
}

}  // namespace nuv_siglip_patch_e2e::testing
