#pragma once
// Packaging's emitter: the generated program of one tile program, from packaging's per-tile
// working lists. Packaging calls it twice per tile, at base 0 against the preliminary image's
// symbols and at the placed base against the final image's; the two programs have one length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/host_plans.hpp"
#include "nuv_runtime/packaging/static_codegen/emit.hpp"
#include "nuv_runtime/packaging/static_codegen/profile_code.hpp"

namespace nuv_runtime {

// The working lists emission reads, entry i for tile program i. Only viewed: they must outlive
// every call.
struct ProgramEmissionInputs {
  std::span<const nuv_compiler::LoweredTileProgram> programs;
  std::span<const TileExchangePlans> exchange_plans;
  std::span<const TileHostPlans> host_plans;  // relocated
  std::size_t input_transfer_count = 0;       // host transfers: the inputs, then the outputs
  std::size_t transfer_count = 0;
  std::span<const static_codegen::ProfileCode> profile_codes;  // one per program, or empty
  const nuv_exchange::Topology& topology;
};

// The host phases of one tile in the sparse form: its active phases (from its relocated host
// plans), split at `input_transfer_count` into the inputs and the outputs, each with its run
// table, and the follower for every other phase.
static_codegen::HostCode host_code(const TileHostPlans& plans, std::size_t input_transfer_count,
                                   std::size_t transfer_count);

// The program bytes of tile program `program_index` at `generated_base`. The program's
// physical tile must exist in the topology (its error is passed on); the rest is
// static_codegen::emit's. An index beyond the lists: "tile program {} is outside the working
// lists".
std::expected<std::vector<std::uint8_t>, RuntimeError> emit_program(
    const ProgramEmissionInputs& inputs, std::size_t program_index,
    const static_codegen::SymbolTable& symbols, std::uint32_t generated_base);

}  // namespace nuv_runtime
