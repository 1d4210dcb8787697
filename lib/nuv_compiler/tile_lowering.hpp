#pragma once
// Per-tile program lowering: a finished schedule becomes one ordered step list per logical tile,
// from which the runtime generates each tile's code.
//
// A step is the tile's exchange program for one exchange phase (its own words, or the shared
// inactive row when it takes no part), one kernel call with every tensor address resolved on the
// tile, or an idle marker for a compute phase without a call on the tile. Rows are shared, never
// copied: every inactive step refers to one inactive row, and each active tile's words for a
// phase are held once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler {

// A read-only exchange program shared between steps.
using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// A kernel command with its tensors resolved to SRAM addresses on its tile.
struct LoweredComputeCommand {
  OpId op = 0;
  PhaseIndex phase = 0;
  TensorId output = 0;
  std::vector<TensorId> inputs;
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;  // in `inputs` order
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;

  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

struct LoweredTileStep {
  // The tile's part in exchange phase `phase`: its program for epoch `epoch` (always 0), or the
  // inactive row.
  struct Exchange {
    PhaseIndex phase = 0;
    std::size_t epoch = 0;
    SharedRow row;  // a tile without a part shares the inactive row (nuv_exchange::kInactiveRow)
  };
  // A kernel call of the tile, owned through one pointer so that every step stays small.
  struct Compute {
    std::unique_ptr<const LoweredComputeCommand> command;
  };
  // The tile has no kernel call in compute phase `phase`.
  struct IdleCompute {
    OpId op = 0;
    PhaseIndex phase = 0;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const LoweredComputeCommand* as_compute() const {
    const Compute* compute = std::get_if<Compute>(&value);
    return compute == nullptr ? nullptr : compute->command.get();
  }
  const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }
  // The schedule phase this step belongs to.
  PhaseIndex phase() const;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // in schedule phase order
};

// One program per logical tile 0 .. tile_count - 1, in that order. For every exchange phase with
// transfers each program gets one Exchange step; for every compute phase one Compute step per
// command of its tile, in command order, or else one IdleCompute step. Exchange phases without
// transfers give no step.
//
// Errors: those of the exchange lowering, unchanged; Graph "exchange phase {} transfer tile {}
// exceeds tile count {}" for a transfer touching a tile the schedule does not have; Graph
// "compute command tile {} exceeds tile count {}"; Memory "missing home allocation for tensor {}
// on tile {}" for an output without a home, or an input with neither a staged copy for the phase
// nor a home.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology);

// Empties the profiling data (specialization shape and role, metadata) of every kernel command in
// the compute phases [start, end); the operation, alignment, worker count, tensors and arguments
// stay. A range reaching past the schedule's phases is cut at its end.
void discard_profile_metadata(Schedule& schedule, PhaseIndex start, PhaseIndex end);

}  // namespace nuv_compiler
