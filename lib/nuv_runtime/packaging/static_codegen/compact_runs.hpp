#pragma once
// Compact exchange/compute runs: a sequence of (exchange, compute) step pairs that repeat one
// kernel call on the same buffers (the inner-block loop of a blocked matrix multiply) becomes
// one call of the static runtime's run routine with a table of plan addresses, instead of
// being emitted pair by pair.
//
// Table entry = plan address | 1 when the tile is active in that exchange (plan addresses are
// 8-aligned, so bit 0 is free). The runtime routine receives m2 = iterations, m3 = table
// address, m4 = output address, m5 and m6 = input addresses, m7 = kernel entry, link m9.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/error.hpp"

namespace nuv_runtime::static_codegen {

struct ExchangeComputeRun {
  std::vector<std::uint32_t> table_entries;  // one per iteration, in step order
  std::size_t start_step = 0;                // the run's first exchange step
  std::size_t iterations = 0;                // at least 2; covers 2 * iterations steps
  std::uint32_t table_address = 0;           // 4-aligned, in the tile's exchange-plan region

  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

struct CompactRunPlan {
  std::vector<ExchangeComputeRun> runs;  // in step order
  std::uint32_t end = 0;                 // the cursor after the last table
};

// A tile takes part in an exchange step unless its row is the inactive row (first word
// 0x40C00000); a row without words counts as active.
bool exchange_row_is_active(const nuv_compiler::SharedRow& row);

// Same kernel operation, output address, input addresses and scalar arguments; the rest of the
// specialization and the metadata do not matter to the call.
bool same_compute_abi(const nuv_compiler::LoweredComputeCommand& left,
                      const nuv_compiler::LoweredComputeCommand& right);

// Finds the tile's runs and places their tables from `cursor` (the end of its stored rows).
// Exchange step k of the program calls `plan_addresses[k]`. A run starts at an exchange step
// followed by a call with two inputs and no scalar argument, and extends over every following
// pair with the same call; it needs two pairs. With `enabled` false nothing is planned and the
// end is `cursor`. Fails with "unused exchange plan while finding compact compute runs",
// "compact compute run exchange has no plan address", "exchange plan address is not word
// aligned", "compact exchange/compute run table size overflow" or "compact exchange/compute run
// table address overflow".
std::expected<CompactRunPlan, RuntimeError> plan_exchange_compute_runs(
    const nuv_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled);

}  // namespace nuv_runtime::static_codegen
