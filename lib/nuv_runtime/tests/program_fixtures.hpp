#pragma once
// Hand-made tile programs for the planner tests: exchange steps with chosen rows, kernel calls
// with chosen addresses, idle steps.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/rows.hpp"

namespace nuv_runtime::testing {

using nuv_compiler::LoweredTileProgram;
using nuv_compiler::LoweredTileStep;
using nuv_compiler::PhaseIndex;
using nuv_compiler::SharedRow;

inline SharedRow row_of(std::vector<std::uint32_t> words) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

// One inactive row shared by every step, as lowering shares it.
inline const SharedRow& inactive_row() {
  static const SharedRow row =
      row_of({nuv_exchange::kInactiveRow.begin(), nuv_exchange::kInactiveRow.end()});
  return row;
}

struct Call {
  std::uint32_t output = 0x70000;
  std::vector<std::uint32_t> inputs = {0x71000, 0x72000};
  std::vector<std::uint32_t> arguments = {};
  std::string operation = "gemm_f16_accumulate_small_rows";
};

inline LoweredTileStep exchange_step(PhaseIndex phase, SharedRow row) {
  return LoweredTileStep{LoweredTileStep::Exchange{phase, 0, std::move(row)}};
}

inline LoweredTileStep compute_step(PhaseIndex phase, const Call& call) {
  auto command = std::make_unique<nuv_compiler::LoweredComputeCommand>();
  command->op = phase;
  command->phase = phase;
  command->output_address = call.output;
  command->input_addresses = call.inputs;
  command->inputs.resize(call.inputs.size());
  command->arguments = call.arguments;
  command->specialization.operation = call.operation;
  return LoweredTileStep{LoweredTileStep::Compute{std::move(command)}};
}

inline LoweredTileStep idle_step(PhaseIndex phase) {
  return LoweredTileStep{LoweredTileStep::IdleCompute{phase, phase}};
}

// Steps are move-only: a program is built by appending.
template <class... Steps>
LoweredTileProgram program_of(Steps&&... steps) {
  LoweredTileProgram program;
  (program.steps.push_back(std::forward<Steps>(steps)), ...);
  return program;
}

}  // namespace nuv_runtime::testing
