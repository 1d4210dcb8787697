/*
 * Gathers what one tile's program needs from lists that run parallel by program index, and passes
 * it to the emitter that produces the bytes. The host transfer plans are first reshaped into
 * separate input and output call lists, numbered from zero within each list.
 */
#include "nuv_runtime/packaging/static_codegen/tile_program.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_runtime {

static_codegen::HostCode host_code(const TileHostPlans& plans, std::size_t input_transfer_count,
                                   std::size_t transfer_count) {
  static_codegen::HostCode host;
  // Clamping to the total keeps the subtraction below from wrapping when the input count exceeds
  // it.
  host.inputs.count = std::min(input_transfer_count, transfer_count);
  host.outputs.count = transfer_count - host.inputs.count;
  host.inputs.follower = host.outputs.follower = plans.follower;
  host.run_state = plans.run_state;
  // Both lists are ascending by phase: one merge walk pairs each active phase with the table
  // that starts there.
  auto table = plans.run_tables.begin();
  for (const ActiveHostPhase& active : plans.active_phases) {
    while (table != plans.run_tables.end() && table->first_phase < active.phase) ++table;
    // Stays empty when no table starts at this very phase. A table is not stepped past on a match,
    // only once a later phase is reached.
    std::optional<std::uint32_t> run_table;
    if (table != plans.run_tables.end() && table->first_phase == active.phase) {
      run_table = table->address;
    }
    // Input phases come first, so outputs are renumbered by subtracting the input count: with 3
    // inputs among 5 transfers, phase 4 becomes output 1.
    const bool input = active.phase < host.inputs.count;
    auto& list = input ? host.inputs : host.outputs;
    list.calls.push_back(
        {input ? active.phase : active.phase - host.inputs.count, run_table, active.address, true});
  }
  return host;
}

std::expected<std::vector<std::uint8_t>, RuntimeError> emit_program(
    const ProgramEmissionInputs& inputs, std::size_t program_index,
    const static_codegen::SymbolTable& symbols, std::uint32_t generated_base) {
  // An empty profile list is valid and means no profiling; a non-empty one must reach this index
  // like the others.
  if (program_index >= inputs.programs.size() || program_index >= inputs.exchange_plans.size() ||
      program_index >= inputs.host_plans.size() ||
      (!inputs.profile_codes.empty() && program_index >= inputs.profile_codes.size())) {
    return std::unexpected(RuntimeError::message(
        fmt::format("tile program {} is outside the working lists", program_index)));
  }
  const nuv_compiler::LoweredTileProgram& program = inputs.programs[program_index];
  const auto physical = inputs.topology.physical(program.tile);
  // Only the failure matters here: a tile the topology cannot map stops emission with its error,
  // while the mapped value goes unused.
  if (!physical) return std::unexpected(RuntimeError(physical.error()));
  const TileExchangePlans& plans = inputs.exchange_plans[program_index];
  const static_codegen::ProfileCode* profile =
      inputs.profile_codes.empty() ? nullptr : &inputs.profile_codes[program_index];
  return static_codegen::emit(program, symbols, plans.addresses, plans.compute_runs,
                              plans.templates,
                              host_code(inputs.host_plans[program_index],
                                        inputs.input_transfer_count, inputs.transfer_count),
                              profile, generated_base);
}

}  // namespace nuv_runtime
